// SPDX-License-Identifier: MIT
#include "browser/webengine/WebEnginePage.h"

#include "browser/BrowserLog.h"

#include <QAuthenticator>

namespace ordela {

namespace {

struct ProxyLogin
{
    QString user;
    QString password;
};

ProxyLogin& CurrentProxyLogin()
{
    static ProxyLogin login;
    return login;
}

} // namespace

void WebEnginePage::SetProxyLogin(const QString& user, const QString& password)
{
    CurrentProxyLogin() = ProxyLogin{user, password};
}

WebEnginePage::WebEnginePage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    // Credentials in a URL are used by the engine itself (and remembered for the origin); it asks here
    // only when those were missing or refused. Nobody is there to answer, so the request is turned
    // down and the server's refusal page is shown. An untouched authenticator would not do that: the
    // engine would send empty credentials, again and again.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
    // The proxy's question is answered with the deployment's credentials, once per load: asked again,
    // the proxy has refused them, and answering again would only repeat the refusal.
    connect(this, &QWebEnginePage::loadStarted, this, [this] { m_proxyAsked = 0; });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl&, QAuthenticator* authenticator, const QString&) {
                const ProxyLogin& login = CurrentProxyLogin();
                if (login.user.isEmpty() || ++m_proxyAsked > 1) {
                    qCDebug(lcBrowser) << "the proxy asks for a login:"
                                       << (login.user.isEmpty() ? "none is set" : "it refused the one given");
                    *authenticator = QAuthenticator();
                    return;
                }
                qCDebug(lcBrowser).noquote() << "the proxy asks for a login: answered as" << login.user;
                authenticator->setUser(login.user);
                authenticator->setPassword(login.password);
            });
}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType)
{
    return nullptr;
}

void WebEnginePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}

} // namespace ordela
