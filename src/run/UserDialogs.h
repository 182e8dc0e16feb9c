// SPDX-License-Identifier: MIT
// How the program asks the user: modal message boxes and the file dialogs, without any widget.
// The window implements it with real dialogs; tests answer it from a script.
#pragma once

#include <QString>

#include <optional>

namespace ordela {

enum class MessageIcon {
    None,
    Information,
    Question,
    Warning,
    Error,
};

enum class MessageButtons {
    Ok,
    YesNo,          // Yes is the default button
    YesNoDefaultNo, // No is the default button
};

enum class MessageAnswer {
    Ok,
    Yes,
    No,
};

/// One file dialog. The filter is a description and a pattern list as the dialog shows them,
/// "CSVファイル (*.csv)" and "*.csv"; patterns are separated by ';' and empty ones are ignored.
struct FileDialogRequest
{
    QString title;
    QString filterDescription;
    QString filterPattern;
    QString fileName;              // preselected name; empty for none
    QString folder;                // where the dialog starts; empty: the dialog's own choice
    bool confirmOverwrite = false; // save dialogs: ask before replacing an existing file
    /// Save dialogs: added to a name typed without a suffix ("csv"), before the overwrite question,
    /// so that the question is about the file that will be written.
    QString defaultSuffix;
    bool hideReadOnly = true;
    bool resizable = true;
};

class UserDialogs
{
public:
    virtual ~UserDialogs() = default;

    /// Application-modal and on top of other windows; returns the button the user chose.
    /// A box closed without a choice answers Ok for MessageButtons::Ok and No for the questions.
    virtual MessageAnswer showMessage(const QString& text, const QString& caption, MessageIcon icon,
                                      MessageButtons buttons)
        = 0;

    /// The chosen file's full path, or nullopt when the user cancelled.
    virtual std::optional<QString> getOpenFileName(const FileDialogRequest& request) = 0;
    virtual std::optional<QString> getSaveFileName(const FileDialogRequest& request) = 0;
};

} // namespace ordela
