// SPDX-License-Identifier: MIT
// The messages between a run and a browser that lives in a process of its own (HostedBrowser and the
// ordela-browser program). A message is a JSON object on one line, {"type": NAME, ...fields}; when it
// has "payload": N, the N bytes after the line are its payload, untouched, so that a page of several
// megabytes crosses without being escaped and parsed twice. Both sides build and read messages only
// through this file: a name or a field spelt here is spelt the same on the other side.
#pragma once

#include "run/Browser.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QList>

#include <optional>

namespace ordela {

/// Both sides say it first (LinkType::Hello); a side that hears another version ends the link.
inline constexpr int kLinkVersion = 2;
/// The most a message may carry. A map page is a few megabytes; far more is a broken sender.
inline constexpr qint64 kMaxLinkPayloadBytes = 256LL * 1024 * 1024;
/// A header is a few hundred bytes; a longer line is not one.
inline constexpr qsizetype kMaxLinkHeaderBytes = 64 * 1024;

enum class LinkType {
    Hello,         // both ways, before anything else: Version
    Navigate,      // to the browser: Request, Url
    Script,        // to the browser: Request; the script as the payload
    Stop,          // to the browser: stop the load under way
    Cookie,        // both ways: CookieKey; the cookie's full form as the payload
    CookieRemoved, // from the browser: CookieKey
    Ping,          // to the browser: answered at once with Pong, so that a process that hangs shows
    Pong,          // from the browser
    Quit,          // to the browser: save the profile and end
    Navigated,     // from the browser: Request, and the NavigationResult's fields
    Scripted,      // from the browser: Request; the value as JSON text for the payload
    Renderer,      // from the browser: the page's renderer ended; Crashed
    ProxyLogin,    // to the browser: ProxyUser, ProxyPassword, for the proxy it was started with. On
                   // the link and not in the program's arguments, which every user of the machine sees
};

/// The header's fields.
namespace LinkField {
inline constexpr QLatin1String Version{"version"};
inline constexpr QLatin1String Request{"request"};
inline constexpr QLatin1String Url{"url"};
inline constexpr QLatin1String CookieKey{"cookie"};
inline constexpr QLatin1String Crashed{"crashed"};
inline constexpr QLatin1String ProxyUser{"user"};
inline constexpr QLatin1String ProxyPassword{"password"};
} // namespace LinkField

/// The name a type goes by on the link.
QLatin1String LinkTypeName(LinkType type);

struct LinkMessage
{
    LinkType type = LinkType::Hello;
    QJsonObject header; // the fields, "type" and "payload" included
    QByteArray payload;

    BrowserRequest request() const;
    QString text(QLatin1String field) const;
};

/// One message as its bytes: the header line, then the payload if there is one.
QByteArray EncodeLinkMessage(LinkType type, QJsonObject fields = {}, const QByteArray& payload = {});

/// Splits a byte stream into messages, however it arrives in pieces.
class LinkReader
{
public:
    /// Takes the next bytes and returns the messages they complete. A line that is not a JSON
    /// object, a message of a type this side does not know, a header line longer than
    /// kMaxLinkHeaderBytes or a payload size that is not a count of bytes up to kMaxLinkPayloadBytes
    /// breaks the stream: error() says so and nothing more is returned.
    QList<LinkMessage> feed(const QByteArray& bytes);
    const QString& error() const { return m_error; }

private:
    QByteArray m_buffer;
    std::optional<LinkMessage> m_pending; // header read, its payload not yet whole
    qint64 m_payloadBytes = 0;
    QString m_error;
};

// The browser's events, as the host sends them.
QJsonObject NavigationResultToJson(const NavigationResult& result);
/// The result with the given request number (the host's own numbers are not the caller's).
NavigationResult NavigationResultFromJson(const QJsonObject& json, BrowserRequest request);

/// A load's outcome in the link's words, for the log: "succeeded", "failed: http-status 429".
QString NavigationOutcomeText(const NavigationResult& result);

} // namespace ordela
