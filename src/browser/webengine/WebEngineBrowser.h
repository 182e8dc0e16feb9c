// SPDX-License-Identifier: MIT
// The hidden browser on Qt WebEngine: a page without a view.
#pragma once

#include "run/Browser.h"

#include <QVariant>

class QWebEngineLoadingInfo;
class QWebEngineProfile;

namespace ordela {

class WebEnginePage;

class WebEngineBrowser final : public Browser
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebEngineBrowser)
public:
    // profile: SharedBrowserProfile::profile(); it must outlive this browser.
    explicit WebEngineBrowser(QWebEngineProfile* profile, QObject* parent = nullptr);
    ~WebEngineBrowser() override;

    BrowserRequest navigate(const QUrl& url) override;
    BrowserRequest executeScript(const QString& script) override;
    void stop() override;
    /// A new page on the same profile; the old one is disconnected and deleted.
    void recreate() override;
    QString proxyInUse() const override;

    /// The current page: recreate() replaces it.
    WebEnginePage* page() const;

private:
    void makePage();
    void handleLoadingChanged(const QWebEngineLoadingInfo& info);

    QWebEngineProfile* m_profile = nullptr;
    WebEnginePage* m_page = nullptr;
    BrowserRequest m_lastRequest = 0;
    BrowserRequest m_navigation = 0;     // the navigate() call the page's loads belong to
    BrowserRequest m_pastNavigation = 0; // the one before it
    QString m_address;                   // what they asked for
    QString m_pastAddress;
    bool m_awaitingStart = false;        // navigate() asked, its load has not started yet
};

// A script's value as JSON text, as an embedded Edge browser hands it over: a string becomes a quoted
// JSON string literal ("a\"b"), undefined and null become null, numbers, booleans, arrays and
// objects their JSON form.
QString ScriptResultToJson(const QVariant& value);

} // namespace ordela
