// SPDX-License-Identifier: MIT
#include "app/WidgetDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace ordela {

WidgetDialogs::WidgetDialogs(QWidget* parent)
    : m_parent(parent)
{}

QStringList FilterPatterns(const QString& patterns)
{
    QStringList result;
    // Parts are split on ';', trimmed, and dropped when empty, so " *.csv ; ;*.txt" gives
    // {"*.csv", "*.txt"}.
    for (const QString& part : patterns.split(u';', Qt::SkipEmptyParts)) {
        const QString pattern = part.trimmed();
        if (!pattern.isEmpty())
            result.append(pattern);
    }
    return result;
}

QString QtFileFilter(const QString& description, const QString& patterns)
{
    QString label = description;
    // This matches a final parenthesised group that has no nested parentheses, together with the
    // blanks around it.
    static const QRegularExpression trailingGroup(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    const QRegularExpressionMatch match = trailingGroup.match(label);
    // The separator follows the description. A removed group that began with a blank gets one
    // blank back, and a group glued to the text stays glued. With no group at all, a blank is
    // added. "CSV(*.csv;)" gives "CSV(*.csv)", "CSV (*.csv)" gives "CSV (*.csv)", and "CSV" with
    // "*.csv;*.txt" gives "CSV (*.csv *.txt)".
    const QString separator = match.hasMatch() && !match.captured(0).startsWith(u' ') ? QString() : QStringLiteral(" ");
    if (match.hasMatch())
        label.truncate(match.capturedStart(0));
    QStringList list = FilterPatterns(patterns);
    // With no usable pattern, "*" is used so the dialog lists every file rather than none.
    if (list.isEmpty())
        list.append(QStringLiteral("*"));
    return label + separator + u'(' + list.join(u' ') + u')';
}

MessageAnswer WidgetDialogs::showMessage(const QString& text, const QString& caption, MessageIcon icon,
                                         MessageButtons buttons)
{
    QMessageBox box(m_parent);
    box.setWindowTitle(caption);
    box.setText(text);
    switch (icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MessageIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MessageIcon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case MessageIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    // Every value other than Ok gives a Yes/No box. Escape answers No, and No is the default only
    // for YesNoDefaultNo.
    const bool question = buttons != MessageButtons::Ok;
    if (question) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(buttons == MessageButtons::YesNoDefaultNo ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // Application-modal and above other windows, as the program's messages have always been.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // exec runs a local event loop until the box closes and returns the standard button that
    // closed it.
    const int answer = box.exec();
    if (question)
        return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    return MessageAnswer::Ok;
}

std::optional<QString> WidgetDialogs::getOpenFileName(const FileDialogRequest& request)
{
    QFileDialog dialog(m_parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QtFileFilter(request.filterDescription, request.filterPattern));
    // An empty folder or file name leaves the dialog's own starting choice in place.
    if (!request.folder.isEmpty())
        dialog.setDirectory(request.folder);
    if (!request.fileName.isEmpty())
        dialog.selectFile(request.fileName);
    // Cancelling, or accepting with nothing selected, gives no result; otherwise the first
    // selected file is returned as an absolute path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
}

std::optional<QString> WidgetDialogs::getSaveFileName(const FileDialogRequest& request)
{
    QFileDialog dialog(m_parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QtFileFilter(request.filterDescription, request.filterPattern));
    // The option is the inverse of the request's flag: confirmOverwrite true leaves the dialog's
    // overwrite question on.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
    dialog.setSizeGripEnabled(request.resizable);
    // Before the dialog's own overwrite question, so that it asks about the name that is written.
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.folder.isEmpty())
        dialog.setDirectory(request.folder);
    if (!request.fileName.isEmpty())
        dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // As with opening, only the first selected file is returned, made absolute.
    return QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
}

} // namespace ordela
