// SPDX-License-Identifier: MIT
// The fixed settings of one deployment (deploy.ini; SettingsLocations says where it is).
#pragma once

#include "settings/ProxySetting.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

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
    int loadTimeoutMs = 60000; // a load not completed by then is stopped and counts as interrupted
    int retryWaitMs = 30000;   // first wait before an interrupted query goes out again; it doubles
    // The batch runner's browser runs in a process of its own, and a fresh one takes over after this
    // many page loads, so that nothing the engine or the pages keep can build up over a list that
    // takes days.
    int browserRestartLoads = 500;
    // The network exit of every page of the run; none: straight out. Loopback addresses stay direct
    // (the engine's own rule) unless `proxyBypass` says otherwise, so a directory service on the same
    // machine still answers.
    std::optional<ProxySetting> proxy;
    QString proxyBypass; // the engine's bypass-list syntax: "*.example.com;10.0.0.0/8", "<-loopback>"

    // [Directory]
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 8931;
    QString database = QStringLiteral("directory.sqlite"); // a file beside deploy.ini, or postgresql://...
    QString tlsCertificate;
    QString tlsKey;

    /// The database setting as a path (resolved beside the settings file) or a PostgreSQL URI.
    QString databaseLocation;
};

/// A value of the file that could not be used.
struct DeployProblem
{
    enum class Kind {
        Url,          // not http(s)://host[:port]
        Milliseconds, // not a whole number from `minimum` to `maximum`
        Count,        // the same, for a key that counts something other than time
        HostPort,     // not host:port with a port from 1 to 65535
        TlsPair,      // one of TlsCertificate and TlsKey without the other
        Proxy,        // not a proxy URL the engine can use; `reason` says why, `value` hides the password
    };
    Kind kind;
    QString section;
    QString key;
    QString value;
    int minimum = 0; // Milliseconds: the range the key allows
    int maximum = 0;
    QString reason; // Proxy: why, in English
};

struct DeployLoadResult
{
    DeploySettings settings;
    QString path;
    bool fileFound = false;
    /// The file is there but could not be read (no permission, a folder): why, else empty. Also
    /// one line of errorString: nothing may run on defaults that the file was meant to replace.
    QString unreadable;
    bool deploySection = false; // the file has a [Deploy] section
    QList<DeployProblem> problems;
    QString errorString; // empty when every value could be used; English, one line per problem
    bool ok() const { return errorString.isEmpty(); }
};

/// Reads the file; a missing file gives the defaults (fileFound false). A value that cannot
/// be used is reported with the file, the section, the key and the value.
DeployLoadResult LoadDeploySettings(const QString& path);

/// The file exists but a run cannot use it: it cannot be read, or it has no [Deploy] section (a
/// garbage file, another program's file). A run must not start on the built-in defaults then. A
/// missing file is not refused: it means the defaults.
bool DeployFileRefused(const DeployLoadResult& result);

/// Why a run refuses the settings, in English, naming the file: errorString, or the missing
/// [Deploy] section. Empty when a run can use them.
QString DeployRunRefusal(const DeployLoadResult& result);

/// The problems of a load for the user of the desktop program, in Japanese: a file that cannot be
/// used at all, or for each value problem the file, the section, the key and the value, and what the
/// value should look like. Empty when ok.
QString DeployProblemsText(const DeployLoadResult& result);

} // namespace ordela
