// SPDX-License-Identifier: MIT
#include "service/HttpRequestHead.h"

#include <QList>

namespace ordela {
namespace {

bool IsTokenChar(char c)
{
    // [rfc9110] 5.6.2 Tokens
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool IsToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!IsTokenChar(c))
            return false;
    }
    return true;
}

// [rfc9112] 3.2: a request target has no whitespace and no control characters. Bytes above
// 0x7F pass: some clients send the query's UTF-8 unescaped, and the query parser checks it.
bool IsValidTarget(QByteArrayView target)
{
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

// [rfc9110] 5.5: no control characters in a field value except horizontal tab; a NUL or a bare
// CR in one is a message to refuse, not to repair. Checked before the blanks around the value are
// taken off: a CR, VT or FF at its end is as foreign as one in its middle.
bool IsValidFieldValue(QByteArrayView value)
{
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

// [rfc9110] 8.6: Content-Length = 1*DIGIT. No sign, no blanks inside, and few enough digits not to
// overflow; a larger body is refused by its size anyway.
std::optional<qint64> ParseContentLength(QByteArrayView value)
{
    if (value.isEmpty() || value.size() > 18)
        return std::nullopt;
    qint64 length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + (c - '0');
    }
    return length;
}

// [rfc9110] 5.5: the optional whitespace around a field value is spaces and tabs, nothing else.
QByteArrayView WithoutOws(QByteArrayView value)
{
    while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
        value = value.sliced(1);
    while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t'))
        value.chop(1);
    return value;
}

bool HasToken(QByteArrayView list, QByteArrayView token)
{
    for (QByteArrayView item : list.toByteArray().split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

RequestHeadParse Refused(RequestHeadParse parse, int status, const char* message)
{
    parse.refusal = HeadRefusal{status, QByteArray(message)};
    return parse;
}

} // namespace

qsizetype FindRequestHeadEnd(QByteArrayView input)
{
    for (qsizetype i = input.indexOf('\n'); i >= 0; i = input.indexOf('\n', i + 1)) {
        if (i + 1 < input.size() && input[i + 1] == '\n')
            return i + 2;
        if (i + 2 < input.size() && input[i + 1] == '\r' && input[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

RequestHeadParse ParseRequestHead(QByteArrayView head)
{
    RequestHeadParse parse;
    QList<QByteArray> lines = head.toByteArray().split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> parts = lines.at(0).split(' ');
    if (parts.size() != 3 || !IsToken(parts.at(0)) || parts.at(1).isEmpty())
        return Refused(parse, 400, "bad request line");
    parse.request.method = parts.at(0);
    parse.request.target = parts.at(1);
    const QByteArray& version = parts.at(2);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        if (version.startsWith("HTTP/") && version.size() == 8)
            return Refused(parse, 505, "http version not supported");
        return Refused(parse, 400, "bad request line");
    }
    if (!parse.request.target.startsWith('/') || !IsValidTarget(parse.request.target))
        return Refused(parse, 400, "bad request target");

    bool haveAuthorization = false;
    QByteArray connection;
    bool haveLength = false;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no blank before the colon ([rfc9112] 5.1, 5.2).
        if (colon <= 0 || !IsToken(QByteArrayView(line).first(colon)))
            return Refused(parse, 400, "bad header field");
        const QByteArrayView name = QByteArrayView(line).first(colon);
        const QByteArrayView rawValue = QByteArrayView(line).sliced(colon + 1);
        if (!IsValidFieldValue(rawValue))
            return Refused(parse, 400, "bad header field");
        const QByteArrayView value = WithoutOws(rawValue);
        if (name.compare("authorization", Qt::CaseInsensitive) == 0) {
            // Two sets of credentials: which one a proxy in front checked is anyone's guess.
            if (haveAuthorization)
                return Refused(parse, 400, "bad header field");
            parse.request.authorization = value.toByteArray();
            haveAuthorization = true;
        } else if (name.compare("connection", Qt::CaseInsensitive) == 0) {
            connection += ',' + value.toByteArray();
        } else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            const std::optional<qint64> length = ParseContentLength(value);
            if (!length || (haveLength && *length != parse.contentLength))
                return Refused(parse, 400, "bad header field");
            parse.contentLength = *length;
            haveLength = true;
        } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            chunked = true;
        }
    }
    if (chunked)
        return Refused(parse, 501, "transfer codings are not supported");
    parse.keepAlive = version == "HTTP/1.0" ? HasToken(connection, "keep-alive") : !HasToken(connection, "close");
    return parse;
}

} // namespace ordela
