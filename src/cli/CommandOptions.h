// SPDX-License-Identifier: MIT
// A command-line program's options, declared once as a table: the parser takes them from here, and
// the usage (and, for ordela-batch, the bash completion) is made from the same table, so that none
// of them can leave an option out; tests hold the man pages to the tables.
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

#include <span>

namespace ordela {

/// What the shell offers for a value or an operand.
enum class ValueCompletion {
    Nothing,      // a number, a duration, a URL: nothing to offer
    ColumnNumber, // the column numbers of the list named on the command line
    CsvFile,
    IniFile,
    AnyFile,
    Folder,
};

struct CommandOption
{
    const char* name;      // without "--"
    const char* valueName; // nullptr: a flag
    const char* help;      // for the usage; wrapped when printed
    ValueCompletion completion = ValueCompletion::Nothing;
    bool required = false; // written without brackets in the synopsis
    int choiceGroup = 0;   // options of one group > 0 exclude each other: [--a | --b]
    bool alone = false;    // --help, --version: not part of the synopsis
    const char* shortName = nullptr;
};

/// The options for QCommandLineParser, by their long names (and short ones where declared).
QList<QCommandLineOption> CommandLineOptions(std::span<const CommandOption> options);

/// "--name VALUE".
QString OptionText(const CommandOption& option);

/// `words` joined into lines of at most `width` columns after `first`, every further line after
/// `indent`.
QStringList WrapWords(const QStringList& words, qsizetype width, const QString& indent, const QString& first);

/// The option's lines in a usage: "  -h, --help   print this usage and exit", its help wrapped.
void AppendOptionHelp(QStringList& lines, const CommandOption& option);

} // namespace ordela
