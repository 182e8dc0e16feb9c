// SPDX-License-Identifier: MIT
#include "browser/webengine/WebEnginePage.h"

#include <QAuthenticator>

namespace ordela {

WebEnginePage::WebEnginePage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    // Credentials in a URL are used by the engine itself (and remembered for the origin); it asks here
    // only when those were missing or refused. Nobody is there to answer, so the request is turned
    // down and the server's refusal page is shown. An untouched authenticator would not do that: the
    // engine would send empty credentials, again and again.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [](const QUrl&, QAuthenticator* authenticator, const QString&) { *authenticator = QAuthenticator(); });
}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType)
{
    return nullptr;
}

void WebEnginePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&)
{
}

} // namespace ordela
