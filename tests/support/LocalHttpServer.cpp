// SPDX-License-Identifier: MIT
#include "support/LocalHttpServer.h"

#include <QHostAddress>

#include <algorithm>
#include <QTcpSocket>

#include <optional>

namespace ordela::test {

namespace {

// Bytes allowed before the blank line that ends the headers; a buffer past this without one is
// rejected as malformed.
constexpr qsizetype MaxHeaderBytes = 64 * 1024;

QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Any status not listed gets the phrase "Status", e.g. 502 goes out as "HTTP/1.1 502
        // Status".
        return "Status";
    }
}

bool HasHeader(const HttpHeaders& headers, const QByteArray& name)
{
    // Header names are compared without regard to case, as HTTP defines them.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray Serialise(const HttpResponse& response)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + ReasonPhrase(response.status) + "\r\n";
    for (const auto& [key, value] : response.headers)
        out += key + ": " + value + "\r\n";
    // Content-Length and Connection: close are always appended, so a handler's headers should not
    // carry them; the Forwarder strips both from upstream answers for this reason.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

// Parses one request out of `buffer`; nullopt while it is incomplete. Sets `malformed` when it can
// never become a request.
std::optional<HttpRequest> ParseRequest(const QByteArray& buffer, bool& malformed)
{
    // Example: "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n" has its blank line at 28, the body would
    // start at 32, and with no Content-Length the request is complete with an empty body.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Missing the end of the headers means incomplete; it becomes malformed only past
        // MaxHeaderBytes, so a slow client can still finish.
        malformed = buffer.size() > MaxHeaderBytes;
        return std::nullopt;
    }
    // Splitting on '\n' and trimming each line drops the '\r' of CRLF line ends.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        malformed = true;
        return std::nullopt;
    }
    HttpRequest request;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon or an empty name are skipped rather than rejected.
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    bool ok = true;
    const QByteArray lengthText = request.header("Content-Length");
    // A missing Content-Length means an empty body; text that is not a whole number, or a negative
    // one, makes the request malformed.
    const qsizetype length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    if (!ok || length < 0) {
        malformed = true;
        return std::nullopt;
    }
    const qsizetype bodyStart = headerEnd + 4;
    // Fewer body bytes than announced: wait for more; bytes past the announced length are ignored.
    if (buffer.size() - bodyStart < length)
        return std::nullopt;
    request.body = buffer.mid(bodyStart, length);
    return request;
}

} // namespace

QByteArray HttpRequest::path() const
{
    const qsizetype mark = target.indexOf('?');
    // Everything before the first '?', or the whole target when there is none; query() returns
    // what follows it.
    return mark < 0 ? target : target.left(mark);
}

QByteArray HttpRequest::query() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray HttpRequest::basicCredentials() const
{
    const QByteArray authorization = header("Authorization");
    static const QByteArray scheme = "Basic ";
    if (!authorization.startsWith(scheme))
        return {};
    // Empty when the header is missing or uses another scheme; otherwise the decoded
    // "user:password" bytes, compared with the pair requireBasicAuth stored.
    return QByteArray::fromBase64(authorization.mid(scheme.size()).trimmed());
}

HttpResponse HttpResponse::html(const QString& page, int status)
{
    return {status, {{"Content-Type", "text/html; charset=utf-8"}}, page.toUtf8()};
}

HttpResponse HttpResponse::text(const QString& text, int status)
{
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.toUtf8()};
}

HttpResponse HttpResponse::basicAuthChallenge(const QString& realm)
{
    return {
        401,
        {{"WWW-Authenticate", "Basic realm=\"" + realm.toUtf8() + '"'}, {"Content-Type", "text/plain; charset=utf-8"}},
        "unauthorised"};
}

LocalHttpServer::LocalHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LocalHttpServer::handleNewConnection);
    // Port 0 lets the system pick a free port; it is kept in m_port so listen() can bind that same
    // port again after stopListening().
    m_server.listen(QHostAddress::LocalHost, 0);
    m_port = m_server.serverPort();
}

LocalHttpServer::~LocalHttpServer()
{
    stopListening();
}

void LocalHttpServer::stopListening()
{
    m_server.close();
    // Accepted sockets are children of the QTcpServer, so this reaches every open connection,
    // including those held by faults, which also leave m_held.
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>()) {
        socket->abort();
        socket->deleteLater();
    }
    m_held.clear();
}

