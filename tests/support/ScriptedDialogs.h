// SPDX-License-Identifier: MIT
// UserDialogs answered from a script: every question and file dialog is recorded, and answered
// from the queues below (Ok/No and "cancelled" when a queue is empty).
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

    /// Answers for the next YesNo questions, in order.
    QQueue<MessageAnswer> answers;
    /// Answers for the next file dialogs, in order; nullopt cancels.
    QQueue<std::optional<QString>> openFileNames;
    QQueue<std::optional<QString>> saveFileNames;
    /// Runs while a message is "on screen", e.g. to look at the window behind it.
    std::function<void(const Message&)> onMessage;

    QList<Message> messages;
    QList<FileDialogRequest> openRequests;
    QList<FileDialogRequest> saveRequests;
};

} // namespace ordela
