// SPDX-License-Identifier: MIT
// ordela-batch's commands: the run of a list, merge and status, each a small class that takes its
// options from its declaration in BatchCommands (from which the usage, the completion and the man
// page's option list come too). The program only picks the command; tests run commands in process,
// with output streams of their own and, for the run, a browser of their own.
#pragma once

#include "batch/BatchCommands.h"
#include "batch/BatchOptions.h"
#include "batch/ShardIdentity.h"
#include "run/Browser.h"
#include "run/ExtractionRun.h"
#include "settings/BrowserRestartSettings.h"
#include "settings/RunSettings.h"
#include "settings/SettingsLocations.h"
#include "text/Result.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <memory>

namespace ordela {

/// Where a command writes: the program's standard output and error; a test's files.
struct CommandStreams
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool outIsTerminal = false; // status --watch redraws in place only on a terminal
    bool errIsTerminal = false; // the run's live line only on a terminal
};

/// stdout and stderr, each said to be a terminal when it is one.
CommandStreams ProgramStreams();

class BatchSubcommand
{
public:
    explicit BatchSubcommand(const BatchCommand& declaration)
        : m_declaration(declaration)
    {}
    virtual ~BatchSubcommand() = default;

    const BatchCommand& declaration() const { return m_declaration; }
    /// Runs the command on the arguments after its word (after the program's name for the run).
    /// The exit code.
    virtual int execute(const QStringList& arguments, const CommandStreams& streams) = 0;

private:
    const BatchCommand& m_declaration;
};

/// ordela-batch merge [--force] OUT.csv SHARD.csv...
class MergeSubcommand final : public BatchSubcommand
{
public:
    MergeSubcommand();
    int execute(const QStringList& arguments, const CommandStreams& streams) override;
};

/// ordela-batch status [--json | --prometheus | --watch SECONDS] OUT.csv...|FOLDER
class StatusSubcommand final : public BatchSubcommand
{
public:
    StatusSubcommand();
    int execute(const QStringList& arguments, const CommandStreams& streams) override;
};

/// What a run needs before its browser starts.
struct BatchPlan
{
    SettingsLocations locations;
    RunSettings deploy;
    BrowserRestartSettings browserRestarts;
    RunRequest request;
    ShardIdentity identity; // a shard's: which list (by content), which share, which options
    RunProxies proxies;
};

/// Reads the deployment settings, picks the proxies, checks the list's columns and a resumed shard's
/// identity, in that order; the first refusal is the run's (exit 2).
Result<BatchPlan> PlanBatchRun(const BatchOptions& options, const SettingsLocations& locations);

/// A shard's output may only be continued by a run over the same share of the same list.
Result<> CheckShardResume(const BatchOptions& options, const ShardIdentity& wanted);

/// The browser a run goes through, and how the run moves it to another proxy.
class RunBrowser
{
public:
    virtual ~RunBrowser() = default;
    virtual Browser& browser() = 0;
    /// The next page goes through `proxy`, in a new browser.
    virtual void switchProxy(const ProxySetting& proxy) = 0;
};

/// Starts the run's browser once the run is planned; a refusal ends the run with exit 2.
using RunBrowserFactory = std::function<Result<std::unique_ptr<RunBrowser>>(const BatchOptions&, const BatchPlan&)>;

/// ordela-batch LIST.csv --company N --address N ... --output OUT.csv
class RunSubcommand final : public BatchSubcommand
{
public:
    /// `locations`: where the settings and the logs are; `defaultProfileFolder`: the browser profile
    /// a run without --browser-profile holds.
    RunSubcommand(SettingsLocations locations, QString defaultProfileFolder, RunBrowserFactory startBrowser);
    int execute(const QStringList& arguments, const CommandStreams& streams) override;

private:
    SettingsLocations m_locations;
    QString m_defaultProfileFolder;
    RunBrowserFactory m_startBrowser;
};

/// The command the first argument names ("merge", "status"), else the run; the exit code.
/// --version alone prints the version. Needs a QCoreApplication.
int RunBatchProgram(const QStringList& arguments, RunSubcommand& run, const CommandStreams& streams);

} // namespace ordela
