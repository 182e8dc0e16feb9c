// SPDX-License-Identifier: MIT
// ordela-batch: the window's extraction run without a window, for long lists, servers and scripts.
//   ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv
//                [--deploy FILE] [--debug] [--force] [--resume] [--shard K/N]
//   ordela-batch merge [--force] OUT.csv SHARD.csv...
//   ordela-batch status [--json | --prometheus | --watch SECONDS] OUT.csv...|FOLDER
#include "batch/BatchConsole.h"
#include "batch/BatchLog.h"
#include "batch/BatchOptions.h"
#include "batch/LiveStateView.h"
#include "batch/ProxyRotation.h"
#include "batch/ShardStatus.h"
#include "batch/ShardIdentity.h"
#include "batch/ShardMerge.h"
#include "cli/DebugMessages.h"
#include "cli/ProgramOutput.h"
#include "cli/StopSignals.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "run/ResultWriter.h"
#include "browser/HostedBrowser.h"
#include "settings/BrowserProfileLock.h"
#include "settings/DeploySettings.h"
#include "settings/ProgramVersion.h"
#include "settings/SettingsLocations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <optional>
#include <cstring>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace ordela;

namespace {

constexpr int kExitFinished = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;
constexpr int kExitInterrupted = 3;
constexpr int kExitCancelled = 130;

void PrintError(const QString& message)
{
    PrintProgramLine("ordela-batch", message);
}

int ExitCodeOf(RunEnd end)
{
    switch (end) {
    case RunEnd::Completed: return kExitFinished;
    case RunEnd::Cancelled: return kExitCancelled;
    case RunEnd::NotStarted: return kExitRefused;
    case RunEnd::Interrupted: return kExitInterrupted;
    case RunEnd::Failed:
    case RunEnd::Closing: return kExitFailed;
    }
    return kExitFailed;
}

// Help and bad arguments end the program before anything starts; nullopt lets it go on.
std::optional<int> EndForHelpOrError(bool helpRequested, bool ok, const QString& error)
{
    if (helpRequested) {
        std::fputs(BatchUsage().toLocal8Bit().constData(), stdout);
        return kExitFinished;
    }
    if (!ok) {
        PrintError(error);
        std::fputs(BatchUsage().toLocal8Bit().constData(), stderr);
        return kExitRefused;
    }
    return std::nullopt;
}

int RunMerge(const QStringList& arguments)
{
    const MergeOptionsParse parse = ParseMergeOptions(arguments);
    if (const std::optional<int> end = EndForHelpOrError(parse.helpRequested, parse.ok, parse.errorString))
        return *end;
    const MergeOptions& options = parse.options;
    const MergeResult merged = MergeShardFiles(options.outputPath, options.shardPaths, options.force);
    switch (merged.status) {
    case MergeStatus::Merged:
        PrintError(QStringLiteral("merged %1 shards: %2 rows, %3 bytes in %4")
                       .arg(options.shardPaths.size())
                       .arg(merged.rows)
                       .arg(merged.bytes)
                       .arg(options.outputPath));
        return kExitFinished;
    case MergeStatus::Refused: PrintError(merged.errorString); return kExitRefused;
    case MergeStatus::Failed: PrintError(merged.errorString); return kExitFailed;
    }
    return kExitFailed;
}

int ShowStatus(const QStringList& arguments)
{
    const StatusOptionsParse parse = ParseStatusOptions(arguments);
    if (const std::optional<int> end = EndForHelpOrError(parse.helpRequested, parse.ok, parse.errorString))
        return *end;
    const StatusOptions& options = parse.options;
    // Redrawn in place on a terminal only: in a file or a pipe the codes would be bytes of the output.
    const bool redraw = options.watchSeconds > 0 && ::isatty(STDOUT_FILENO) == 1;
    for (;;) {
        const StatusReport report = CollectStatus(options.paths, QDateTime::currentDateTimeUtc());
        const QByteArray out = options.json         ? StatusJson(report)
                               : options.prometheus ? StatusPrometheus(report)
                                                    : StatusText(report).toLocal8Bit();
        if (redraw)
            std::fputs("\x1b[H\x1b[2J", stdout); // the terminal's home and clear
        else if (options.watchSeconds > 0)
            std::fputs("\n", stdout); // one view after the other, apart
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
        for (const StatusProblem& problem : report.problems)
            PrintError(problem.text());
        if (options.watchSeconds <= 0)
            return report.exitCode();
        std::this_thread::sleep_for(std::chrono::seconds(options.watchSeconds));
    }
}

// A shard's output may only be continued by a run over the same share of the same list.
bool CheckShardResume(const BatchOptions& options, const ShardIdentity& wanted)
{
    if (!QFileInfo(options.outputPath).isFile())
        return true; // a fresh run
    const ShardIdentityRead existing = ReadShardIdentity(options.outputPath);
    if (!options.sharded) {
        if (existing.missing)
            return true;
        PrintError(QStringLiteral("%1 is a shard file; --resume it with the --shard it was started with")
                       .arg(options.outputPath));
        return false;
    }
    if (!existing.identity) {
        // Killed before its identity was written, the shard has no row yet: it starts afresh.
        const QByteArray header = FormatResultLine(ResultHeaderFields(options.columns.keyColumn >= 0));
        if (existing.missing && ResultFileHoldsNoRows(options.outputPath, header))
            return true;
        PrintError(existing.errorString + QStringLiteral("; without it %1 cannot be resumed as shard %2/%3")
                                              .arg(options.outputPath)
                                              .arg(options.shard.index)
                                              .arg(options.shard.count));
        return false;
    }
    // The rows are counted once the run reads the list; the fingerprint stands for them here.
    ShardIdentity comparable = wanted;
    comparable.listRows = existing.identity->listRows;
    QString difference = existing.identity->differenceFrom(comparable);
    if (difference.isEmpty() && existing.identity->shard.index != wanted.shard.index)
        difference = QStringLiteral("shard %1/%2").arg(existing.identity->shard.index).arg(existing.identity->shard.count);
    if (!difference.isEmpty()) {
        PrintError(QStringLiteral("%1 was written by another run (%2); it cannot be resumed with these options")
                       .arg(options.outputPath, difference));
        return false;
    }
    return true;
}

// What a run needs before its browser starts; each stage prints its own refusal.
struct BatchPlan
{
    SettingsLocations locations;
    RunSettings deploy;
    BrowserRestartSettings browserRestarts;
    RunRequest request;
    ShardIdentity identity; // a shard's: which list (by content), which share, which options
    RunProxies proxies;
};

std::optional<int> LoadDeploy(const BatchOptions& options, BatchPlan& plan)
{
    plan.locations = CurrentSettingsLocations();
    const QString deployPath = options.deployPath.isEmpty() ? plan.locations.deployPath : options.deployPath;
    const DeployLoadResult deploy = LoadDeploySettings(deployPath);
    const DeployFileNeed need
        = options.deployPath.isEmpty() ? DeployFileNeed::DefaultsWhenMissing : DeployFileNeed::MustExist;
    if (const DeployRefusal refusal = CheckDeploySettings(deploy, need); refusal.refused()) {
        PrintError(refusal.english);
        return kExitRefused;
    }
    qCDebug(lcBatch).noquote() << "settings:"
                               << (deploy.fileFound ? deployPath
                                                    : QStringLiteral("the defaults; %1 is not there").arg(deployPath));
    plan.deploy = deploy.settings.run;
    plan.browserRestarts = deploy.settings.browserRestarts;
    return std::nullopt;
}

std::optional<int> ChooseProxies(const BatchOptions& options, BatchPlan& plan)
{
    plan.proxies = ChooseRunProxies(options, plan.deploy.proxy);
    if (!plan.proxies.errorString.isEmpty()) {
        PrintError(plan.proxies.errorString);
        return kExitRefused;
    }
    for (const ProxySetting& proxy : std::as_const(plan.proxies.proxies))
        qCDebug(lcBatch).noquote() << "proxy:" << proxy.displayText();
    return std::nullopt;
}

std::optional<int> CheckList(const BatchOptions& options, BatchPlan& plan)
{
    // The address column is sampled from the first lines, as the window samples its preview.
    const ListPreview preview = ReadListPreview(options.listPath, kAddressSampleLines);
    if (!preview.ok) {
        PrintError(preview.errorString);
        return kExitRefused;
    }
    if (const QString error = CheckColumnsInList(options.columns, preview.lines); !error.isEmpty()) {
        PrintError(error);
        return kExitRefused;
    }
    RunRequest& request = plan.request;
    request.listPath = options.listPath;
    request.columns = options.columns;
    request.headerOption = options.headerOption;
    request.debugMode = options.debug ? 1 : 0;
    request.resume = options.resume;
    request.shard = options.shard;
    request.giveUpAfterMs = options.giveUpAfterMs;
    return std::nullopt;
}

std::optional<int> IdentifyShard(const BatchOptions& options, BatchPlan& plan)
{
    // The rows a shard covers are known once the run has read the list.
    if (options.sharded) {
        const ListFingerprint fingerprint = FingerprintListFile(options.listPath);
        if (fingerprint.sha256.isEmpty()) {
            PrintError(fingerprint.errorString);
            return kExitRefused;
        }
        ShardIdentity& identity = plan.identity;
        identity.listSha256 = fingerprint.sha256;
        identity.listBytes = fingerprint.bytes;
        identity.shard = options.shard;
        identity.columns = options.columns;
        identity.headerOption = options.headerOption;
        identity.debug = options.debug;
    }
    if (options.resume && !CheckShardResume(options, plan.identity))
        return kExitRefused;
    return std::nullopt;
}

// One run of the list: its browser process, the run, and what the signals and the run's end do.
class BatchSession
{
public:
    BatchSession(const BatchOptions& options, BatchPlan& plan, HostedBrowser& browser)
        : m_options(options)
        , m_plan(plan)
        , m_dialogs(options.outputPath, options.listPath, options.force || options.resume)
        , m_console(stderr, ::isatty(STDERR_FILENO) == 1)
        , m_view(&m_console)
        // A shard the map site turns away moves on to its next line of the proxy file before the retry.
        , m_rotation(
              &m_view, plan.proxies.proxies, plan.proxies.fileLines,
              [this, &browser](const ProxySetting& proxy) {
                  browser.setProxy(proxy);
                  browser.recreate();
                  m_view.setProxy(proxy.displayText());
              },
              [this](const QString& text) { m_console.message(text); })
        , m_run(runSetup(browser))
    {
        // What the run is doing, beside its result file, for `ordela-batch status`.
        m_view.setResultPath(options.outputPath);
        m_view.setShard(options.sharded, options.shard, plan.identity.listSha256);
        if (!plan.proxies.proxies.isEmpty())
            m_view.setProxy(plan.proxies.proxies.constFirst().displayText());
        m_console.setListReadHandler([this](int listRowTotal, int) { listRead(listRowTotal); });
        m_dialogs.setConsole(&m_console); // the run's messages too, never on the live line
        QObject::connect(&m_run, &ExtractionRun::finished, [this](RunEnd end) { finished(end); });
    }

