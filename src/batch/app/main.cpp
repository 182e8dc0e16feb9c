// SPDX-License-Identifier: MIT
// ordela-batch: the window's extraction run without a window, for long lists, servers and scripts.
//   ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv
//                [--deploy FILE] [--debug] [--force] [--resume]
#include "batch/BatchConsole.h"
#include "batch/BatchOptions.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "run/webengine/SharedBrowserProfile.h"
#include "run/webengine/WebEngineBrowser.h"
#include "run/webengine/WebEngineEnvironment.h"
#include "settings/DeploySettings.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace ordela;

namespace {

constexpr int kExitFinished = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;
constexpr int kExitCancelled = 130;

int g_signalPipe[2] = {-1, -1};

void HandleCancelSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop reads the pipe.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

void PrintError(const QString& message)
{
    const QByteArray line = "ordela-batch: " + message.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

int ExitCodeOf(RunEnd end)
{
    switch (end) {
    case RunEnd::Completed: return kExitFinished;
    case RunEnd::Cancelled: return kExitCancelled;
    case RunEnd::NotStarted: return kExitRefused;
    case RunEnd::Failed:
    case RunEnd::Closing: return kExitFailed;
    }
    return kExitFailed;
}

} // namespace

int main(int argc, char* argv[])
{
    // No display is needed: the browser renders offscreen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ConfigureWebEngineEnvironment();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("ordela"));

    const BatchOptionsParse parse = ParseBatchOptions(QCoreApplication::arguments().mid(1));
    if (parse.helpRequested) {
        std::fputs(BatchUsage().toLocal8Bit().constData(), stdout);
        return kExitFinished;
    }
    if (!parse.ok) {
        PrintError(parse.errorString);
        std::fputs(BatchUsage().toLocal8Bit().constData(), stderr);
        return kExitRefused;
    }
    const BatchOptions& options = parse.options;

    const QString deployPath = options.deployPath.isEmpty() ? DefaultDeployPath() : options.deployPath;
    const DeployLoadResult deploy = LoadDeploySettings(deployPath);
    if (!deploy.ok()) {
        PrintError(deploy.errorString);
        return kExitRefused;
    }
    if (!options.deployPath.isEmpty() && !deploy.fileFound) {
        PrintError(QStringLiteral("the settings file %1 does not exist").arg(deployPath));
        return kExitRefused;
    }

    // The address column is sampled from the first lines, as the window samples its preview.
    const ListPreview preview = ReadListPreview(options.listPath, 8);
    if (!preview.ok) {
        PrintError(preview.errorString);
        return kExitRefused;
    }
    RunRequest request;
    request.listPath = options.listPath;
    request.columns = options.columns;
    request.headerOption = options.headerOption;
    request.debugMode = options.debug ? 1 : 0;
    request.resume = options.resume;
    for (const QString& line : preview.lines)
        request.previewRows.append(SplitListLine(line));

    ConsoleDialogs dialogs(options.outputPath, options.listPath, options.force || options.resume);
    ConsoleView view(stderr, ::isatty(STDERR_FILENO) == 1);
    SharedBrowserProfile profile;
    WebEngineBrowser browser(profile.profile());
    RunSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    setup.view = &view;
    setup.deploy = deploy.settings;
    ExtractionRun run(setup);

    // Ctrl-C or SIGTERM cancels as the Cancel button does; a second one stops at once.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        PrintError(QStringLiteral("cannot set up signal handling"));
        return kExitFailed;
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    int signals = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[16];
        while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
            if (++signals == 1)
                PrintError(QStringLiteral("cancelling: the run ends when the current page has loaded "
                                          "(a second signal stops at once)"));
            run.Cancel();
        }
    });
    struct sigaction action {};
    action.sa_handler = HandleCancelSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    int exitCode = kExitRefused;
    bool ended = false;
    QObject::connect(&run, &ExtractionRun::finished, &app, [&](RunEnd end) {
        ended = true;
        exitCode = ExitCodeOf(end);
        QCoreApplication::exit(exitCode);
    });
    run.Start(request);
    if (ended)
        return exitCode;
    if (!run.isActive())
        return kExitRefused; // a refusal: its message is printed, no file was changed
    app.exec();
    return exitCode;
}
