// SPDX-License-Identifier: MIT
#include "browser/webengine/BrowserHost.h"

#include "browser/BrowserLog.h"
#include "browser/webengine/WebEnginePage.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <cerrno>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ordela {

namespace {

// One read takes at most this many bytes; a larger message comes over several notifications, and
// LinkReader joins the pieces.
constexpr qsizetype kReadChunk = 256 * 1024;

} // namespace

// Name, domain and path, joined with tabs, name a cookie on both sides: a cookie sid for domain d
// and path / gives sid, tab, d, tab, /, and its removal gives the same key.
QString CookieKey(const QNetworkCookie& cookie)
{
    return QString::fromUtf8(cookie.name()) + u'\t' + cookie.domain() + u'\t' + cookie.path();
}

// Turns the engine's events into link messages; each reply carries the caller's request number,
// looked up from the engine's own.
BrowserHost::BrowserHost(QWebEngineProfile* profile, int inputFd, int outputFd, PageWeight weight)
    : m_profile(profile)
    , m_browser(profile, weight)
    , m_input(inputFd, QSocketNotifier::Read)
    , m_outputFd(outputFd)
{
    connect(&m_input, &QSocketNotifier::activated, this, &BrowserHost::readInput);
    connect(&m_browser, &Browser::navigationCompleted, this, [this](const NavigationResult& result) {
        const auto caller = m_navigations.constFind(result.request);
        // A completion whose engine number is no longer in m_navigations is not sent; see the
        // trimming in handle().
        if (caller == m_navigations.cend())
            return;
        QJsonObject fields = NavigationResultToJson(result);
        fields.insert(LinkField::Request, double(*caller));
        write(EncodeLinkMessage(LinkType::Navigated, fields));
    });
    connect(&m_browser, &Browser::scriptFinished, this, [this](BrowserRequest request, const QString& json) {
        // take() removes the entry, so each script is answered once; a number not found gives 0,
        // as after a renderer ended, and nothing is sent.
        const BrowserRequest caller = m_scripts.take(request);
        if (caller)
            write(EncodeLinkMessage(LinkType::Scripted, {{LinkField::Request, double(caller)}}, json.toUtf8()));
    });
    connect(&m_browser, &Browser::rendererTerminated, this, [this](bool crashed) {
        m_scripts.clear(); // they never answer
        // HostedBrowser clears its own open scripts on this message, so both sides forget them
        // together.
        write(EncodeLinkMessage(LinkType::Renderer, {{LinkField::Crashed, crashed}}));
    });
    QWebEngineCookieStore* cookies = profile->cookieStore();
    connect(cookies, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
        // Each added cookie goes out in its full raw form, so the caller can hand them all to the
        // next process.
        write(EncodeLinkMessage(LinkType::Cookie, {{LinkField::CookieKey, CookieKey(cookie)}},
                                cookie.toRawForm(QNetworkCookie::Full)));
    });
    connect(cookies, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
        write(EncodeLinkMessage(LinkType::CookieRemoved, {{LinkField::CookieKey, CookieKey(cookie)}}));
    });
    // First of all, so that the caller knows whom it speaks with before it waits for anything else.
    write(EncodeLinkMessage(LinkType::Hello, {{LinkField::Version, kLinkVersion}}));
}

BrowserHost::~BrowserHost() = default;

void BrowserHost::readInput()
{
    QByteArray bytes(kReadChunk, Qt::Uninitialized);
    const ssize_t got = ::read(int(m_input.socket()), bytes.data(), size_t(bytes.size()));
    // Interrupted, or nothing to read yet: the notifier fires again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Zero bytes is the end of input, as when the caller closes its side after Quit or has ended.
    if (got <= 0) {
        end(); // the caller is gone
        return;
    }
    bytes.truncate(got);
    const QList<LinkMessage> messages = m_reader.feed(bytes);
    for (const LinkMessage& message : messages)
        handle(message);
    // The messages before the broken one are handled first; then the link fails.
    if (!m_reader.error().isEmpty())
        fail(m_reader.error());
}

