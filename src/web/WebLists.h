// SPDX-License-Identifier: MIT
// Lists uploaded and not started yet: each a folder under the state folder's lists/ with the file's
// bytes and whose it is. Read with the window's reader and refusals; the bindings are the window's.
// Safe from any thread: a list is only files.
#pragma once

#include "list/ColumnBindings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace ordela {

struct WebListAnswer
{
    int status = 200;
    QJsonObject body; // the answer, or {"message": ...}
};

struct WebList
{
    QString id;
    QString folder;
    QString name;     // the file's name as uploaded
    int dataRows = 0; // lines, less the header when there is one (known when started)
    int lines = 0;
};

/// The lines the preview shows, as the window's grid does under its title row.
inline constexpr int kWebPreviewLines = 8;

class WebLists final
{
public:
    explicit WebLists(const QString& stateFolder);

    /// Where an upload's body is written as it arrives (the file of a list no one can see yet), so
    /// that an upload costs a buffer of memory, not its size.
    struct Upload
    {
        QString id;
        QString path;
    };
    Upload beginUpload() const;
    /// An upload that came to nothing: its file goes.
    void dropUpload(const Upload& upload) const;
    /// Reads the uploaded file as the window does and makes it a list of `owner`: 201 with the
    /// preview, or 400 with the window's refusal (nothing is kept then).
    WebListAnswer add(const QString& owner, const QString& name, const Upload& upload);
    /// The list `id` of `owner`; nullopt when there is none or it is another's.
    std::optional<WebList> find(const QString& owner, const QString& id) const;
    /// The window's click on a column title and whether 取得開始 may be pressed.
    WebListAnswer bind(const WebList& list, ColumnBindings bindings, const QString& role, int column,
                       bool header) const;
    /// Why the bindings cannot start a run, in the window's words; empty when they can.
    QString startRefusal(const WebList& list, const ColumnBindings& bindings, bool header) const;

    /// An owner keeps this many lists that were not started; an upload beyond drops the oldest.
    static constexpr int kMaxWaitingLists = 10;

private:
    QString m_folder;
};

} // namespace ordela
