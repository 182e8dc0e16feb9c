// SPDX-License-Identifier: MIT
// The commands of ordela-batch (the run, merge, status) and their options, declared once: the parser
// takes its options from here, and the usage text and the bash completion are made from it (a test
// holds the man page to it), so that none of them can leave an option out.
#pragma once

#include "cli/CommandOptions.h"

#include <QCommandLineOption>
#include <QList>
#include <QString>

#include <span>

namespace ordela {

struct BatchCommand
{
    const char* name;     // the word after ordela-batch; "" for the run
    const char* operands; // "LIST.csv", "OUT.csv SHARD.csv..."
    bool operandsFirst;   // the synopsis names the operands before the options
    ValueCompletion operandCompletion;
    const char* summary; // what the command does, for the usage; empty for the run
    std::span<const CommandOption> options;
};

const BatchCommand& RunCommand();
const BatchCommand& MergeCommand();
const BatchCommand& StatusCommand();
/// The run, merge and status, in that order.
std::span<const BatchCommand* const> BatchCommands();

/// The command's options for QCommandLineParser, by their long names.
QList<QCommandLineOption> CommandLineOptions(const BatchCommand& command);

/// "ordela-batch merge [--force] OUT.csv SHARD.csv...", wrapped at `width` columns.
QString CommandSynopsis(const BatchCommand& command, qsizetype width = 100);

/// The usage of every command: synopses, options, exit codes.
QString BatchUsage();

/// The bash completion script of ordela-batch (for bash-completion's _init_completion).
QString BatchBashCompletion();

} // namespace ordela