bool LocalHttpServer::listen()
{
    // Keeps a running listener; otherwise rebinds m_port, which fails if another socket has taken
    // it meanwhile.
    return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port);
}

LocalHttpServer::Handler LocalHttpServer::Forwarder(quint16 port)
{
    return [port](const HttpRequest& request) {
        // Blocking on purpose: the other server is another process, and the answer goes back on
        // this connection only once it is whole.
        QTcpSocket upstream;
        upstream.connectToHost(QHostAddress::LocalHost, port);
        // Ten-second limits on connecting and on each wait for data; with no connection the front
        // answers 502 itself.
        if (!upstream.waitForConnected(10000))
            return HttpResponse::text(QStringLiteral("front: no upstream"), 502);
        // Request line and headers are replayed, with any Connection header replaced by
        // Connection: close so the upstream closes the stream, which ends the read loop.
        QByteArray out = request.method + ' ' + request.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : request.headers) {
            if (name.compare("Connection", Qt::CaseInsensitive) != 0)
                out += name + ": " + value + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        upstream.write(out);
        QByteArray in;
        // Reads until the upstream closes or ten seconds pass without data; the final readAll
        // takes bytes that arrived together with the close.
        while (upstream.state() == QAbstractSocket::ConnectedState && upstream.waitForReadyRead(10000))
            in += upstream.readAll();
        in += upstream.readAll();
        const qsizetype headEnd = in.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return HttpResponse::text(QStringLiteral("front: no answer"), 502);
        const QList<QByteArray> lines = in.first(headEnd).split('\n');
        HttpResponse response;
        // The status is the second word of the status line, e.g. 503 from "HTTP/1.1 503 Service
        // Unavailable".
        response.status = lines.constFirst().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.first(std::max<qsizetype>(colon, 0));
            // Content-Length and Connection are dropped because Serialise writes its own;
            // everything after the blank line becomes the body.
            if (colon > 0 && name.compare("Content-Length", Qt::CaseInsensitive) != 0
                && name.compare("Connection", Qt::CaseInsensitive) != 0)
                response.headers.append(qMakePair(name, line.sliced(colon + 1).trimmed()));
        }
        response.body = in.sliced(headEnd + 4);
        return response;
    };
}

bool LocalHttpServer::isListening() const
{
    return m_server.isListening();
}

quint16 LocalHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl LocalHttpServer::url(const QString& pathAndQuery) const
{
    // StrictMode makes a malformed pathAndQuery yield an invalid URL instead of one that has been
    // repaired.
    return QUrl(u"http://127.0.0.1:" % QString::number(port()) % pathAndQuery, QUrl::StrictMode);
}

void LocalHttpServer::route(const QString& path, Handler handler)
{
    Route entry;
    // A trailing '*' makes a prefix route: "/heavy/font-*" is stored as "/heavy/font-" and matches
    // "/heavy/font-a.woff2".
    entry.isPrefix = path.endsWith(u'*');
    entry.path = (entry.isPrefix ? path.chopped(1) : path).toUtf8();
    entry.handler = std::move(handler);
    m_routes.append(std::move(entry));
}

void LocalHttpServer::requireBasicAuth(const QString& pathPrefix, const QByteArray& user, const QByteArray& password,
                                       const QString& realm)
{
    // Stored as "user:password", the form basicCredentials() decodes to.
    m_authRules.append({pathPrefix.toUtf8(), user + ':' + password, realm});
}

QList<HttpRequest> LocalHttpServer::requests() const
{
    return m_requests;
}

QList<HttpRequest> LocalHttpServer::requests(const QString& pathPrefix) const
{
    const QByteArray prefix = pathPrefix.toUtf8();
    QList<HttpRequest> matching;
    // Matches on the path only; the query plays no part.
    for (const HttpRequest& request : m_requests) {
        if (request.path().startsWith(prefix))
            matching.append(request);
    }
    return matching;
}

void LocalHttpServer::clearRequests()
{
    m_requests.clear();
}

void LocalHttpServer::handleNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // A socket frees itself when the peer disconnects; each readyRead is handled on its own,
        // with that socket's buffered bytes.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
    }
}

