// SPDX-License-Identifier: MIT
// The web front end's HTTP side: CivetWeb's threads read the requests and answer the pages and the API
// (docs/web-api.md). CivetWeb holds the limits: a bounded pool of threads and queue of accepted
// connections, a time limit on every read and write, a bound on the request's head; the bodies are
// read here, each within its own bound.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

struct mg_connection;
struct mg_context;

namespace ordela {

class LoginThrottle;
class WebJobs;
class WebLists;
class WebSessions;
class WebUserBase;

struct WebServerOptions
{
    QString host = QStringLiteral("127.0.0.1"); // an IPv4 address
    int port = 8443;
    QString tlsCertificate; // both set: HTTPS
    QString tlsKey;
    /// Where ordela-web-ssl.so and ordela-web-crypto.so are looked for (the names under which CivetWeb
    /// finds OpenSSL 3); the first folder that has them.
    QStringList tlsLibraryFolders;
    int threads = 128;
    qint64 uploadLimit = 50ll * 1024 * 1024;
    int requestTimeoutMs = 30000;  // a read or write that takes longer ends the connection
    int keepAliveTimeoutMs = 5000; // an idle connection is closed after this
    int listenBacklog = 64;
    int connectionQueue = 32; // accepted connections waiting for a thread
    int eventsSeconds = 300;  // an events stream ends after this; the browser opens it again
};

struct WebParts
{
    WebUserBase* users = nullptr;
    WebSessions* sessions = nullptr;
    LoginThrottle* throttle = nullptr;
    WebLists* lists = nullptr;
    WebJobs* jobs = nullptr;
};

class WebServer final
{
public:
    WebServer(const WebServerOptions& options, const WebParts& parts);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    /// Empty when listening, else why not.
    QString start();
    /// Waits for the requests under way; the events streams end at once.
    void stop();
    bool isTls() const;
    int port() const { return m_options.port; }

    /// Called by CivetWeb on one of its threads for every request.
    int handle(mg_connection* connection);

private:
    struct Request;
    void route(Request& request);
    void login(Request& request);
    void uploadList(Request& request);
    void bindList(Request& request, const QString& id);
    void startList(Request& request, const QString& id);
    void events(Request& request, const QString& id);
    void download(Request& request, const QString& id);
    void staticFile(Request& request, const QString& name);

    WebServerOptions m_options;
    WebParts m_parts;
    mg_context* m_context = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_eventStreams{0};
};

} // namespace ordela
