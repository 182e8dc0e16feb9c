// SPDX-License-Identifier: MIT
#include "support/ScriptedDialogs.h"

namespace ordela {

MessageAnswer ScriptedDialogs::showMessage(const QString& text, const QString& caption, MessageIcon icon,
                                           MessageButtons buttons)
{
    const Message message{text, caption, icon, buttons};
    messages.append(message);
    if (onMessage)
        onMessage(message);
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    return answers.isEmpty() ? MessageAnswer::No : answers.dequeue();
}

std::optional<QString> ScriptedDialogs::getOpenFileName(const FileDialogRequest& request)
{
    openRequests.append(request);
    return openFileNames.isEmpty() ? std::nullopt : openFileNames.dequeue();
}

std::optional<QString> ScriptedDialogs::getSaveFileName(const FileDialogRequest& request)
{
    saveRequests.append(request);
    return saveFileNames.isEmpty() ? std::nullopt : saveFileNames.dequeue();
}

} // namespace ordela
