// SPDX-License-Identifier: MIT
#include "browser/BrowserLink.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <array>
#include <utility>

namespace ordela {

namespace {

// A header is a few hundred bytes; a longer line without its end is not one.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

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

template <typename E, size_t N>
QString NameOf(const std::array<std::pair<E, const char*>, N>& names, E value)
{
    for (const auto& [v, name] : names)
        if (v == value)
            return QString::fromLatin1(name);
    return {};
}

template <typename E, size_t N>
E ValueOf(const std::array<std::pair<E, const char*>, N>& names, const QString& name, E otherwise)
{
    for (const auto& [v, n] : names)
        if (name == QLatin1String(n))
            return v;
    return otherwise;
}

} // namespace

QByteArray EncodeLinkMessage(QJsonObject header, const QByteArray& payload)
{
    if (!payload.isEmpty())
        header.insert(QStringLiteral("payload"), double(payload.size()));
    QByteArray bytes = QJsonDocument(header).toJson(QJsonDocument::Compact);
    bytes += '\n';
    bytes += payload;
    return bytes;
}

QList<LinkMessage> LinkReader::feed(const QByteArray& bytes)
{
    QList<LinkMessage> messages;
    if (!m_error.isEmpty())
        return messages;
    m_buffer += bytes;
    qsizetype at = 0;
    while (true) {
        if (m_header) {
            if (m_buffer.size() - at < m_payloadBytes)
                break;
            messages.append(LinkMessage{*m_header, m_buffer.mid(at, m_payloadBytes)});
            at += m_payloadBytes;
            m_header.reset();
            continue;
        }
        const qsizetype end = m_buffer.indexOf('\n', at);
        if (end < 0) {
            if (m_buffer.size() - at > kMaxHeaderBytes)
                m_error = QStringLiteral("a message line longer than %1 bytes").arg(kMaxHeaderBytes);
            break;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(m_buffer.mid(at, end - at), &parseError);
        at = end + 1;
        if (!document.isObject()) {
            m_error = QStringLiteral("a message that is not a JSON object");
            break;
        }
        const QJsonObject header = document.object();
        const QJsonValue payload = header.value(QStringLiteral("payload"));
        if (payload.isUndefined()) {
            messages.append(LinkMessage{header, {}});
            continue;
        }
        const double size = payload.toDouble(-1);
        if (size < 0 || size != double(qint64(size)) || size > double(std::numeric_limits<qsizetype>::max() / 2)) {
            m_error = QStringLiteral("a payload size that is not a count of bytes");
            break;
        }
        m_header = header;
        m_payloadBytes = qint64(size);
    }
    m_buffer.remove(0, at);
    if (!m_error.isEmpty())
        m_buffer.clear();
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
    result.errorDomain = ValueOf(kDomains, json.value(QStringLiteral("domain")).toString(), LoadErrorDomain::Internal);
    result.errorCode = json.value(QStringLiteral("code")).toInt();
    result.errorPage = json.value(QStringLiteral("errorPage")).toBool();
    return result;
}

} // namespace ordela
