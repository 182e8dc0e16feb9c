// SPDX-License-Identifier: MIT
// The hidden browser on Qt WebEngine: a page without a view.
#pragma once

#include "run/Browser.h"

#include <QVariant>

class QWebEngineLoadingInfo;
class QWebEngineProfile;

namespace ordela {

class WebEnginePage;

/// What the hidden browser's pages fetch and draw.
enum class PageWeight {
    Full, // everything the site sends, as a visible browser would
    // Only what the analysis reads: the document, its scripts, stylesheets and data requests. No
    // images, fonts, media, prefetches, pings, beacons or favicons are asked for, nothing is drawn
    // with WebGL or an accelerated canvas, and once a script has answered the page is frozen (its
    // timers and animation frames stop) until the next navigate() or executeScript().
    Lean,
};

class WebEngineBrowser final : public Browser
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebEngineBrowser)
public:
    // profile: SharedBrowserProfile::profile(); it must outlive this browser. The profile is shared
    // with the access check window, so what makes a page lean is set on this browser's pages only.
    explicit WebEngineBrowser(QWebEngineProfile* profile, PageWeight weight = PageWeight::Full,
                              QObject* parent = nullptr);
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
    /// Lean: the page stops all work until it is needed again (wake()).
    void rest();
    void wake();

    QWebEngineProfile* m_profile = nullptr;
    PageWeight m_weight = PageWeight::Full;
    WebEnginePage* m_page = nullptr;
    BrowserRequest m_lastRequest = 0;
    BrowserRequest m_navigation = 0;     // the navigate() call the page's loads belong to
    BrowserRequest m_pastNavigation = 0; // the one before it
    QString m_address;                   // what they asked for
    QString m_pastAddress;
    bool m_awaitingStart = false; // navigate() asked, its load has not started yet
};

// A script's value as JSON text, as an embedded Edge browser hands it over: a string becomes a quoted
// JSON string literal ("a\"b"), undefined and null become null, numbers, booleans, arrays and
// objects their JSON form.
QString ScriptResultToJson(const QVariant& value);

} // namespace ordela
