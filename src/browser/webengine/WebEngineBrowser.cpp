// SPDX-License-Identifier: MIT
#include "browser/webengine/WebEngineBrowser.h"

#include "browser/BrowserLink.h"
#include "browser/BrowserLog.h"
#include "browser/webengine/WebEngineEnvironment.h"
#include "browser/webengine/WebEnginePage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

namespace ordela {

namespace {

// Turns away what a lean page would fetch only to show it: the analysis reads the document's text,
// which its scripts, stylesheets and data requests build, never a picture, a font or a sound.
class LeanRequestFilter final : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        switch (info.resourceType()) {
        case QWebEngineUrlRequestInfo::ResourceTypeImage:
        case QWebEngineUrlRequestInfo::ResourceTypeFontResource:
        case QWebEngineUrlRequestInfo::ResourceTypeMedia:
        case QWebEngineUrlRequestInfo::ResourceTypeObject:
        case QWebEngineUrlRequestInfo::ResourceTypePluginResource:
        case QWebEngineUrlRequestInfo::ResourceTypePrefetch:
        case QWebEngineUrlRequestInfo::ResourceTypePing: // also navigator.sendBeacon()
        case QWebEngineUrlRequestInfo::ResourceTypeFavicon:
            info.block(true);
            break;
        default:
            break;
        }
    }
};

QString Address(const QUrl& url)
{
    return QUrl::fromPercentEncoding(url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment).toEncoded());
}

} // namespace

WebEngineBrowser::WebEngineBrowser(QWebEngineProfile* profile, PageWeight weight, QObject* parent)
    : Browser(parent)
    , m_profile(profile)
    , m_weight(weight)
{
    makePage();
}

WebEngineBrowser::~WebEngineBrowser() = default;

void WebEngineBrowser::makePage()
{
    m_page = new WebEnginePage(m_profile, this);
    // A failed load is never read (the run holds and asks again), so the engine's error page would
    // only cost a second load. Only the hidden browser; the access check window keeps its error pages.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    if (m_weight == PageWeight::Lean) {
        // On the page, not on the profile: the access check window shares the profile and shows the
        // site whole. The filter is the page's child, so it lives as long as the page asks it.
        m_page->setUrlRequestInterceptor(new LeanRequestFilter(m_page));
        QWebEngineSettings* settings = m_page->settings();
        for (const auto attribute :
             {QWebEngineSettings::AutoLoadImages, QWebEngineSettings::AutoLoadIconsForPage,
              QWebEngineSettings::TouchIconsEnabled, QWebEngineSettings::WebGLEnabled,
              QWebEngineSettings::Accelerated2dCanvasEnabled, QWebEngineSettings::ScrollAnimatorEnabled,
              QWebEngineSettings::HyperlinkAuditingEnabled, QWebEngineSettings::DnsPrefetchEnabled,
              QWebEngineSettings::PluginsEnabled, QWebEngineSettings::PdfViewerEnabled})
            settings->setAttribute(attribute, false);
        settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    }
    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebEngineBrowser::handleLoadingChanged);
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                qCDebug(lcBrowser) << "the page's renderer ended:" << status << exitCode;
                if (status != QWebEnginePage::NormalTerminationStatus)
                    Q_EMIT rendererTerminated(status == QWebEnginePage::CrashedTerminationStatus);
            });
}

void WebEngineBrowser::recreate()
{
    // Nothing of the old page reaches the run any more: its loads, its renderer's end, its scripts
    // (their answers check that the page they ran in is still the current one).
    WebEnginePage* old = m_page;
    disconnect(old, nullptr, this, nullptr);
    old->triggerAction(QWebEnginePage::Stop);
    // Later: recreate() may be called from within one of the page's own signals.
    old->deleteLater();
    m_navigation = 0;
    m_pastNavigation = 0;
    m_address.clear();
    m_pastAddress.clear();
    m_awaitingStart = false;
    makePage();
}

