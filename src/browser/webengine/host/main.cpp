// SPDX-License-Identifier: MIT
// ordela-browser: the batch runner's hidden browser in a process of its own (see HostedBrowser).
// Not for people to start: it speaks the link's messages on its standard input and output.
//
//   ordela-browser [--profile FOLDER] [--debug] [--lean] [--proxy-server URL [--proxy-bypass LIST]]
// --lean: the page fetches and draws only what the analysis reads (PageWeight::Lean).
// A proxy's user name and password come on the link (never in the arguments, which ps shows).
#include "browser/webengine/BrowserHost.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineEnvironment.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char* argv[])
{
    using namespace ordela;
    // The messages get a descriptor of their own and the standard output becomes the error output:
    // whatever a library prints cannot end up in the middle of a message.
    const int messages = ::dup(STDOUT_FILENO);
    if (messages < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("ordela-browser");
        return 1;
    }
    // A caller that is gone shows as a failed write, which ends the program.
    std::signal(SIGPIPE, SIG_IGN);

    QString profileFolder;
    QString proxyServer;
    QString proxyBypass;
    bool debug = false;
    bool lean = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--debug") == 0) {
            debug = true;
        } else if (std::strcmp(argv[i], "--lean") == 0) {
            lean = true;
        } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
            profileFolder = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--proxy-server") == 0 && i + 1 < argc) {
            proxyServer = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--proxy-bypass") == 0 && i + 1 < argc) {
            proxyBypass = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "ordela-browser: started by ordela-batch, not by hand (unknown argument %s)\n",
                         argv[i]);
            return 2;
        }
    }
    if (!debug)
        QuietWebEngineMessages();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!proxyServer.isEmpty()) {
        const ProxyParse proxy = ParseProxyUrl(proxyServer);
        if (!proxy.proxy) {
            std::fprintf(stderr, "ordela-browser: %s\n", qPrintable(proxy.errorString));
            return 2;
        }
        UseProxy(proxy.proxy, proxyBypass);
    }
    if (lean)
        UseLeanEngine();
    ConfigureWebEngineEnvironment();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("ordela"));

    SharedBrowserProfile profile(profileFolder.isEmpty() ? SharedBrowserProfile::DefaultStorageFolder()
                                                         : profileFolder);
    BrowserHost host(profile.profile(), STDIN_FILENO, messages, lean ? PageWeight::Lean : PageWeight::Full);
    return app.exec();
}
