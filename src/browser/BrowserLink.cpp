// SPDX-License-Identifier: MIT
#include "browser/BrowserLink.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <array>
#include <cmath>
#include <utility>

namespace ordela {

namespace {

const QString kTypeKey = QStringLiteral("type");
const QString kPayloadKey = QStringLiteral("payload");

// Each LinkType's wire name. LinkTypeName uses it to encode and LinkReader::feed uses it to
// decode, so a type left out here can be neither sent by name nor recognised.
constexpr std::array<std::pair<LinkType, const char*>, 13> kTypes{{
    {LinkType::Hello, "hello"},
    {LinkType::Navigate, "navigate"},
    {LinkType::Script, "script"},
    {LinkType::Stop, "stop"},
    {LinkType::Cookie, "cookie"},
    {LinkType::CookieRemoved, "cookieRemoved"},
    {LinkType::Ping, "ping"},
    {LinkType::Pong, "pong"},
    {LinkType::Quit, "quit"},
    {LinkType::Navigated, "navigated"},
    {LinkType::Scripted, "scripted"},
    {LinkType::Renderer, "renderer"},
    {LinkType::ProxyLogin, "proxyLogin"},
}};

constexpr std::array<std::pair<LoadOutcome, const char*>, 3> kOutcomes{{
    {LoadOutcome::Succeeded, "succeeded"},
    {LoadOutcome::Failed, "failed"},
    {LoadOutcome::Stopped, "stopped"},
}};

constexpr std::array<std::pair<LoadErrorDomain, const char*>, 8> kDomains{{
    {LoadErrorDomain::None, "none"},
    {LoadErrorDomain::Internal, "internal"},
    {LoadErrorDomain::Connection, "connection"},
    {LoadErrorDomain::Certificate, "certificate"},
    {LoadErrorDomain::Http, "http"},
    {LoadErrorDomain::Ftp, "ftp"},
    {LoadErrorDomain::Dns, "dns"},
    {LoadErrorDomain::HttpStatus, "http-status"},
}};

// Linear search of a name table; a value not in the table gives an empty string.
template <typename E, size_t N> QString NameOf(const std::array<std::pair<E, const char*>, N>& names, E value)
{
    for (const auto& [v, name] : names)
        if (v == value)
            return QString::fromLatin1(name);
    return {};
}

// A name not in the table, including the empty string a missing field reads as, gives `otherwise`.
template <typename E, size_t N>
E ValueOf(const std::array<std::pair<E, const char*>, N>& names, const QString& name, E otherwise)
{
    for (const auto& [v, n] : names)
        if (name == QLatin1String(n))
            return v;
    return otherwise;
}

} // namespace

// A type absent from kTypes gives an empty name, and LinkReader::feed rejects a header with that
// name as of no known type.
QLatin1String LinkTypeName(LinkType type)
{
    for (const auto& [t, name] : kTypes)
        if (t == type)
            return QLatin1String(name);
    return {};
}

BrowserRequest LinkMessage::request() const
{
    // Numbers cross as JSON numbers, exact up to 2^53: more navigations than a run ever makes.
    const double value = header.value(LinkField::Request).toDouble();
    // A missing or non-numeric field reads as 0. A NaN, a negative number or anything from 2^53 up
    // also gives 0, e.g. -1 → 0.
    return value >= 0 && value < 9007199254740992.0 ? BrowserRequest(value) : 0;
}

QString LinkMessage::text(QLatin1String field) const
{
    return header.value(field).toString();
}

// Framing: one compact JSON line (compact output has no newline inside), a '\n', then the raw
// payload. The header's "payload" count tells the reader where the next header starts, e.g. a
// 5-byte payload sends {"payload":5,"type":"script"}, '\n', then the 5 bytes.
QByteArray EncodeLinkMessage(LinkType type, QJsonObject fields, const QByteArray& payload)
{
    fields.insert(kTypeKey, LinkTypeName(type));
    // Without a payload the field is left out, so the reader delivers the message as soon as its
    // line ends.
    if (!payload.isEmpty())
        fields.insert(kPayloadKey, double(payload.size()));
    QByteArray bytes = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    bytes += '\n';
    bytes += payload;
    return bytes;
}

// Bytes may arrive in any pieces. m_buffer keeps what is not yet consumed across calls, and `at`
// marks how far this call has consumed. A header waiting for its payload sits in m_pending. After
// the first error every call returns nothing.
QList<LinkMessage> LinkReader::feed(const QByteArray& bytes)
{
    QList<LinkMessage> messages;
    if (!m_error.isEmpty())
        return messages;
    m_buffer += bytes;
    qsizetype at = 0;
    while (m_error.isEmpty()) {
        // A header is waiting for its payload; it is not delivered until all m_payloadBytes have
        // arrived.
        if (m_pending) {
            if (m_buffer.size() - at < m_payloadBytes)
                break;
            m_pending->payload = m_buffer.mid(at, m_payloadBytes);
            messages.append(*std::exchange(m_pending, std::nullopt));
            at += m_payloadBytes;
            continue;
        }
        // Only the first kMaxLinkHeaderBytes are searched: the limit holds however the bytes came.
        const qsizetype searched = std::min(m_buffer.size() - at, kMaxLinkHeaderBytes + 1);
        const qsizetype end = QByteArrayView(m_buffer).sliced(at, searched).indexOf('\n');
        if (end < 0) {
            // Fewer than kMaxLinkHeaderBytes + 1 bytes without a newline may still be a line in
            // progress, so the loop waits for more.
            if (searched > kMaxLinkHeaderBytes)
                m_error = QStringLiteral("a message line longer than %1 bytes").arg(kMaxLinkHeaderBytes);
            break;
        }
        const QJsonDocument document = QJsonDocument::fromJson(m_buffer.mid(at, end));
        at += end + 1;
        if (!document.isObject()) {
            m_error = QStringLiteral("a message that is not a JSON object");
            break;
        }
        LinkMessage message;
        message.header = document.object();
        const QString name = message.header.value(kTypeKey).toString();
        bool known = false;
        // Names in kTypes are distinct, so at most one matches even without a break.
        for (const auto& [type, typeName] : kTypes) {
            if (name == QLatin1String(typeName)) {
                message.type = type;
                known = true;
            }
        }
        if (!known) {
            const QString shown
                = QString::fromUtf8(QJsonDocument(message.header).toJson(QJsonDocument::Compact)).left(80);
            m_error = QStringLiteral("a message of no known type: %1").arg(shown);
            break;
        }
        const QJsonValue payload = message.header.value(kPayloadKey);
        if (payload.isUndefined()) {
            messages.append(message);
            continue;
        }
        // Checked as a double first: a cast of a double beyond qint64's range is undefined.
        const double size = payload.toDouble(-1);
        if (!(size >= 0) || size != std::floor(size)) {
            m_error = QStringLiteral("a payload size that is not a count of bytes");
            break;
        }
        if (size > double(kMaxLinkPayloadBytes)) {
            m_error = QStringLiteral("a payload of %1 bytes, more than the %2 MiB a message may carry")
                          .arg(size, 0, 'g', 15)
                          .arg(kMaxLinkPayloadBytes / (1024 * 1024));
            break;
        }
        // At this point the size is a whole number no larger than kMaxLinkPayloadBytes, so the
        // conversion to qint64 is defined.
        m_payloadBytes = qint64(size);
        m_pending = std::move(message);
    }
    // Consumed bytes are removed once, after the loop, rather than after each message.
    m_buffer.remove(0, at);
    // After an error the rest of the stream cannot be framed, so buffered bytes and any waiting
    // header are dropped.
    if (!m_error.isEmpty()) {
        m_buffer.clear();
        m_pending.reset();
    }
    return messages;
}

QJsonObject NavigationResultToJson(const NavigationResult& result)
{
    return QJsonObject{
        {QStringLiteral("url"), QString::fromUtf8(result.url.toEncoded())},
        {QStringLiteral("outcome"), NameOf(kOutcomes, result.outcome)},
        {QStringLiteral("domain"), NameOf(kDomains, result.errorDomain)},
        {QStringLiteral("code"), result.errorCode},
        {QStringLiteral("errorPage"), result.errorPage},
    };
}

NavigationResult NavigationResultFromJson(const QJsonObject& json, BrowserRequest request)
{
    NavigationResult result;
    result.request = request;
    result.url = QUrl::fromEncoded(json.value(QStringLiteral("url")).toString().toUtf8());
    // An outcome this side does not know is not taken for a page that can be read.
    result.outcome = ValueOf(kOutcomes, json.value(QStringLiteral("outcome")).toString(), LoadOutcome::Failed);
    // An unknown or missing domain becomes Internal, and a missing code reads as 0.
    result.errorDomain = ValueOf(kDomains, json.value(QStringLiteral("domain")).toString(), LoadErrorDomain::Internal);
    result.errorCode = json.value(QStringLiteral("code")).toInt();
    result.errorPage = json.value(QStringLiteral("errorPage")).toBool();
    return result;
}

QString NavigationOutcomeText(const NavigationResult& result)
{
    // E.g. Failed with Dns and code 3 gives "failed: dns 3"; Succeeded with domain None gives
    // "succeeded".
    QString text = NameOf(kOutcomes, result.outcome);
    if (result.errorDomain != LoadErrorDomain::None)
        text += QStringLiteral(": ") + NameOf(kDomains, result.errorDomain) + u' ' + QString::number(result.errorCode);
    return text;
}

} // namespace ordela
