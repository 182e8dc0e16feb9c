// SPDX-License-Identifier: MIT
// One client connection of the directory: HTTP/1.1 with keep-alive and pipelining, requests
// without a body, hard limits on every size so that no client can make it grow.
#pragma once

#include "service/DirectoryResponder.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

class QTcpSocket;

namespace ordela {

class RequestLog;

class HttpConnection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnection)
public:
    static constexpr qsizetype kMaxRequestLine = 8 * 1024;  // longer: 414
    static constexpr qsizetype kMaxHead = 16 * 1024;        // request line and headers; longer: 431
    static constexpr qsizetype kMaxBody = 64 * 1024;        // a body is read and ignored; longer: 413
    static constexpr qint64 kKeepAliveMs = 60 * 1000;       // idle between requests
    static constexpr qint64 kPartialRequestMs = 15 * 1000;  // a request that does not finish arriving

    /// Takes ownership of the connected socket.
    HttpConnection(QTcpSocket* socket, DirectoryResponder& responder, RequestLog& log,
                   QObject* parent = nullptr);
    ~HttpConnection() override;

    /// Closes the connection when it has been quiet longer than its state allows.
    void closeIfIdle(qint64 nowMs);
    void abort();

Q_SIGNALS:
    void closed(HttpConnection* connection);

private:
    void handleReadyRead();
    void handleBytesWritten();
    void processBuffer();
    void processRequests();
    // Sends a reply; `close` ends the connection after it.
    void send(const HttpReply& reply, bool headOnly, bool keepAlive);
    void refuse(int status, const QByteArray& message);
    void logRequest(int status);

    QTcpSocket* m_socket;
    DirectoryResponder& m_responder;
    RequestLog& m_log;
    QByteArray m_peer; // the client's address as the log shows it
    QByteArray m_buffer;
    qint64 m_bodyToSkip = 0;
    bool m_closing = false;
    QElapsedTimer m_lastActivity;
    QElapsedTimer m_requestTimer;
    QByteArray m_method;
    QByteArray m_target;
};

} // namespace ordela
