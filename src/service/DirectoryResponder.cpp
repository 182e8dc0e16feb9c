// SPDX-License-Identifier: MIT
#include "service/DirectoryResponder.h"

#include "analysis/AccessCode.h"
#include "service/DirectoryStore.h"
#include "service/SearchRequest.h"

namespace ordela {

QByteArray PlainAnswerText(const QString& text)
{
    QString safe = text;
    safe.replace(u',', u';');
    return safe.toUtf8();
}

QByteArray HttpReply::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Status";
    }
}

DirectoryResponder::DirectoryResponder(ServiceCredentials credentials, DirectoryStore& store,
                                       std::function<QDate()> today)
    : m_credentials(std::move(credentials))
    , m_store(store)
    , m_today(std::move(today))
{}

QByteArray DirectoryResponder::accessCodeFor(const QDate& date)
{
    if (date != m_codeDate) {
        m_code = ComputeDailyAccessCode(m_credentials.salt, date).toLatin1();
        m_codeDate = date;
    }
    return m_code;
}

HttpReply DirectoryResponder::answer(const HttpRequestHead& request)
{
    HttpReply reply;
    const qsizetype question = request.target.indexOf('?');
    const QByteArrayView path
        = question < 0 ? QByteArrayView(request.target) : QByteArrayView(request.target).first(question);
    const QByteArrayView rawQuery
        = question < 0 ? QByteArrayView() : QByteArrayView(request.target).sliced(question + 1);

    if (path != kSearchPath) {
        reply.status = 404;
        reply.body = "not found";
        return reply;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        reply.status = 405;
        reply.body = "method not allowed";
        reply.allowHeader = true;
        return reply;
    }
    // The program's first request of a run carries the credentials in its URL; the browser sends
    // them only after this challenge and keeps them for the later plain requests. The challenge's
    // body stays empty: the program takes an empty answer as a sign to send the credentials again.
    if (!CheckBasicAuthorization(request.authorization, m_credentials.user, m_credentials.password)) {
        reply.status = 401;
        reply.challenge = true;
        return reply;
    }
    const SearchQueryParse parse = ParseSearchQuery(rawQuery);
    if (!parse.query) {
        reply.status = 400;
        reply.body = PlainAnswerText(u"bad request: " + parse.errorString);
        return reply;
    }
    const SearchQuery& query = *parse.query;
    if (query.mode != u"t") {
        reply.status = 400;
        reply.body = "bad request: the key \"m\" must be \"t\"";
        return reply;
    }
    if (!ConstantTimeEquals(query.accessCode.toUtf8(), accessCodeFor(m_today()))) {
        reply.body = "error";
        return reply;
    }
    // An address too short for a head, or a name that was only a legal-entity word: the program
    // asks all the same, and nothing can match.
    if (query.companyKey.isEmpty() || query.addressHead.isEmpty()) {
        reply.body = "nodata";
        return reply;
    }
    const DirectoryLookup lookup = m_store.lookup(query.companyKey, query.addressHead);
    if (lookup.failed) {
        reply.status = 503;
        reply.body = "unavailable";
        return reply;
    }
    if (!lookup.hit) {
        reply.body = "nodata";
        return reply;
    }
    reply.body = lookup.hit->phone.toUtf8() + ',' + lookup.hit->sourceUrl.toUtf8();
    return reply;
}

} // namespace ordela
