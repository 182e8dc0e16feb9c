// SPDX-License-Identifier: MIT
#include "settings/DeploySettings.h"

#include "settings/ProfileIni.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace ordela {
namespace {

const QString kDeploy = QStringLiteral("Deploy");
const QString kDirectory = QStringLiteral("Directory");

QString describe(const QString& path, const QString& section, const QString& key, const QString& value,
                 const QString& why)
{
    return QStringLiteral("%1: [%2] %3 = \"%4\" cannot be used: %5").arg(path, section, key, value, why);
}

} // namespace

QString DefaultDeployPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("deploy.ini"));
}

DeployLoadResult LoadDeploySettings(const QString& path)
{
    DeployLoadResult result;
    DeploySettings& s = result.settings;
    result.fileFound = QFileInfo(path).isFile();
    const ProfileIni ini(path);
    QStringList errors;

    auto readUrl = [&](const QString& key, QUrl& target) {
        const auto text = ini.readString(kDeploy, key);
        if (!text || text->isEmpty())
            return;
        const QUrl url(*text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != u"http" && url.scheme() != u"https")) {
            errors << describe(path, kDeploy, key, *text, QStringLiteral("expected http(s)://host[:port]"));
            return;
        }
        target = url;
    };
    auto readMs = [&](const QString& key, int& target) {
        const auto text = ini.readString(kDeploy, key);
        if (!text || text->isEmpty())
            return;
        bool ok = false;
        const int value = text->toInt(&ok);
        if (!ok || value < 0 || value > 600000) {
            errors << describe(path, kDeploy, key, *text, QStringLiteral("expected milliseconds from 0 to 600000"));
            return;
        }
        target = value;
    };

    readUrl(QStringLiteral("MapBaseUrl"), s.mapBaseUrl);
    readUrl(QStringLiteral("ServiceBaseUrl"), s.serviceBaseUrl);
    readUrl(QStringLiteral("AccessCheckUrl"), s.accessCheckUrl);
    s.mapBaseUrl.setPath(QString());
    s.serviceBaseUrl.setPath(QString());
    s.serviceUser = ini.readString(kDeploy, QStringLiteral("ServiceUser")).value_or(QString());
    s.servicePassword = ini.readString(kDeploy, QStringLiteral("ServicePassword")).value_or(QString());
    s.serviceSalt = ini.readString(kDeploy, QStringLiteral("ServiceSalt")).value_or(QString());
    readMs(QStringLiteral("SettleMs"), s.settleMs);
    readMs(QStringLiteral("PauseMs"), s.pauseMs);
    readMs(QStringLiteral("SkipPauseMs"), s.skipPauseMs);

    if (const auto listen = ini.readString(kDirectory, QStringLiteral("Listen")); listen && !listen->isEmpty()) {
        const qsizetype colon = listen->lastIndexOf(u':');
        bool ok = false;
        const uint port = colon > 0 ? QStringView(*listen).mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535)
            errors << describe(path, kDirectory, QStringLiteral("Listen"), *listen, QStringLiteral("expected host:port"));
        else {
            s.listenHost = listen->left(colon);
            if (s.listenHost.startsWith(u'[') && s.listenHost.endsWith(u']'))
                s.listenHost = s.listenHost.mid(1, s.listenHost.size() - 2);
            s.listenPort = static_cast<quint16>(port);
        }
    }
    if (const auto db = ini.readString(kDirectory, QStringLiteral("Database")); db && !db->isEmpty())
        s.database = *db;
    s.tlsCertificate = ini.readString(kDirectory, QStringLiteral("TlsCertificate")).value_or(QString());
    s.tlsKey = ini.readString(kDirectory, QStringLiteral("TlsKey")).value_or(QString());
    if (s.tlsCertificate.isEmpty() != s.tlsKey.isEmpty())
        errors << describe(path, kDirectory, s.tlsKey.isEmpty() ? QStringLiteral("TlsKey") : QStringLiteral("TlsCertificate"),
                           QString(), QStringLiteral("TlsCertificate and TlsKey must be set together"));

    const QDir base = QFileInfo(path).absoluteDir();
    if (s.database.startsWith(u"postgresql://") || s.database.startsWith(u"postgres://"))
        s.databaseLocation = s.database;
    else
        s.databaseLocation = QDir::cleanPath(base.absoluteFilePath(s.database));
    if (!s.tlsCertificate.isEmpty())
        s.tlsCertificate = QDir::cleanPath(base.absoluteFilePath(s.tlsCertificate));
    if (!s.tlsKey.isEmpty())
        s.tlsKey = QDir::cleanPath(base.absoluteFilePath(s.tlsKey));

    result.errorString = errors.join(u'\n');
    return result;
}

} // namespace ordela
