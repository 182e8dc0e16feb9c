// SPDX-License-Identifier: MIT
// UserDialogs answered from a script: every message, question and file dialog is recorded and
// answered from the queues below. A question or a save dialog that the test did not queue an answer
// for fails the running test: the code asked the user something the test did not expect.
#pragma once

#include "run/UserDialogs.h"

#include <QList>
#include <QQueue>
#include <QString>

#include <functional>
#include <optional>

namespace ordela {

class ScriptedDialogs final : public UserDialogs
{
public:
    struct Message
    {
        QString text;
        QString caption;
        MessageIcon icon = MessageIcon::None;
        MessageButtons buttons = MessageButtons::Ok;
    };

    MessageAnswer showMessage(const QString& text, const QString& caption, MessageIcon icon,
                              MessageButtons buttons) override;
    std::optional<QString> getOpenFileName(const FileDialogRequest& request) override;
    std::optional<QString> getSaveFileName(const FileDialogRequest& request) override;

    /// Answers for the next Yes/No questions, in order.
    QQueue<MessageAnswer> answers;
    /// Answers for the next file dialogs, in order; nullopt cancels. An open dialog without a
    /// queued answer is cancelled.
    QQueue<std::optional<QString>> openFileNames;
    QQueue<std::optional<QString>> saveFileNames;
    /// Runs while a message is "on screen", e.g. to look at the window behind it or to let
    /// events arrive as they would in a real dialog's event loop.
    std::function<void(const Message&)> onMessage;
    /// Runs while a file dialog is "on screen".
    std::function<void()> onFileDialog;

    QList<Message> messages;
    QList<FileDialogRequest> openRequests;
    QList<FileDialogRequest> saveRequests;
    /// Questions and dialogs that came without a queued answer.
    QStringList unexpected;
};

} // namespace ordela