void LocalHttpServer::handleReadyRead(QTcpSocket* socket)
{
    // The unparsed bytes stay with the socket until a whole request has arrived.
    QByteArray buffer = socket->property("ordelaPending").toByteArray() + socket->readAll();
    bool malformed = false;
    const std::optional<HttpRequest> request = ParseRequest(buffer, malformed);
    if (!request) {
        if (malformed) {
            socket->write(Serialise(HttpResponse::text(QStringLiteral("bad request"), 400)));
            socket->disconnectFromHost();
        } else {
            // Incomplete bytes are parked in a dynamic property on the socket and joined with the
            // next read.
            socket->setProperty("ordelaPending", buffer);
        }
        return;
    }
    socket->setProperty("ordelaPending", QVariant());
    // Recorded before any fault is chosen, so requests() also lists faulted requests; index is its
    // position, sent with requestServed.
    m_requests.append(*request);
    const int index = int(m_requests.size() - 1);
    // The fault callback sees each complete request first; Kind::None lets the normal routes
    // answer.
    if (m_faults) {
        const HttpFault fault = m_faults(*request);
        if (fault.kind != HttpFault::Kind::None) {
            answerWithFault(socket, fault, *request);
            Q_EMIT requestServed(index);
            return;
        }
    }
    // One request per connection: the answer carries Connection: close and the socket is closed
    // after it.
    socket->write(Serialise(respond(*request)));
    socket->disconnectFromHost(); // after the pending bytes are written
    Q_EMIT requestServed(index);
}

void LocalHttpServer::answerWithFault(QTcpSocket* socket, const HttpFault& fault, const HttpRequest& request)
{
    Q_UNUSED(request);
    switch (fault.kind) {
    case HttpFault::Kind::None:
        return;
    case HttpFault::Kind::Status:
        socket->write(Serialise(HttpResponse::html(
            QStringLiteral("<html><body><p>Our systems have detected unusual traffic (%1).</p></body></html>")
                .arg(fault.status),
            fault.status)));
        socket->disconnectFromHost();
        return;
    case HttpFault::Kind::Close:
        // abort drops the connection at once, with no answer at all.
        socket->abort();
        return;
    case HttpFault::Kind::Garbage:
        static const char garbage[] = "\x16\x03\x01\xff garbage \x00\x01\x02\r\n\r\n";
        // sizeof counts the terminating zero, hence minus one; the embedded zero bytes are still
        // sent because the length is explicit.
        socket->write(garbage, sizeof garbage - 1);
        socket->disconnectFromHost();
        return;
    case HttpFault::Kind::NeverAnswer:
        // Held sockets stay open with no answer until stopListening() or until the peer leaves.
        m_held.append(socket);
        return;
    case HttpFault::Kind::StallInBody: {
        // Announces 4000 body bytes but sends only "<html><body>" and the first 1000, so the
        // client waits for the rest.
        const QByteArray body(4000, 'x');
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size())
                      + "\r\n\r\n<html><body>" + body.first(1000));
        m_held.append(socket);
        return;
    }
    case HttpFault::Kind::RedirectTo: {
        HttpResponse response = HttpResponse::html(QStringLiteral("<p>moved</p>"), 302);
        // toEncoded gives the percent-encoded form the header needs.
        response.headers.append(qMakePair(QByteArray("Location"), fault.location.toEncoded()));
        socket->write(Serialise(response));
        socket->disconnectFromHost();
        return;
    }
    case HttpFault::Kind::Page: {
        HttpResponse response;
        response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/html; charset=utf-8")));
        // The fault's bytes are sent as the body as given, typed as UTF-8 HTML.
        response.body = fault.page;
        socket->write(Serialise(response));
        socket->disconnectFromHost();
        return;
    }
    }
}

HttpResponse LocalHttpServer::respond(const HttpRequest& request) const
{
    const QByteArray path = request.path();
    // Auth rules are checked in the order added; the first whose prefix matches and whose
    // credentials differ answers 401 before any route runs.
    for (const AuthRule& rule : m_authRules) {
        if (path.startsWith(rule.pathPrefix) && request.basicCredentials() != rule.credentials)
            return HttpResponse::basicAuthChallenge(rule.realm);
    }
    // Routes are tried newest first, so a later route overrides an earlier one on the same paths,
    // and a catch-all must be added first.
    for (auto it = m_routes.crbegin(); it != m_routes.crend(); ++it) {
        if (it->isPrefix ? path.startsWith(it->path) : path == it->path) {
            HttpResponse response = it->handler(request);
            // Handlers that set no type get application/octet-stream.
            if (!HasHeader(response.headers, "Content-Type"))
                response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
            return response;
        }
    }
    // Reached only when no exact or prefix route matches the path.
    return HttpResponse::text(QStringLiteral("not found"), 404);
}

} // namespace ordela::test