void BrowserHost::handle(const LinkMessage& message)
{
    // end() only asks the event loop to return, so later messages of the same batch still come
    // here and are dropped.
    if (m_ended)
        return;
    if (!m_heardHello && message.type != LinkType::Hello) {
        fail(u"the caller did not begin with hello"_s);
        return;
    }
    switch (message.type) {
    case LinkType::Hello: {
        // A missing field reads as 0, which never equals kLinkVersion, so it fails too.
        const int version = message.header.value(LinkField::Version).toInt();
        if (version != kLinkVersion) {
            fail(u"the caller speaks version %1 of the link, this program %2"_s.arg(version).arg(kLinkVersion));
            return;
        }
        m_heardHello = true;
        break;
    }
    case LinkType::Navigate: {
        const BrowserRequest caller = message.request();
        const QUrl url = QUrl::fromEncoded(message.text(LinkField::Url).toUtf8());
        // The engine numbers its requests itself; m_navigations maps them back to the caller's.
        const BrowserRequest request = m_browser.navigate(url);
        if (!request) {
            // The caller checked the address; should the engine refuse it all the same, the caller
            // still hears of the navigation, as failed.
            NavigationResult result;
            result.url = url;
            result.outcome = LoadOutcome::Failed;
            result.errorDomain = LoadErrorDomain::Internal;
            QJsonObject fields = NavigationResultToJson(result);
            fields.insert(LinkField::Request, double(caller));
            write(EncodeLinkMessage(LinkType::Navigated, fields));
            return;
        }
        m_navigations.insert(request, caller);
        m_recentNavigations.append(request);
        // Only the two latest engine numbers stay mapped: after navigations 5, 6 and 7, the entry
        // for 5 is removed and its completion is no longer reported.
        while (m_recentNavigations.size() > 2)
            m_navigations.remove(m_recentNavigations.takeFirst());
        break;
    }
    case LinkType::Script: {
        const BrowserRequest caller = message.request();
        const BrowserRequest request = m_browser.executeScript(QString::fromUtf8(message.payload));
        // An engine refusal (0) is answered at once with an empty payload, so the caller's open
        // script still closes.
        if (request)
            m_scripts.insert(request, caller);
        else
            write(EncodeLinkMessage(LinkType::Scripted, {{LinkField::Request, double(caller)}}));
        break;
    }
    case LinkType::Stop:
        m_browser.stop();
        break;
    case LinkType::Cookie: {
        // parseCookies() may give several cookies from one payload, or none from one it cannot
        // read.
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(message.payload);
        for (const QNetworkCookie& cookie : cookies)
            m_profile->cookieStore()->setCookie(cookie);
        break;
    }
    case LinkType::ProxyLogin:
        WebEnginePage::SetProxyLogin(message.text(LinkField::ProxyUser), message.text(LinkField::ProxyPassword));
        break;
    case LinkType::Ping:
        // Answered straight from the event loop, so a reply shows the process still runs its loop.
        write(EncodeLinkMessage(LinkType::Pong));
        break;
    case LinkType::Quit:
        end();
        break;
    case LinkType::CookieRemoved:
    case LinkType::Pong:
    case LinkType::Navigated:
    case LinkType::Scripted:
    case LinkType::Renderer:
        fail(u"the caller sent %1, which only this program sends"_s.arg(LinkTypeName(message.type)));
        break;
    }
}

void BrowserHost::fail(const QString& why)
{
    qCCritical(lcBrowser, "ordela-browser: %s", qPrintable(why));
    // HostedBrowser sees this as exit code 1 in its finished handler.
    end(1);
}

void BrowserHost::write(const QByteArray& bytes)
{
    if (m_ended)
        return;
    qsizetype at = 0;
    // write() may take only part of the bytes; the loop goes on from where it stopped and retries
    // an interrupted call.
    while (at < bytes.size()) {
        const ssize_t put = ::write(m_outputFd, bytes.constData() + at, size_t(bytes.size() - at));
        if (put < 0 && errno == EINTR)
            continue;
        // Zero, or an error other than an interrupt, means the output cannot be written, and the
        // program ends.
        if (put <= 0) {
            end(); // the caller is gone
            return;
        }
        at += put;
    }
}

void BrowserHost::end(int exitCode)
{
    // Reached from reads, writes, Quit and fail(); only the first call counts, so its exit code is
    // the one kept.
    if (m_ended)
        return;
    m_ended = true;
    // Stops further reads; the event loop ends only once the current handler returns.
    m_input.setEnabled(false);
    QCoreApplication::exit(exitCode);
}

} // namespace ordela