    /// Ctrl-C or SIGTERM cancels as the Cancel button does; a second one stops at once.
    void signalReceived()
    {
        if (++m_signals == 1) {
            m_console.message(QStringLiteral("cancelling: the run ends within a second or two "
                                             "(a second signal stops at once)"));
            m_run.Cancel();
        } else {
            m_run.Stop();
        }
    }

    /// The exit code: at once for a start that was refused, else when the event loop ends.
    int exec()
    {
        m_run.Start(m_plan.request);
        if (m_ended)
            return m_exitCode; // a refusal or a run that ended before its first row: its message is out
        return QCoreApplication::exec();
    }

private:
    RunSetup runSetup(Browser& browser)
    {
        RunSetup setup;
        setup.browser = &browser;
        setup.dialogs = &m_dialogs;
        setup.view = &m_rotation;
        setup.deploy = m_plan.deploy;
        setup.programFolder = m_plan.locations.workFolder;
        return setup;
    }

    void listRead(int listRowTotal)
    {
        if (!m_options.sharded) {
            QFile::remove(ShardIdentityPath(m_run.OutputPath())); // the file is a whole run's now
            return;
        }
        m_plan.identity.listRows = listRowTotal;
        m_plan.identity.rows = ShardRowRange(listRowTotal, m_plan.identity.shard);
        // Without its identity the shard could be neither resumed nor merged.
        if (const QString error = WriteShardIdentity(m_run.OutputPath(), m_plan.identity); !error.isEmpty())
            m_run.Fail(QStringLiteral("cannot record the shard's identity: ") + error);
    }

