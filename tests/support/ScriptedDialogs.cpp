// SPDX-License-Identifier: MIT
#include "support/ScriptedDialogs.h"

#include <QTest>

namespace ordela {

namespace {

// qFail records the failure without throwing, so the caller goes on and must still return an
// answer.
void FailUnexpected(QStringList& unexpected, const QString& what)
{
    unexpected.append(what);
    const QByteArray message = "unexpected: " + what.toUtf8();
    QTest::qFail(message.constData(), __FILE__, __LINE__);
}

} // namespace

MessageAnswer ScriptedDialogs::showMessage(const QString& text, const QString& caption, MessageIcon icon,
                                           MessageButtons buttons)
{
    const Message message{text, caption, icon, buttons};
    messages.append(message);
    // The hook runs after the message is recorded, so it already sees it in `messages`, and before
    // any answer is taken.
    if (onMessage)
        onMessage(message);
    // Messages with only an Ok button never use up a queued answer.
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    if (answers.isEmpty()) {
        FailUnexpected(unexpected, u"question \"" + text + u'"');
        // An unexpected question is answered No once the failure is recorded.
        return MessageAnswer::No;
    }
    return answers.dequeue();
}

std::optional<QString> ScriptedDialogs::getOpenFileName(const FileDialogRequest& request)
{
    openRequests.append(request);
    if (onFileDialog)
        onFileDialog();
    // Unlike a save dialog, an open dialog without a queued answer is simply cancelled and fails
    // nothing.
    return openFileNames.isEmpty() ? std::nullopt : openFileNames.dequeue();
}

std::optional<QString> ScriptedDialogs::getSaveFileName(const FileDialogRequest& request)
{
    saveRequests.append(request);
    if (onFileDialog)
        onFileDialog();
    if (saveFileNames.isEmpty()) {
        // The failure names the dialog by its title, and the dialog is cancelled.
        FailUnexpected(unexpected, u"save dialog \"" + request.title + u'"');
        return std::nullopt;
    }
    return saveFileNames.dequeue();
}

} // namespace ordela
