// SPDX-License-Identifier: MIT
#include "settings/AppSettings.h"

#include "settings/ProfileIni.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace ordela {
namespace {

const QString kSection = QStringLiteral("Config");
const QString kSetHeader = QStringLiteral("SetHeader");
const QString kDebug = QStringLiteral("dbg");
const QString kChkCount = QStringLiteral("ChkCount");
const QString kCount = QStringLiteral("Count");
const QString kListFolder = QStringLiteral("ListFolder");
const QString kResultFolder = QStringLiteral("ResultFolder");

QString boolText(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The file is read and written byte for byte as Latin-1: a folder goes in percent-encoded UTF-8, so
// that a Japanese folder name comes back whole and the file stays ASCII.
QString folderText(const QString& folder)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(folder, "/\\:~"));
}

QString folderFromText(const QString& text)
{
    return QUrl::fromPercentEncoding(text.toLatin1());
}

} // namespace

QString SettingsFilePath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("vesk.ini"));
}

std::optional<StoredSettings> ReadSettingsFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return std::nullopt;
    const ProfileIni ini(path);
    StoredSettings settings;
    settings.setHeader = ini.readInteger(kSection, kSetHeader, 1) != 0;
    settings.debugMode = ini.readInteger(kSection, kDebug, 0);
    settings.listFolder = folderFromText(ini.readString(kSection, kListFolder).value_or(QString()));
    settings.resultFolder = folderFromText(ini.readString(kSection, kResultFolder).value_or(QString()));
    return settings;
}

SettingsSaveResult WriteSettingsFile(const QString& path, const SettingsToSave& settings)
{
    SettingsSaveResult result;
    if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
        return result;
    ProfileIni ini(path);
    const std::pair<const QString&, QString> values[] = {
        {kSetHeader, boolText(settings.setHeader)},
        {kChkCount, boolText(settings.chkCount)},
        {kCount, settings.count},
        {kListFolder, folderText(settings.listFolder)},
        {kResultFolder, folderText(settings.resultFolder)},
    };
    for (const auto& [key, value] : values) {
        // A folder is written once a dialog has been used: a user who never opened one finds the file as it was.
        if (value.isEmpty() && (&key == &kListFolder || &key == &kResultFolder))
            continue;
        if (!ini.writeString(kSection, key, value)) {
            result.errorString = ini.lastError();
            return result;
        }
    }
    result.written = true;
    return result;
}

} // namespace ordela
