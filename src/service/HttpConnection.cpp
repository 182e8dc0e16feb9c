// SPDX-License-Identifier: MIT
#include "service/HttpConnection.h"

#include "service/RequestLog.h"

#include <QTcpSocket>

namespace ordela {
namespace {

// Stop reading new requests while this much of the answers is still unsent: a client that
// pipelines without reading must not make the server buffer for it.
constexpr qint64 kMaxUnsent = 256 * 1024;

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
                               QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_responder(responder)
    , m_log(log)
{
    if (m_log.enabled())
        m_peer = m_socket->peerAddress().toString().toLatin1();
    m_socket->setParent(this);
    m_lastActivity.start();
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::handleReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::handleBytesWritten);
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

void HttpConnection::closeIfIdle(qint64 nowMs)
{
    Q_UNUSED(nowMs);
    const qint64 quiet = m_lastActivity.elapsed();
    if (m_closing) {
        if (quiet > kPartialRequestMs)
            m_socket->abort(); // a peer that never takes its last answer
        return;
    }
    if (!m_buffer.isEmpty() && quiet > kPartialRequestMs) {
        refuse(408, "request timeout");
    } else if (m_buffer.isEmpty() && quiet > kKeepAliveMs) {
        m_closing = true;
        m_socket->disconnectFromHost();
    }
}

void HttpConnection::handleReadyRead()
{
    m_lastActivity.restart();
    if (m_closing) {
        m_socket->readAll(); // whatever follows a refused request is not read
        return;
    }
    m_buffer += m_socket->readAll();
    processBuffer();
}

void HttpConnection::handleBytesWritten()
{
    m_lastActivity.restart();
    if (!m_closing && !m_buffer.isEmpty() && m_socket->bytesToWrite() < kMaxUnsent)
        processBuffer();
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
    m_socket->write(out);
    logRequest(reply.status);
    if (!keepAlive) {
        m_closing = true;
        m_buffer.clear();
        m_socket->disconnectFromHost();
    }
}

void HttpConnection::processBuffer()
{
    processRequests();
    // Hands the answers to the kernel now rather than on the next turn of the event loop: one
    // wake-up per request instead of two, and one write for a pipelined batch.
    if (m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void HttpConnection::processRequests()
{
    while (!m_closing && m_socket->bytesToWrite() < kMaxUnsent) {
        if (m_bodyToSkip > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(m_bodyToSkip, m_buffer.size()));
            m_buffer.remove(0, n);
            m_bodyToSkip -= n;
            if (m_bodyToSkip > 0)
                return;
        }
        // Tolerate empty lines before a request ([rfc9112] 2.2).
        qsizetype start = 0;
        while (start < m_buffer.size() && (m_buffer[start] == '\r' || m_buffer[start] == '\n'))
            ++start;
        if (start > 0)
            m_buffer.remove(0, start);
        if (m_buffer.isEmpty())
            return;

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
        if (!m_target.startsWith('/')) {
            refuse(400, "bad request target");
            return;
        }

        QByteArray authorization;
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
            if (name.compare("authorization", Qt::CaseInsensitive) == 0) {
                authorization = value.toByteArray();
            } else if (name.compare("connection", Qt::CaseInsensitive) == 0) {
                connection += ',' + value.toByteArray();
            } else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                if (!ok || length < 0 || (haveLength && length != contentLength) || !IsToken(value)) {
                    badHeader = true;
                    break;
                }
                contentLength = length;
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

        const bool http10 = version == "HTTP/1.0";
        const bool keepAlive = http10 ? HasToken(connection, "keep-alive") : !HasToken(connection, "close");
        const HttpReply reply = m_responder.answer(HttpRequestHead{ m_method, m_target, authorization });
        send(reply, m_method == "HEAD", keepAlive);
    }
}

} // namespace ordela
