// SPDX-License-Identifier: MIT
#include "service/HttpConnection.h"

#include "service/RequestLog.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <optional>

#include <sys/socket.h>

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
// CR in one is a message to refuse, not to repair.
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

bool HasToken(QByteArrayView list, QByteArrayView token)
{
    for (QByteArrayView item : list.toByteArray().split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, DirectoryResponder& responder, RequestLog& log,
                               const HttpConnectionLimits& limits, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_responder(responder)
    , m_log(log)
    , m_limits(limits)
    , m_tlsSocket(qobject_cast<QSslSocket*>(socket))
{
    if (m_log.enabled())
        m_peer = m_socket->peerAddress().toString().toLatin1();
    m_socket->setParent(this);
    // Qt stops reading from the kernel when this much is waiting in its buffer; see serve().
    m_socket->setReadBufferSize(kReadBuffer);
    m_arrival.start();
    m_idleSince.start();
    m_sendProgress.start();
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::handleReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::handleBytesWritten);
    if (m_tlsSocket) // bytesWritten tells of encryption; this of the kernel taking the bytes
        connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::handleBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { Q_EMIT closed(this); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            Q_EMIT closed(this);
    });
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::abort()
{
    m_closing = true;
    m_socket->abort();
}

void HttpConnection::closeIfOverdue()
{
    const bool answersWaiting = unsentBytes() > 0;
    // A client that takes none of its answers gets no more time than a slow request.
    if (answersWaiting && m_sendProgress.elapsed() > m_limits.sendStallMs) {
        abort();
        return;
    }
    if (m_closing) {
        if (!answersWaiting && m_closingSince.isValid()
            && m_closingSince.elapsed() > std::min(kLingerMs, m_limits.requestMs))
            abort(); // a client that does not close its end in time
        return;
    }
    if (answersWaiting)
        return;
    // Measured from the request's first byte, not its latest one: a client that trickles a byte
    // now and then must not hold the connection for ever.
    if (m_arrival.isValid()) {
        if (m_arrival.elapsed() <= m_limits.requestMs)
            return;
        if (m_buffer.isEmpty() && m_bodyToSkip == 0)
            abort(); // nothing of a request came, not even a TLS handshake: nobody to answer
        else
            refuse(408, "request timeout");
        return;
    }
    if (m_buffer.isEmpty() && m_idleSince.elapsed() > m_limits.keepAliveMs)
        closeAfterAnswers();
}

void HttpConnection::closeAfterAnswers()
{
    m_closing = true;
    m_buffer.clear();
    if (m_tlsSocket)
        m_socket->disconnectFromHost(); // close_notify after the answers, then the close
    else
        shutdownIfSent();
}

void HttpConnection::shutdownIfSent()
{
    // Closing the socket with input still unread would make the kernel reset the connection, and
    // the reset can destroy the last answer before the client has read it. So the connection is
    // closed in one direction once the answers are out, and the rest of the input is read and
    // dropped until the client closes too.
    if (m_closingSince.isValid() || unsentBytes() > 0)
        return;
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    m_closingSince.start();
}

qint64 HttpConnection::unsentBytes() const
{
    // Over TLS, bytesToWrite() counts only what is not yet encrypted.
    return m_socket->bytesToWrite() + (m_tlsSocket ? m_tlsSocket->encryptedBytesToWrite() : 0);
}

bool HttpConnection::isBackedUp() const
{
    return unsentBytes() >= kMaxUnsent;
}

void HttpConnection::handleReadyRead()
{
    if (m_closing) {
        // Whatever follows a refused request is read and dropped, so that closing does not
        // reset the connection before the client has the refusal.
        m_socket->readAll();
        return;
    }
    serve();
}

void HttpConnection::handleBytesWritten()
{
    m_sendProgress.restart();
    if (m_closing) {
        if (!m_tlsSocket)
            shutdownIfSent();
    } else if (!isBackedUp()) {
        serve(); // also resumes reading, which a backed-up connection had stopped
    }
}

void HttpConnection::serve()
{
    for (;;) {
        processRequests();
        // Left in the socket, input costs nothing here: once Qt's buffer is full it stops
        // reading, the kernel's receive window closes and the client has to wait.
        if (!m_closing && !isBackedUp() && m_buffer.size() <= kMaxHead && m_socket->bytesAvailable() > 0) {
            if (!m_arrival.isValid())
                m_arrival.start();
            // At most kReadBuffer; reading also turns Qt's read notification back on where a
            // full buffer had turned it off.
            m_buffer += m_socket->readAll();
            continue;
        }
        // Hands the answers to the kernel now rather than on the next turn of the event loop: one
        // wake-up per request instead of two, and one write for a pipelined batch.
        const qint64 unsent = unsentBytes();
        if (unsent == 0)
            break;
        m_socket->flush();
        // When the kernel took answers there may be room to go on: inside bytesWritten's own
        // handler Qt does not signal it again.
        if (m_closing || isBackedUp() || unsentBytes() == unsent)
            break;
    }
    if (m_closing && !m_tlsSocket)
        shutdownIfSent();
}

void HttpConnection::finishRequest()
{
    m_arrival.invalidate();
    m_idleSince.restart();
}

void HttpConnection::refuse(int status, const QByteArray& message)
{
    m_method.clear();
    if (m_target.isEmpty())
        m_target = "-";
    m_requestTimer.start();
    HttpReply reply;
    reply.status = status;
    reply.body = message;
    send(reply, false, false);
}

void HttpConnection::logRequest(int status)
{
    m_log.write(status, m_method, m_target, m_requestTimer.nsecsElapsed() / 1000, m_peer);
}

void HttpConnection::send(const HttpReply& reply, bool headOnly, bool keepAlive)
{
    QByteArray out;
    out.reserve(256 + reply.body.size());
    out += "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + HttpReply::reasonPhrase(reply.status) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    // The same URL gives another answer tomorrow (the access code) or after an import.
    out += "Cache-Control: no-store\r\n";
    if (reply.challenge)
        out += "WWW-Authenticate: Basic realm=\"" + DirectoryResponder::kRealm.toByteArray() + "\", charset=\"UTF-8\"\r\n";
    if (reply.allowHeader)
        out += "Allow: GET, HEAD\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!headOnly)
        out += reply.body;
    if (unsentBytes() == 0)
        m_sendProgress.restart(); // the stall clock starts with the first answer that waits
    m_socket->write(out);
    logRequest(reply.status);
    if (!keepAlive)
        closeAfterAnswers();
}

void HttpConnection::processRequests()
{
    while (!m_closing && !isBackedUp()) {
        if (m_bodyToSkip > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(m_bodyToSkip, m_buffer.size()));
            m_buffer.remove(0, n);
            m_bodyToSkip -= n;
            if (m_bodyToSkip > 0)
                return;
            finishRequest();
        }
        // Tolerate empty lines before a request ([rfc9112] 2.2); they count as its first bytes.
        qsizetype start = 0;
        while (start < m_buffer.size() && (m_buffer[start] == '\r' || m_buffer[start] == '\n'))
            ++start;
        if (start > 0)
            m_buffer.remove(0, start);
        if (m_buffer.isEmpty())
            return;
        if (!m_arrival.isValid())
            m_arrival.start(); // the next pipelined request

        // Find the end of the head: an empty line, ended by CR LF or a bare LF.
        const qsizetype firstBreak = m_buffer.indexOf('\n');
        if (firstBreak < 0 ? m_buffer.size() > kMaxRequestLine : firstBreak > kMaxRequestLine) {
            m_target = LoggablePath(QByteArrayView(m_buffer).first(std::min<qsizetype>(m_buffer.size(), 200)));
            refuse(414, "uri too long");
            return;
        }
        qsizetype headEnd = -1; // index just past the empty line
        for (qsizetype i = firstBreak; i >= 0 && i < m_buffer.size(); i = m_buffer.indexOf('\n', i + 1)) {
            if (i + 1 < m_buffer.size() && m_buffer[i + 1] == '\n') {
                headEnd = i + 2;
                break;
            }
            if (i + 2 < m_buffer.size() && m_buffer[i + 1] == '\r' && m_buffer[i + 2] == '\n') {
                headEnd = i + 3;
                break;
            }
            if (i > kMaxHead)
                break;
        }
        if (headEnd < 0) {
            if (m_buffer.size() > kMaxHead) {
                m_target = "-";
                refuse(431, "request header fields too large");
            }
            return;
        }
        if (headEnd > kMaxHead) {
            m_target = "-";
            refuse(431, "request header fields too large");
            return;
        }

        const QByteArray head = m_buffer.left(headEnd);
        m_buffer.remove(0, headEnd);
        m_requestTimer.start();

        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        const QList<QByteArray> parts = lines.at(0).split(' ');
        m_method.clear();
        m_target = "-";
        if (parts.size() != 3 || !IsToken(parts.at(0)) || parts.at(1).isEmpty()) {
            refuse(400, "bad request line");
            return;
        }
        m_method = parts.at(0);
        m_target = parts.at(1);
        const QByteArray& version = parts.at(2);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            if (version.startsWith("HTTP/") && version.size() == 8)
                refuse(505, "http version not supported");
            else
                refuse(400, "bad request line");
            return;
        }
        if (!m_target.startsWith('/') || !IsValidTarget(m_target)) {
            refuse(400, "bad request target");
            return;
        }

        QByteArray authorization;
        bool haveAuthorization = false;
        QByteArray connection;
        qint64 contentLength = 0;
        bool haveLength = false;
        bool chunked = false;
        bool badHeader = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines.at(i);
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            // No folded lines, no blank before the colon ([rfc9112] 5.1, 5.2).
            if (colon <= 0 || !IsToken(QByteArrayView(line).first(colon))) {
                badHeader = true;
                break;
            }
            const QByteArrayView name = QByteArrayView(line).first(colon);
            const QByteArrayView value = QByteArrayView(line).sliced(colon + 1).trimmed();
            if (!IsValidFieldValue(value)) {
                badHeader = true;
                break;
            }
            if (name.compare("authorization", Qt::CaseInsensitive) == 0) {
                // Two sets of credentials: which one a proxy in front checked is anyone's guess.
                if (haveAuthorization) {
                    badHeader = true;
                    break;
                }
                authorization = value.toByteArray();
                haveAuthorization = true;
            } else if (name.compare("connection", Qt::CaseInsensitive) == 0) {
                connection += ',' + value.toByteArray();
            } else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                const std::optional<qint64> length = ParseContentLength(value);
                if (!length || (haveLength && *length != contentLength)) {
                    badHeader = true;
                    break;
                }
                contentLength = *length;
                haveLength = true;
            } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                chunked = true;
            }
        }
        if (badHeader) {
            refuse(400, "bad header field");
            return;
        }
        if (chunked) {
            refuse(501, "transfer codings are not supported");
            return;
        }
        if (contentLength > kMaxBody) {
            refuse(413, "content too large");
            return;
        }
        m_bodyToSkip = contentLength;
        if (m_bodyToSkip == 0)
            finishRequest();

        const bool http10 = version == "HTTP/1.0";
        const bool keepAlive = http10 ? HasToken(connection, "keep-alive") : !HasToken(connection, "close");
        const HttpReply reply = m_responder.answer(HttpRequestHead{ m_method, m_target, authorization });
        send(reply, m_method == "HEAD", keepAlive);
    }
}

} // namespace ordela
