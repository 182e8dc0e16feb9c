// SPDX-License-Identifier: MIT
// A tiny HTTP/1.1 server on 127.0.0.1 that stands in for the outside web sites in tests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace ordela::test {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as it arrived on the wire. Nothing is decoded: `target` keeps the percent escapes
// and non-ASCII bytes exactly as the client sent them.
struct HttpRequest
{
    QByteArray method;   // "GET"
    QByteArray target;   // path and query, raw: "/api/find?q=%E6%9D%B1"
    HttpHeaders headers; // in arrival order, names as sent
    QByteArray body;

    QByteArray path() const;  // target before '?'
    QByteArray query() const; // target after '?', empty without one
    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    // "user:password" of a Basic Authorization header, Latin-1 as sent; empty without one.
    QByteArray basicCredentials() const;
};

struct HttpResponse
{
    int status = 200;
    HttpHeaders headers; // Content-Length and Connection are added by the server
    QByteArray body;

    static HttpResponse html(const QString& page, int status = 200); // UTF-8 text/html
    static HttpResponse text(const QString& text, int status = 200); // UTF-8 text/plain
    static HttpResponse basicAuthChallenge(const QString& realm);    // 401 + WWW-Authenticate: Basic
};

// How a request is answered instead of by its route: the ways a site fails or blocks.
struct HttpFault
{
    enum class Kind {
        None,        // the route answers
        Status,      // `status` with a restriction page (429, 503, ...)
        Close,       // the connection closes without an answer
        Garbage,     // bytes that are no HTTP answer
        NeverAnswer, // the connection stays open and nothing comes
        StallInBody, // the head and half the body, then nothing
        RedirectTo,  // 302 to `location`
        Page,        // 200 with `page` as the document (empty, or a script that never ends)
    };
    Kind kind = Kind::None;
    int status = 0;
    QUrl location;
    QByteArray page;
};

// Serves the routes it is given until it is destroyed; every connection is answered on the thread
// that owns the server, so a test drives it by spinning its event loop (QSignalSpy::wait, QTRY_*).
//
//     LocalHttpServer server;
//     server.route(QStringLiteral("/maps/search*"), [](const HttpRequest&) { return HttpResponse::html(…); });
//     server.requireBasicAuth(QStringLiteral("/api/"), "ab", "cd");
//     browser.navigate(server.url(QStringLiteral("/maps/search/x")));
//     ... server.requests() ...
//
// Each response closes its connection. Requests that match no route get 404. Every request is
// recorded, including the ones answered with 401 or 404.
class LocalHttpServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalHttpServer)
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens at once on a free port of 127.0.0.1; see isListening().
    explicit LocalHttpServer(QObject* parent = nullptr);
    ~LocalHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    // http://127.0.0.1:PORT followed by pathAndQuery, taken as already encoded ("/a?b=%20").
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    // `path` matches the request's path exactly, or as a prefix when it ends in '*'.
    // Later routes win over earlier ones for the same request.
    void route(const QString& path, Handler handler);
    // Requests whose path starts with pathPrefix are answered 401 with a Basic challenge unless they
    // carry exactly these credentials; the route's handler only sees authorised requests.
    // A browser sends the credentials of a URL ("http://ab:cd@…") only in answer to that challenge,
    // so a first credentialed navigation shows up here as two requests.
    void requireBasicAuth(const QString& pathPrefix, const QByteArray& user, const QByteArray& password,
                          const QString& realm = QStringLiteral("ordela-test"));

    // Decides for every request whether it fails instead (HttpFault::Kind::None: the route answers).
    // A failed request never reaches its route, so the route's scenario is not used up by it.
    using FaultRule = std::function<HttpFault(const HttpRequest&)>;
    void setFaults(FaultRule rule) { m_faults = std::move(rule); }

    // Stops listening and drops every open connection, as a site that goes down; listen() takes up
    // the same port again.
    void stopListening();
    bool listen();

    // A handler that passes the request on to another server on 127.0.0.1 and hands back its answer
    // (a front for a real service, so that faults can be put in its way).
    static Handler Forwarder(quint16 port);

    QList<HttpRequest> requests() const;
    // The recorded requests whose path starts with pathPrefix.
    QList<HttpRequest> requests(const QString& pathPrefix) const;
    void clearRequests();

Q_SIGNALS:
    // After the response to requests().at(index) was queued for sending.
    void requestServed(int index);

private:
    struct Route
    {
        QByteArray path;
        bool isPrefix = false;
        Handler handler;
    };
    struct AuthRule
    {
        QByteArray pathPrefix;
        QByteArray credentials;
        QString realm;
    };

    void handleNewConnection();
    void handleReadyRead(QTcpSocket* socket);
    HttpResponse respond(const HttpRequest& request) const;

    void answerWithFault(QTcpSocket* socket, const HttpFault& fault, const HttpRequest& request);

    QTcpServer m_server;
    quint16 m_port = 0;
    FaultRule m_faults;
    QList<QTcpSocket*> m_held; // connections a fault keeps open
    QList<Route> m_routes;
    QList<AuthRule> m_authRules;
    QList<HttpRequest> m_requests;
};

} // namespace ordela::test
