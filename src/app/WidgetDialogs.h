// SPDX-License-Identifier: MIT
// UserDialogs on Qt Widgets: QMessageBox and QFileDialog.
#pragma once

#include "run/UserDialogs.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace ordela {

class WidgetDialogs final : public UserDialogs
{
public:
    /// `parent` (may be null, may go away) is the window the dialogs are centred on.
    explicit WidgetDialogs(QWidget* parent = nullptr);

    void setParentWidget(QWidget* parent) { m_parent = parent; }

    MessageAnswer showMessage(const QString& text, const QString& caption, MessageIcon icon,
                              MessageButtons buttons) override;
    std::optional<QString> getOpenFileName(const FileDialogRequest& request) override;
    std::optional<QString> getSaveFileName(const FileDialogRequest& request) override;

private:
    QPointer<QWidget> m_parent;
};

/// The filter of a request as QFileDialog reads it: a description followed by its patterns in
/// parentheses, separated by blanks. A trailing pattern group in the description is replaced, so
/// "CSVファイル(*.csv;)" with "*.csv;" gives "CSVファイル(*.csv)".
QString QtFileFilter(const QString& description, const QString& patterns);

/// The patterns of a ';'-separated list without the empty ones: "*.csv;" -> {"*.csv"}.
QStringList FilterPatterns(const QString& patterns);

} // namespace ordela