BrowserRequest WebEngineBrowser::navigate(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return 0;
    m_pastNavigation = m_navigation;
    m_pastAddress = m_address;
    m_navigation = ++m_lastRequest;
    m_address = Address(url);
    m_awaitingStart = true;
    // Asked as a reload would ask: the engine then goes to the site for the page itself instead of
    // answering from its cache, where a permanent redirect to another site or a refused page could
    // otherwise stand in for the site on every retry. The page's own parts may still come from the cache.
    QWebEngineHttpRequest request(url);
    request.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    request.setHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    qCDebug(lcBrowser).noquote() << "the engine loads" << m_navigation << LoggedUrl(url);
    wake();
    m_page->load(request);
    // A page without a view counts as hidden, and Chromium then holds back animation frames, which
    // script-built pages need to render their content. The browser stands for a control that is part
    // of a shown window (only placed where nobody sees it), so its page is shown. The engine ignores
    // this until the page has its first contents, which load() has just made.
    if (!m_page->isVisible())
        m_page->setVisible(true);
    return m_navigation;
}

void WebEngineBrowser::handleLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        m_awaitingStart = false;
        return;
    }
    NavigationResult result;
    // A load that ends before the newest navigate() has started its own, or that ends after it at the
    // address of the navigation before, is the end of the load that navigate() cut short.
    const QString address = Address(info.url());
    const bool pastLoad = m_awaitingStart || (address == m_pastAddress && address != m_address);
    result.request = pastLoad ? m_pastNavigation : m_navigation;
    result.url = info.url();
    result.errorPage = info.isErrorPage();
    result.errorCode = info.errorCode();
    switch (info.errorDomain()) {
    case QWebEngineLoadingInfo::NoErrorDomain:
        result.errorDomain = LoadErrorDomain::None;
        break;
    case QWebEngineLoadingInfo::InternalErrorDomain:
        result.errorDomain = LoadErrorDomain::Internal;
        break;
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
        result.errorDomain = LoadErrorDomain::Connection;
        break;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
        result.errorDomain = LoadErrorDomain::Certificate;
        break;
    case QWebEngineLoadingInfo::HttpErrorDomain:
        result.errorDomain = LoadErrorDomain::Http;
        break;
    case QWebEngineLoadingInfo::FtpErrorDomain:
        result.errorDomain = LoadErrorDomain::Ftp;
        break;
    case QWebEngineLoadingInfo::DnsErrorDomain:
        result.errorDomain = LoadErrorDomain::Dns;
        break;
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
        result.errorDomain = LoadErrorDomain::HttpStatus;
        break;
    }
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        result.outcome = LoadOutcome::Succeeded;
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        result.outcome = LoadOutcome::Stopped;
        break;
    default:
        result.outcome = LoadOutcome::Failed;
        break;
    }
    result.proxy = ProxyInUse();
    qCDebug(lcBrowser).noquote() << "the engine's load" << result.request << NavigationOutcomeText(result) << "at"
                                 << LoggedUrl(result.url);
    Q_EMIT navigationCompleted(result);
}

BrowserRequest WebEngineBrowser::executeScript(const QString& script)
{
    const BrowserRequest request = ++m_lastRequest;
    wake();
    // The page may answer after this browser is gone (the engine calls back while the page is torn down).
    QPointer<WebEngineBrowser> self(this);
    const QPointer<WebEnginePage> page(m_page);
    m_page->runJavaScript(script, [self, page, request](const QVariant& result) {
        if (!self || !page || page != self->m_page)
            return;
        // The run reads a page once and then only asks for the next one: until then a lean page's
        // timers, animation frames and loads are work nobody reads.
        if (self->m_weight == PageWeight::Lean)
            self->rest();
        Q_EMIT self->scriptFinished(request, ScriptResultToJson(result));
    });
    return request;
}

void WebEngineBrowser::rest()
{
    // The engine freezes only a page that is not shown.
    m_page->setVisible(false);
    m_page->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
}

void WebEngineBrowser::wake()
{
    if (m_page->lifecycleState() == QWebEnginePage::LifecycleState::Active)
        return;
    m_page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    m_page->setVisible(true);
}

QString WebEngineBrowser::proxyInUse() const
{
    return ProxyInUse();
}

void WebEngineBrowser::stop()
{
    m_page->triggerAction(QWebEnginePage::Stop);
}

WebEnginePage* WebEngineBrowser::page() const
{
    return m_page;
}

QString ScriptResultToJson(const QVariant& value)
{
    // QJsonDocument writes only arrays and objects, so the value goes in a one-element array whose
    // brackets are then cut off. An invalid QVariant (undefined, null, nothing) becomes null.
    const QJsonValue json = value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue(QJsonValue::Null);
    const QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

} // namespace ordela
