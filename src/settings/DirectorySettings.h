// SPDX-License-Identifier: MIT
// Where the directory service listens and what it serves from ([Directory] of deploy.ini).
#pragma once

#include <QString>
#include <QtGlobal>

namespace ordela {

struct DirectorySettings
{
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 8931;
    QString database = QStringLiteral("directory.sqlite"); // a file beside deploy.ini, or postgresql://...
    // Both or neither; read as paths beside deploy.ini.
    QString tlsCertificate;
    QString tlsKey;

    /// The database setting as a path (resolved beside the settings file) or a PostgreSQL URI.
    QString databaseLocation;
};

} // namespace ordela
