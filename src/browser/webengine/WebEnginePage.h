// SPDX-License-Identifier: MIT
// The page behind both browsers: it never opens another window, never waits for a login prompt and
// keeps the page's console quiet.
#pragma once

#include <QWebEnginePage>

namespace ordela {

class WebEnginePage final : public QWebEnginePage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebEnginePage)
public:
    explicit WebEnginePage(QWebEngineProfile* profile, QObject* parent = nullptr);

    /// The user name and password for the proxy of this process (see UseProxy), for every page.
    /// The proxy is asked once per load; when it refuses them, the load is not asked again and ends
    /// with the proxy's refusal.
    static void SetProxyLogin(const QString& user, const QString& password);

protected:
    // Pop-ups and target=_blank links are refused: the page stays where it is.
    QWebEnginePage* createWindow(WebWindowType type) override;
    // A site's console chatter is not this program's log.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    int m_proxyAsked = 0; // times the proxy asked for credentials during the current load
};

} // namespace ordela
