// SPDX-License-Identifier: MIT
// The fixed settings of one deployment (deploy.ini beside the executables).
#pragma once

#include <QString>
#include <QUrl>

namespace ordela {

struct DeploySettings
{
    // [Deploy]
    QUrl mapBaseUrl{QStringLiteral("https://www.google.co.jp")};
    QUrl serviceBaseUrl{QStringLiteral("http://127.0.0.1:8931")};
    QString serviceUser;
    QString servicePassword;
    QString serviceSalt;
    QUrl accessCheckUrl{QStringLiteral("https://www.google.co.jp/maps")};
    int settleMs = 1000;
    int pauseMs = 1000;
    int skipPauseMs = 500;

    // [Directory]
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 8931;
    QString database = QStringLiteral("directory.sqlite"); // a file beside deploy.ini, or postgresql://...
    QString tlsCertificate;
    QString tlsKey;

    /// The database setting as a path (resolved beside the settings file) or a PostgreSQL URI.
    QString databaseLocation;
};

struct DeployLoadResult
{
    DeploySettings settings;
    bool fileFound = false;
    QString errorString; // empty when every value could be used
    bool ok() const { return errorString.isEmpty(); }
};

/// deploy.ini in the folder of the running executable.
QString DefaultDeployPath();

/// Reads the file; a missing file gives the defaults (fileFound false). A value that cannot
/// be used is reported with the file, the section, the key and the value.
DeployLoadResult LoadDeploySettings(const QString& path);

} // namespace ordela
