// SPDX-License-Identifier: MIT
// The command line of ordela-directory, declared once as a table of options: the parser and the
// usage come from it, and a test holds the man page to it.
//   ordela-directory [--deploy FILE] [--workers N] [--connections-per-address N] [--quiet] [--debug]
//   ordela-directory import FILE.csv [--deploy FILE]
#pragma once

#include "cli/CommandOptions.h"
#include "text/Result.h"

#include <QString>
#include <QStringList>

#include <span>

namespace ordela {

struct DirectoryOptions
{
    bool helpRequested = false;
    bool versionRequested = false;
    QString deployPath; // empty: the default of the settings locations
    int workers = 0;    // serving threads, from 1 to 64
    int connectionsPerAddress = 0;
    bool quiet = false;
    bool debug = false;
    QString importPath; // "import FILE.csv": the file; empty: serve
};

/// Every option of ordela-directory, --help and --version included.
std::span<const CommandOption> DirectoryOptionTable();

/// The arguments after the program's name; the failure names what is wrong.
Result<DirectoryOptions> ParseDirectoryOptions(const QStringList& arguments);

/// The synopses and every option with its help.
QString DirectoryUsage();

} // namespace ordela
