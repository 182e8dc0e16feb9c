// SPDX-License-Identifier: MIT
// ordela-batch: the window's extraction run without a window, for long lists, servers and scripts.
//   ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv
//                [--deploy FILE] [--debug] [--force] [--resume] [--shard K/N]
//   ordela-batch merge [--force] OUT.csv SHARD.csv...
//   ordela-batch status [--json | --prometheus | --watch SECONDS] OUT.csv...|FOLDER
#include "batch/BatchConsole.h"
#include "batch/BatchOptions.h"
#include "batch/LiveStateView.h"
#include "batch/ProxyRotation.h"
#include "batch/ShardStatus.h"
#include "batch/ShardIdentity.h"
#include "batch/ShardMerge.h"
#include "cli/ProgramOutput.h"
#include "cli/StopSignals.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "run/ResultWriter.h"
#include "browser/HostedBrowser.h"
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

int RunStatus(const QStringList& arguments)
{
    const StatusOptionsParse parse = ParseStatusOptions(arguments);
    if (const std::optional<int> end = EndForHelpOrError(parse.helpRequested, parse.ok, parse.errorString))
        return *end;
    const StatusOptions& options = parse.options;
    for (;;) {
        const StatusReport report = CollectStatus(options.paths, QDateTime::currentDateTimeUtc());
        const QByteArray out = options.json         ? StatusJson(report)
                               : options.prometheus ? StatusPrometheus(report)
                                                    : StatusText(report).toLocal8Bit();
        if (options.watchSeconds > 0)
            std::fputs("\x1b[H\x1b[2J", stdout); // the terminal's home and clear: redrawn in place
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
        if (options.watchSeconds <= 0)
            return report.shards.isEmpty() ? kExitRefused : kExitFinished;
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
        return RunStatus(QCoreApplication::arguments().mid(2));
    }

    // Before the application and the engine: --help and bad arguments print nothing else.
    const BatchOptionsParse parse = ParseBatchOptions(ProgramArguments(argc, argv));
    if (const std::optional<int> end = EndForHelpOrError(parse.helpRequested, parse.ok, parse.errorString))
        return *end;
    const BatchOptions& options = parse.options;

    // The browser lives in a process of its own (ordela-browser), which renders offscreen: this one
    // needs no display and no engine.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ordela"));

    const SettingsLocations locations = CurrentSettingsLocations();
    const QString deployPath = options.deployPath.isEmpty() ? locations.deployPath : options.deployPath;
    const DeployLoadResult deploy = LoadDeploySettings(deployPath);
    if (const QString refusal = DeployRunRefusal(deploy); !refusal.isEmpty()) {
        PrintError(refusal);
        return kExitRefused;
    }
    if (!options.deployPath.isEmpty() && !deploy.fileFound) {
        PrintError(QStringLiteral("the settings file %1 does not exist").arg(deployPath));
        return kExitRefused;
    }

    const RunProxies proxies = ChooseRunProxies(options, deploy.settings.proxy);
    if (!proxies.errorString.isEmpty()) {
        PrintError(proxies.errorString);
        return kExitRefused;
    }

    // The address column is sampled from the first lines, as the window samples its preview.
    const ListPreview preview = ReadListPreview(options.listPath, 8);
    if (!preview.ok) {
        PrintError(preview.errorString);
        return kExitRefused;
    }
    if (const QString error = CheckColumnsInList(options.columns, preview.lines); !error.isEmpty()) {
        PrintError(error);
        return kExitRefused;
    }
    RunRequest request;
    request.listPath = options.listPath;
    request.columns = options.columns;
    request.headerOption = options.headerOption;
    request.debugMode = options.debug ? 1 : 0;
    request.resume = options.resume;
    request.shard = options.shard;
    request.giveUpAfterMs = options.giveUpAfterMs;

    // A shard's identity: which list (by content), which share, which options. The rows it covers are
    // known once the run has read the list.
    ShardIdentity identity;
    if (options.sharded) {
        const ListFingerprint fingerprint = FingerprintListFile(options.listPath);
        if (fingerprint.sha256.isEmpty()) {
            PrintError(fingerprint.errorString);
            return kExitRefused;
        }
        identity.listSha256 = fingerprint.sha256;
        identity.listBytes = fingerprint.bytes;
        identity.shard = options.shard;
        identity.columns = options.columns;
        identity.headerOption = options.headerOption;
        identity.debug = options.debug;
    }
    if (options.resume && !CheckShardResume(options, identity))
        return kExitRefused;

    ConsoleDialogs dialogs(options.outputPath, options.listPath, options.force || options.resume);
    ConsoleView console(stderr, ::isatty(STDERR_FILENO) == 1);
    // What the run is doing, beside its result file, for `ordela-batch status`.
    LiveStateView view(&console);
    view.setResultPath(options.outputPath);
    view.setShard(options.sharded, options.shard, identity.listSha256);
    if (!proxies.proxies.isEmpty())
        view.setProxy(proxies.proxies.constFirst().displayText());
    HostedBrowserOptions browserOptions;
    if (!proxies.proxies.isEmpty())
        browserOptions.proxy = proxies.proxies.constFirst();
    browserOptions.proxyBypass = deploy.settings.proxyBypass;
    if (!options.browserProfile.isEmpty())
        browserOptions.arguments << QStringLiteral("--profile") << QDir(options.browserProfile).absolutePath();
    browserOptions.restartLoads = deploy.settings.browserRestartLoads;
    if (options.debug)
        browserOptions.arguments << QStringLiteral("--debug");
    if (!QFileInfo(browserOptions.program).isExecutable()) {
        PrintError(QStringLiteral("the browser program %1 is missing; install ordela again").arg(browserOptions.program));
        return kExitRefused;
    }
    HostedBrowser browser(browserOptions);
    RunSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    // A shard the map site turns away moves on to its next line of the proxy file before the retry.
    ProxyRotationView rotation(&view, proxies.proxies, proxies.fileLines, [&](const ProxySetting& proxy) {
        browser.setProxy(proxy);
        browser.recreate();
        view.setProxy(proxy.displayText());
    });
    setup.view = &rotation;
    setup.deploy = deploy.settings;
    setup.programFolder = locations.workFolder;
    if (const QString error = MakeSettingsFolders(locations); !error.isEmpty())
        PrintError(error); // the run reports the file it then cannot write
    ExtractionRun run(setup);

    // Ctrl-C or SIGTERM cancels as the Cancel button does; a second one stops at once.
    StopSignals stopSignals;
    int signals = 0;
    QObject::connect(&stopSignals, &StopSignals::received, [&] {
        if (++signals == 1) {
            PrintError(QStringLiteral("cancelling: the run ends once the page being read is done "
                                      "(a second signal stops at once)"));
            run.Cancel();
        } else {
            run.Stop();
        }
    });
    if (!stopSignals.install()) {
        PrintError(QStringLiteral("cannot set up signal handling"));
        return kExitFailed;
    }

    const auto writeIdentity = [&](bool complete) {
        identity.listRows = run.ListRowTotal();
        identity.rows = ShardRowRange(identity.listRows, identity.shard);
        const QString error = complete ? WriteCompletedShardIdentity(run.OutputPath(), identity)
                                       : WriteShardIdentity(run.OutputPath(), identity);
        if (!error.isEmpty())
            PrintError(QStringLiteral("cannot record the shard's identity: ") + error);
        return error.isEmpty();
    };

    int exitCode = kExitRefused;
    bool ended = false;
    bool started = false;
    QObject::connect(&run, &ExtractionRun::finished, &app, [&](RunEnd end) {
        ended = true;
        exitCode = ExitCodeOf(end);
        if (options.sharded && end == RunEnd::Completed && !writeIdentity(true))
            exitCode = kExitFailed;
        view.recordExit(exitCode);
        if (!view.writeError().isEmpty())
            PrintError(QStringLiteral("cannot record the run's state: ") + view.writeError());
        QCoreApplication::exit(exitCode);
    });
    console.setListReadHandler([&] {
        started = true;
        if (options.sharded && !writeIdentity(false)) {
            // Without its identity the shard could be neither resumed nor merged.
            run.Stop();
            exitCode = kExitFailed;
        }
    });
    run.Start(request);
    if (!started)
        return ended ? exitCode : kExitRefused; // a refusal: its message is printed, no file was changed
    if (!options.sharded)
        QFile::remove(ShardIdentityPath(run.OutputPath())); // the file is a whole run's now
    if (ended)
        return exitCode;
    app.exec();
    return exitCode;
}
