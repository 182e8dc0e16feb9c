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
    RunSettings run;                        // [Deploy]: the window's and the batch runner's runs
    BrowserRestartSettings browserRestarts; // [Deploy]: the batch runner's browser process
    DirectorySettings directory;            // [Directory]: the directory service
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
    /// The file is there but could not be read (no permission, a folder): why, else empty.
    QString unreadable;
    bool deploySection = false; // the file has a [Deploy] section
    QList<DeployProblem> problems;
};

/// Reads the file; a missing file gives the defaults (fileFound false). A value that cannot
/// be used is one of `problems`, with the section, the key and the value.
DeployLoadResult LoadDeploySettings(const QString& path);

/// Whether a file that is not there may stand for the built-in defaults: yes when the program looks
/// for it where it usually is, no when the user named it (--deploy FILE).
enum class DeployFileNeed {
    DefaultsWhenMissing,
    MustExist,
};

/// Why a program does not start on what LoadDeploySettings read; empty texts when it can. The one
/// answer to "is this deploy.ini usable" that the window, the batch runner and the directory
/// service all go by: nothing runs on built-in defaults in place of a value the file was meant to
/// give (a mistyped proxy would send every page out directly). Refused: a file that cannot be read,
/// a file without a [Deploy] section (garbage, another program's file), any value that cannot be
/// used, and with MustExist a missing file.
struct DeployRefusal
{
    /// For the terminal: one line per reason, each naming the file (and the section, the key and
    /// the value).
    QString english;
    /// For the window's message: the file, and for each value the section, the key, the value and
    /// what it should look like.
    QString japanese;

    bool refused() const { return !english.isEmpty(); }
};

DeployRefusal CheckDeploySettings(const DeployLoadResult& result,
                                  DeployFileNeed need = DeployFileNeed::DefaultsWhenMissing);

} // namespace ordela
