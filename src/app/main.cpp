// SPDX-License-Identifier: MIT
// The desktop program: one instance per user, the main window, the access check window and the
// hidden browser wired together.
#include "access/Unilogin.h"
#include "app/ApplicationSetup.h"
#include "app/FrmMain.h"
#include "app/SingleInstance.h"
#include "app/WidgetDialogs.h"
#include "run/webengine/SharedBrowserProfile.h"
#include "run/webengine/WebEngineBrowser.h"
#include "run/webengine/WebEngineEnvironment.h"
#include "settings/DeploySettings.h"

#include <QApplication>

#include <exception>

namespace {

int run(QApplication& app)
{
    using namespace ordela;
    WidgetDialogs dialogs;
    const DeployLoadResult deploy = LoadDeploySettings(DefaultDeployPath());
    if (!deploy.ok()) {
        // The defaults stand in for what could not be used; the window is still usable.
        dialogs.showMessage(DeployProblemsText(deploy), QStringLiteral("Error"), MessageIcon::Information,
                            MessageButtons::Ok);
    }

    SharedBrowserProfile profile;
    WebEngineBrowser browser(profile.profile());

    MainWindowSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    setup.mapTopUrl = deploy.settings.mapBaseUrl;
    setup.deploy = deploy.settings;
    TFrmMain FrmMain(setup);
    dialogs.setParentWidget(&FrmMain);
    AccessCheckSetup loginSetup;
    loginSetup.profile = profile.profile();
    loginSetup.startUrl = deploy.settings.accessCheckUrl;
    TFrmLogin FrmLogin(&FrmMain, loginSetup);
    FrmMain.setLoginWindow(&FrmLogin);

    FrmMain.show();
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything else: a second copy leaves at once, shows nothing and wakes nobody.
    ordela::SingleInstanceLock instance(QStringLiteral("Ordela_Search"));
    if (!instance.tryAcquire())
        return 1;

    ordela::ConfigureWebEngineEnvironment();
    QApplication app(argc, argv);
    ordela::SetUpApplication(app); // before the first message: its buttons read in Japanese

    try {
        return run(app);
    } catch (const std::exception& error) {
        ordela::WidgetDialogs().showMessage(QString::fromLocal8Bit(error.what()), QStringLiteral("Ordelaソフト"),
                                            ordela::MessageIcon::Error, ordela::MessageButtons::Ok);
    } catch (...) {
        ordela::WidgetDialogs().showMessage(QString(), QStringLiteral("Ordelaソフト"), ordela::MessageIcon::Error,
                                            ordela::MessageButtons::Ok);
    }
    return 1;
}
