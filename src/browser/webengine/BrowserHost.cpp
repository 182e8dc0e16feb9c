// SPDX-License-Identifier: MIT
#include "browser/webengine/BrowserHost.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <cerrno>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ordela {

namespace {

constexpr qsizetype kReadChunk = 256 * 1024;

} // namespace

QString CookieKey(const QNetworkCookie& cookie)
{
    return QString::fromUtf8(cookie.name()) + u'\t' + cookie.domain() + u'\t' + cookie.path();
}

BrowserHost::BrowserHost(QWebEngineProfile* profile, int inputFd, int outputFd)
    : m_profile(profile)
    , m_browser(profile)
    , m_input(inputFd, QSocketNotifier::Read)
    , m_outputFd(outputFd)
{
    connect(&m_input, &QSocketNotifier::activated, this, &BrowserHost::readInput);
    connect(&m_browser, &Browser::navigationCompleted, this, [this](const NavigationResult& result) {
        const auto caller = m_navigations.constFind(result.request);
        if (caller == m_navigations.cend())
            return;
        QJsonObject header = NavigationResultToJson(result);
        header.insert(u"navigated"_s, double(*caller));
        write(EncodeLinkMessage(header));
    });
    connect(&m_browser, &Browser::scriptFinished, this, [this](BrowserRequest request, const QString& json) {
        const BrowserRequest caller = m_scripts.take(request);
        if (caller)
            write(EncodeLinkMessage({{u"scripted"_s, double(caller)}}, json.toUtf8()));
    });
    connect(&m_browser, &Browser::rendererTerminated, this, [this](bool crashed) {
        m_scripts.clear(); // they never answer
        write(EncodeLinkMessage({{u"renderer"_s, crashed ? u"crashed"_s : u"killed"_s}}));
    });
    QWebEngineCookieStore* cookies = profile->cookieStore();
    connect(cookies, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
        write(EncodeLinkMessage({{u"cookie"_s, CookieKey(cookie)}}, cookie.toRawForm(QNetworkCookie::Full)));
    });
    connect(cookies, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
        write(EncodeLinkMessage({{u"cookieRemoved"_s, CookieKey(cookie)}}));
    });
}

BrowserHost::~BrowserHost() = default;

void BrowserHost::readInput()
{
    QByteArray bytes(kReadChunk, Qt::Uninitialized);
    const ssize_t got = ::read(int(m_input.socket()), bytes.data(), size_t(bytes.size()));
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        end(); // the caller is gone
        return;
    }
    bytes.truncate(got);
    const QList<LinkMessage> messages = m_reader.feed(bytes);
    for (const LinkMessage& message : messages)
        handle(message);
    if (!m_reader.error().isEmpty()) {
        qCritical("ordela-browser: %s", qPrintable(m_reader.error()));
        end();
    }
}

void BrowserHost::handle(const LinkMessage& message)
{
    if (m_ended)
        return;
    const QJsonObject& header = message.header;
    if (header.contains(u"navigate")) {
        const BrowserRequest caller = BrowserRequest(header.value(u"navigate").toDouble());
        const QUrl url = QUrl::fromEncoded(header.value(u"url").toString().toUtf8());
        const BrowserRequest request = m_browser.navigate(url);
        if (!request) {
            // The caller checked the address; should the engine refuse it all the same, the caller
            // still hears of the navigation, as failed.
            NavigationResult result;
            result.url = url;
            result.outcome = LoadOutcome::Failed;
            result.errorDomain = LoadErrorDomain::Internal;
            QJsonObject reply = NavigationResultToJson(result);
            reply.insert(u"navigated"_s, double(caller));
            write(EncodeLinkMessage(reply));
            return;
        }
        m_navigations.insert(request, caller);
        m_recentNavigations.append(request);
        while (m_recentNavigations.size() > 2)
            m_navigations.remove(m_recentNavigations.takeFirst());
    } else if (header.contains(u"script")) {
        const BrowserRequest caller = BrowserRequest(header.value(u"script").toDouble());
        const BrowserRequest request = m_browser.executeScript(QString::fromUtf8(message.payload));
        if (request)
            m_scripts.insert(request, caller);
        else
            write(EncodeLinkMessage({{u"scripted"_s, double(caller)}}));
    } else if (header.contains(u"stop")) {
        m_browser.stop();
    } else if (header.contains(u"cookie")) {
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(message.payload);
        for (const QNetworkCookie& cookie : cookies)
            m_profile->cookieStore()->setCookie(cookie);
    } else if (header.contains(u"quit")) {
        end();
    }
}

void BrowserHost::write(const QByteArray& bytes)
{
    if (m_ended)
        return;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::write(m_outputFd, bytes.constData() + at, size_t(bytes.size() - at));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            end(); // the caller is gone
            return;
        }
        at += put;
    }
}

void BrowserHost::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_input.setEnabled(false);
    QCoreApplication::quit();
}

} // namespace ordela
