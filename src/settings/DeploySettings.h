// SPDX-License-Identifier: MIT
// The fixed settings of one deployment (deploy.ini; SettingsLocations says where it is).
#pragma once

#include "settings/BrowserRestartSettings.h"
#include "settings/DirectorySettings.h"
#include "settings/RunSettings.h"

#include <QList>
#include <QString>

namespace ordela {

/// The whole file, as one load reads it; each program takes the part it uses.
struct DeploySettings
{
    RunSettings run;                         // [Deploy]: the window's and the batch runner's runs
    BrowserRestartSettings browserRestarts;  // [Deploy]: the batch runner's browser process
    DirectorySettings directory;             // [Directory]: the directory service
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
