// SPDX-License-Identifier: MIT
// ordela-batch: the window's extraction run without a window, for long lists, servers and scripts.
//   ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv
//                [--deploy FILE] [--debug] [--force] [--resume] [--shard K/N]
//   ordela-batch merge [--force] OUT.csv SHARD.csv...
//   ordela-batch status [--json | --prometheus | --watch SECONDS] OUT.csv...|FOLDER
// The commands live in the batch library; this program starts the application, names the browser
// process a run goes through, and hands the arguments over.
#include "batch/BatchLog.h"
#include "batch/BatchProgram.h"
#include "browser/HostedBrowser.h"
#include "settings/BrowserProfileLock.h"
#include "settings/SettingsLocations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace ordela;

namespace {

// The run's pages load in an ordela-browser process of its own, which renders offscreen: this one
// needs no display and no engine.
class HostedRunBrowser final : public RunBrowser
{
public:
    explicit HostedRunBrowser(HostedBrowserOptions options)
        : m_browser(std::move(options))
    {}
    Browser& browser() override { return m_browser; }
    void switchProxy(const ProxySetting& proxy) override
    {
        m_browser.setProxy(proxy);
        m_browser.recreate();
    }

private:
    HostedBrowser m_browser;
};

Result<std::unique_ptr<RunBrowser>> StartBrowser(const SettingsLocations& locations, const BatchOptions& options,
                                                 const BatchPlan& plan)
{
    HostedBrowserOptions browserOptions;
    browserOptions.program = locations.browserProgram;
    if (!options.browserProfile.isEmpty())
        browserOptions.arguments << QStringLiteral("--profile") << QDir(options.browserProfile).absolutePath();
    browserOptions.restartLoads = plan.browserRestarts.restartLoads;
    if (!plan.proxies.proxies.isEmpty())
        browserOptions.proxy = plan.proxies.proxies.constFirst();
    browserOptions.proxyBypass = plan.deploy.proxyBypass;
    browserOptions.lean = plan.deploy.leanBrowser != 0;
    if (options.debug)
        browserOptions.arguments << QStringLiteral("--debug");
    if (!QFileInfo(browserOptions.program).isExecutable())
        return Failure(
            QStringLiteral("the browser program %1 is missing; install ordela again").arg(browserOptions.program));
    qCDebug(lcBatch).noquote() << "browser:" << QStringList{browserOptions.program} + browserOptions.arguments
                               << "a new process every" << browserOptions.restartLoads << "page loads";
    return std::unique_ptr<RunBrowser>(std::make_unique<HostedRunBrowser>(std::move(browserOptions)));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ordela"));
    const SettingsLocations locations = CurrentSettingsLocations();
    RunSubcommand run(locations, DefaultBrowserProfileFolder(),
                      [&locations](const BatchOptions& options, const BatchPlan& plan) {
                          return StartBrowser(locations, options, plan);
                      });
    return RunBatchProgram(ProgramArguments(argc, argv), run, ProgramStreams());
}