    void finished(RunEnd end)
    {
        m_ended = true;
        m_exitCode = ExitCodeOf(end);
        if (m_options.sharded && end == RunEnd::Completed) {
            if (const QString error = WriteCompletedShardIdentity(m_run.OutputPath(), m_plan.identity); !error.isEmpty()) {
                m_console.message(QStringLiteral("cannot record the shard's identity: ") + error);
                m_exitCode = kExitFailed;
            }
        }
        m_view.recordExit(m_exitCode);
        if (!m_view.writeError().isEmpty())
            m_console.message(QStringLiteral("cannot record the run's state: ") + m_view.writeError());
        QCoreApplication::exit(m_exitCode);
    }

    const BatchOptions& m_options;
    BatchPlan& m_plan;
    ConsoleDialogs m_dialogs;
    ConsoleView m_console;
    LiveStateView m_view;
    ProxyRotationView m_rotation;
    ExtractionRun m_run;
    int m_signals = 0;
    bool m_ended = false;
    int m_exitCode = kExitRefused;
};

int RunList(const BatchOptions& options, BatchPlan& plan)
{
    HostedBrowserOptions browserOptions;
    if (!options.browserProfile.isEmpty())
        browserOptions.arguments << QStringLiteral("--profile") << QDir(options.browserProfile).absolutePath();
    browserOptions.restartLoads = plan.browserRestarts.restartLoads;
    if (!plan.proxies.proxies.isEmpty())
        browserOptions.proxy = plan.proxies.proxies.constFirst();
    browserOptions.proxyBypass = plan.deploy.proxyBypass;
    browserOptions.lean = plan.deploy.leanBrowser != 0;
    if (options.debug)
        browserOptions.arguments << QStringLiteral("--debug");
    if (!QFileInfo(browserOptions.program).isExecutable()) {
        PrintError(QStringLiteral("the browser program %1 is missing; install ordela again").arg(browserOptions.program));
        return kExitRefused;
    }
    // The profile folder is this run's while it runs: two engines writing one profile spoil it for
    // both. The browser processes it starts work in it under this hold.
    BrowserProfileLock profileLock;
    const QString profileFolder = options.browserProfile.isEmpty() ? DefaultBrowserProfileFolder()
                                                                   : QDir(options.browserProfile).absolutePath();
    if (!profileLock.tryLock(profileFolder, QStringLiteral("ordela-batch"))) {
        PrintError(profileLock.refusalText());
        return kExitRefused;
    }
    if (const QString error = MakeSettingsFolders(plan.locations); !error.isEmpty())
        PrintError(error); // the run reports the file it then cannot write
    qCDebug(lcBatch).noquote() << "browser:" << QStringList{browserOptions.program} + browserOptions.arguments
                               << "a new process every" << browserOptions.restartLoads << "page loads";
    HostedBrowser browser(browserOptions);
    BatchSession session(options, plan, browser);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received, [&session] { session.signalReceived(); });
    if (!stopSignals.install()) {
        PrintError(QStringLiteral("cannot set up signal handling"));
        return kExitFailed;
    }
    return session.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ordela-batch %s\n", qPrintable(ProgramVersion()));
        return kExitFinished;
    }
    // The merge needs no browser and no display.
    if (argc > 1 && std::strcmp(argv[1], "merge") == 0) {
        QCoreApplication app(argc, argv);
        return RunMerge(QCoreApplication::arguments().mid(2));
    }
    if (argc > 1 && std::strcmp(argv[1], "status") == 0) {
        QCoreApplication app(argc, argv);
        return ShowStatus(QCoreApplication::arguments().mid(2));
    }

    // Before the application and the engine: --help and bad arguments print nothing else.
    const BatchOptionsParse parse = ParseBatchOptions(ProgramArguments(argc, argv));
    if (parse.versionRequested) {
        std::printf("ordela-batch %s\n", qPrintable(ProgramVersion()));
        return kExitFinished;
    }
    if (const std::optional<int> end = EndForHelpOrError(parse.helpRequested, parse.ok, parse.errorString))
        return *end;
    const BatchOptions& options = parse.options;

    // The browser lives in a process of its own (ordela-browser), which renders offscreen: this one
    // needs no display and no engine.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ordela"));
    if (options.debug)
        ShowDebugMessages();

    BatchPlan plan;
    for (const auto stage : {LoadDeploy, ChooseProxies, CheckList, IdentifyShard}) {
        if (const std::optional<int> refused = stage(options, plan))
            return *refused;
    }
    return RunList(options, plan);
}
