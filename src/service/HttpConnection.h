// SPDX-License-Identifier: MIT
// One client connection of the directory: HTTP/1.1 with keep-alive and pipelining, requests
// without a body, hard limits on every size so that no client can make it grow.
#pragma once

#include "service/DirectoryResponder.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

class QSslSocket;
class QTcpSocket;

namespace ordela {

class RequestLog;

/// How long a connection may take over each step. Tests shorten them.
struct HttpConnectionLimits
{
    qint64 requestMs = 15 * 1000;   // from a request's first byte to its last (head and body)
    qint64 keepAliveMs = 60 * 1000; // idle between an answer and the next request
    qint64 sendStallMs = 15 * 1000; // answers waiting while the client takes none of them
};

class HttpConnection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnection)
public:
    static constexpr qsizetype kMaxRequestLine = 8 * 1024; // longer: 414
    static constexpr qsizetype kMaxHead = 16 * 1024;       // request line and headers; longer: 431
    static constexpr qint64 kMaxBody = 64 * 1024;          // a body is read and ignored; longer: 413
    // Input is taken from the socket only while the unsent answers are below kMaxUnsent and the
    // unparsed input below kMaxHead; Qt buffers at most kReadBuffer more, the rest waits in the
    // kernel and TCP makes the client wait. So a connection holds some 70 KiB at most, buffers
    // and their slack included, whatever its client sends (bench/directory_flood.py). The
    // kernel's own send buffer keeps a pipelining client busy all the same.
    static constexpr qint64 kMaxUnsent = 16 * 1024;
    static constexpr qint64 kReadBuffer = 4 * 1024;
    // After its last answer a connection waits this long for its client to close.
    static constexpr qint64 kLingerMs = 2000;

    /// Takes ownership of the connected socket. The first request is due within
    /// limits.requestMs of this moment.
    HttpConnection(QTcpSocket* socket, DirectoryResponder& responder, RequestLog& log,
                   const HttpConnectionLimits& limits, QObject* parent = nullptr);
    ~HttpConnection() override;

    /// Closes the connection when a request takes too long to arrive, its client takes no
    /// answers, or it has been idle longer than the keep-alive time.
    void closeIfOverdue();
    void abort();

Q_SIGNALS:
    void closed(HttpConnection* connection);

private:
    void handleReadyRead();
    void handleBytesWritten();
    qint64 unsentBytes() const;
    bool isBackedUp() const;
    // Answers what the input holds, taking more from the socket while there is room for it.
    void serve();
    void processRequests();
    void finishRequest();
    void closeAfterAnswers();
    void shutdownIfSent();
    // Sends a reply; without `keepAlive` the connection ends after it.
    void send(const HttpReply& reply, bool headOnly, bool keepAlive);
    void refuse(int status, const QByteArray& message);
    void logRequest(int status);

    QTcpSocket* m_socket;
    DirectoryResponder& m_responder;
    RequestLog& m_log;
    HttpConnectionLimits m_limits;
    QSslSocket* m_tlsSocket; // the same socket when it speaks TLS, else null
    QByteArray m_peer;       // the client's address as the log shows it
    QByteArray m_buffer;     // input not yet parsed
    qint64 m_bodyToSkip = 0;
    bool m_closing = false;
    QElapsedTimer m_arrival;      // running while a request is on its way in
    QElapsedTimer m_idleSince;    // the last request's end
    QElapsedTimer m_sendProgress; // the client's last taking of answer bytes
    QElapsedTimer m_closingSince; // running once the last answer is out and the end closed
    QElapsedTimer m_requestTimer; // for the log: the time spent answering
    QByteArray m_method;
    QByteArray m_target;
};

} // namespace ordela
