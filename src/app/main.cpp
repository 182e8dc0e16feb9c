// SPDX-License-Identifier: MIT
// The desktop program: one instance per user, the main window, the access check window and the
// hidden browser wired together.
#include "access/Unilogin.h"
#include "app/ApplicationSetup.h"
#include "app/FrmMain.h"
#include "app/SingleInstance.h"
#include "app/WidgetDialogs.h"
#include "app/WindowLog.h"
#include "app/WindowStart.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "browser/webengine/WebEngineEnvironment.h"
#include "browser/webengine/WebEnginePage.h"
#include "cli/DebugMessages.h"
#include "settings/AppSettings.h"
#include "settings/ProgramVersion.h"
#include "settings/SettingsLocations.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

constexpr char kUsage[] = "Usage: ordela [LIST.csv]\n"
                          "Finds the telephone numbers of the companies in a CSV list (the window).\n"
                          "  LIST.csv      opens the list; with Ordela already open, hands it to that window\n"
                          "  --help        prints this text\n"
                          "  --version     prints the version\n"
                          "Without a window: ordela-batch --help\n";

// The engine's start-up talk (sandbox, graphics) reads like failures in a terminal; it stays out
// unless vesk.ini asks for the debug outputs, which also turn on Ordela's own debug messages, as
// ordela-batch --debug does.
void QuietUnlessDebugging()
{
    const auto stored
        = ordela::ReadSettingsFile(ordela::SettingsFilePath(ordela::CurrentSettingsLocations().settingsFolder));
    if (stored && stored->debugMode == 1)
        ordela::ShowDebugMessages();
    else
        ordela::QuietWebEngineMessages();
}

int run(QApplication& app, ordela::InstanceMailbox& mailbox)
{
    using namespace ordela;
    WidgetDialogs dialogs;
    const SettingsLocations locations = CurrentSettingsLocations();
    // A folder that cannot be made shows when vesk.ini or tmp.dat cannot be written there.
    MakeSettingsFolders(locations);
    // Not the defaults in place of what the file was meant to give: a dropped proxy would send every
    // page out directly, other sites and waits would query the public map site.
    const std::optional<RunSettings> deploy = LoadWindowDeploySettings(locations.deployPath, dialogs);
    if (!deploy)
        return 1;
    const RunSettings& runSettings = *deploy;
    // The profile is the window's while it is open: a batch run on it would spoil it for both.
    BrowserProfileLock profileLock;
    if (!HoldWindowBrowserProfile(profileLock, SharedBrowserProfile::DefaultStorageFolder(), dialogs))
        return 1;
    // Both browsers, the hidden one and the access check window's, go out through the deployment's
    // proxy: a restriction cleared in the one is cleared for the other's exit.
    UseProxy(runSettings.proxy, runSettings.proxyBypass);
    if (runSettings.proxy)
        WebEnginePage::SetProxyLogin(runSettings.proxy->user, runSettings.proxy->password);
    SharedBrowserProfile profile;
    // Only the hidden browser is lean: the access check window shows the user the site as it is.
    WebEngineBrowser browser(profile.profile(), runSettings.leanBrowser ? PageWeight::Lean : PageWeight::Full);

    MainWindowSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    setup.mapTopUrl = runSettings.mapBaseUrl;
    setup.deploy = runSettings;
    setup.settingsFolder = locations.settingsFolder;
    setup.programFolder = locations.workFolder;
    TFrmMain FrmMain(setup);
    dialogs.setParentWidget(&FrmMain);
    AccessCheckSetup loginSetup;
    loginSetup.profile = profile.profile();
    loginSetup.startUrl = runSettings.accessCheckUrl;
    TFrmLogin FrmLogin(&FrmMain, loginSetup);
    FrmMain.setLoginWindow(&FrmLogin);

    QObject::connect(&mailbox, &InstanceMailbox::filesReceived, &FrmMain, [&FrmMain](const QStringList& paths) {
        FrmMain.OpenFromOtherStart(paths);
        qCInfo(lcWindow, "ordela: a later start handed over %s; the list is %s", qPrintable(paths.join(u' ')),
               qPrintable(FrmMain.listPath()));
    });

    FrmMain.show();
    // A list opened with the program (the desktop entry's %f) loads as a dropped one does, after
    // the start-up work that show() has queued.
    const QStringList files = QCoreApplication::arguments().mid(1);
    if (!files.isEmpty())
        QMetaObject::invokeMethod(
            &FrmMain, [&FrmMain, files] { FrmMain.HandleDroppedFiles(files); }, Qt::QueuedConnection);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // Need no display, so they come before the application object.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ordela %s\n", qPrintable(ordela::ProgramVersion()));
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Before anything else: one copy per user. A second copy with a file hands it to the running
    // one and leaves; without one it leaves at once, shows nothing and wakes nobody.
    ordela::SingleInstanceLock instance(QStringLiteral("Ordela_Search"));
    if (!instance.tryAcquire()) {
        if (argc < 2)
            return 1;
        QCoreApplication handOver(argc, argv);
        return ordela::HandFilesToRunningInstance(instance.socketName(), QCoreApplication::arguments().mid(1)) ? 0 : 1;
    }

    ordela::ConfigureWebEngineEnvironment();
    QApplication app(argc, argv);
    ordela::SetUpApplication(app); // before the first message: its buttons read in Japanese
    QuietUnlessDebugging();        // before the engine starts with the first page
    // A program that cannot listen still runs; later starts with a file are then turned away.
    ordela::InstanceMailbox mailbox;
    mailbox.listen(instance.socketName());

    try {
        return run(app, mailbox);
    } catch (const std::exception& error) {
        ordela::WidgetDialogs().showMessage(QString::fromLocal8Bit(error.what()), QStringLiteral("Ordelaソフト"),
                                            ordela::MessageIcon::Error, ordela::MessageButtons::Ok);
    } catch (...) {
        ordela::WidgetDialogs().showMessage(QString(), QStringLiteral("Ordelaソフト"), ordela::MessageIcon::Error,
                                            ordela::MessageButtons::Ok);
    }
    return 1;
}
