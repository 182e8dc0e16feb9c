// SPDX-License-Identifier: MIT
#include "service/HttpConnection.h"

#include "service/HttpRequestHead.h"
#include "service/RequestLog.h"
#include "service/ServiceLog.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

namespace ordela {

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
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A client closing its end is the usual end of a connection; anything else (a failed TLS
        // handshake above all) is what an operator looks for when clients say they cannot connect.
        if (error != QAbstractSocket::RemoteHostClosedError)
            qCDebug(lcService).noquote() << m_socket->peerAddress().toString()
                                         << "connection error:" << m_socket->errorString();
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
        qCDebug(lcService).noquote() << m_socket->peerAddress().toString() << "cut off: it took none of its answers for"
                                     << m_limits.sendStallMs << "ms";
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
        qCDebug(lcService).noquote() << m_socket->peerAddress().toString() << "cut off: no whole request within"
                                     << m_limits.requestMs << "ms";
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
        out += "WWW-Authenticate: Basic realm=\"" + DirectoryResponder::kRealm.toByteArray()
            + "\", charset=\"UTF-8\"\r\n";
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

        // The request line alone may not be longer than kMaxRequestLine, the whole head not
        // longer than kMaxHead; the input is taken from the socket only while it is below that.
        const qsizetype firstBreak = m_buffer.indexOf('\n');
        if (firstBreak < 0 ? m_buffer.size() > kMaxRequestLine : firstBreak > kMaxRequestLine) {
            m_target = LoggablePath(QByteArrayView(m_buffer).first(std::min<qsizetype>(m_buffer.size(), 200)));
            refuse(414, "uri too long");
            return;
        }
        const qsizetype headEnd = FindRequestHeadEnd(m_buffer);
        if (headEnd < 0 ? m_buffer.size() > kMaxHead : headEnd > kMaxHead) {
            m_target = "-";
            refuse(431, "request header fields too large");
            return;
        }
        if (headEnd < 0)
            return; // the rest of the head is on its way

        const RequestHeadParse head = ParseRequestHead(QByteArrayView(m_buffer).first(headEnd));
        m_buffer.remove(0, headEnd);
        m_requestTimer.start();
        m_method.clear();
        m_target = head.request.target;
        if (head.refusal) {
            refuse(head.refusal->status, head.refusal->message);
            return;
        }
        if (head.contentLength > kMaxBody) {
            refuse(413, "content too large");
            return;
        }
        m_method = head.request.method;
        m_bodyToSkip = head.contentLength;
        if (m_bodyToSkip == 0)
            finishRequest();
        send(m_responder.answer(head.request), m_method == "HEAD", head.keepAlive);
    }
}

} // namespace ordela
