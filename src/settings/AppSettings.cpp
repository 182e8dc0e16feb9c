// SPDX-License-Identifier: MIT
#include "settings/AppSettings.h"

#include "settings/ProfileIni.h"

#include <QDir>
#include <QFileInfo>

namespace ordela {
namespace {

const QString kSection = QStringLiteral("Config");
const QString kSetHeader = QStringLiteral("SetHeader");
const QString kDebug = QStringLiteral("dbg");
const QString kChkCount = QStringLiteral("ChkCount");
const QString kCount = QStringLiteral("Count");

QString boolText(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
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
    };
    for (const auto& [key, value] : values) {
        if (!ini.writeString(kSection, key, value)) {
            result.errorString = ini.lastError();
            return result;
        }
    }
    result.written = true;
    return result;
}

} // namespace ordela
