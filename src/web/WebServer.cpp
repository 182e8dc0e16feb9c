// SPDX-License-Identifier: MIT
#include "web/WebServer.h"

#include "web/WebJobs.h"
#include "web/WebLists.h"
#include "web/WebSessions.h"
#include "web/WebUsers.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <civetweb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <dlfcn.h>
#include <cstring>
#include <thread>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Caps every JSON body that jsonBody reads; a larger one is answered with 413 and the connection
// is closed.
constexpr qint64 kJsonBodyLimit = 64 * 1024;
// JsonDepthWithin refuses on the 17th nested opening bracket, before Qt's parser sees the text.
constexpr int kMaxJsonDepth = 16; // the API's bodies nest two deep
// readBody's allowance: elapsed time must stay under 30000 ms plus total/10 ms. After 1,000,000
// bytes that is 30 s + 100 s = 130 s.
constexpr qint64 kBodyGraceMs = 30000;
constexpr qint64 kBodyBytesPerMs = 10; // 10 kB/s
// drain reads a refused body for at most this long, then gives up so the thread is freed.
constexpr qint64 kDrainMs = 10000;
// Each read fills one heap buffer of this size, in readBody, drain and download alike.
constexpr qsizetype kReadChunk = 64 * 1024;
// Qt resource prefix. staticFile appends only a single path segment to it.
const QString kStaticPrefix = u":/web/static/"_s;

// Wall-clock milliseconds. The same clock is handed to the session store and the log-in throttle,
// so both see one time base.
qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Matches the suffix case-insensitively, so "INDEX.HTML" is served as HTML. Any other suffix is
// sent as octet-stream, and the nosniff header keeps browsers from guessing.
QByteArray ContentType(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == u"html")
        return "text/html; charset=utf-8";
    if (suffix == u"js")
        return "text/javascript; charset=utf-8";
    if (suffix == u"css")
        return "text/css; charset=utf-8";
    if (suffix == u"svg")
        return "image/svg+xml";
    if (suffix == u"png")
        return "image/png";
    if (suffix == u"ico")
        return "image/x-icon";
    if (suffix == u"json")
        return "application/json";
    return "application/octet-stream";
}

// "companies.csv" -> "companies_result.csv", as a download's name.
QString ResultName(const QString& listName)
{
    // fileName drops any folder part. "dir/Companies.CSV" becomes "Companies" and then
    // "Companies_result.csv". A bare ".csv" becomes empty and so "list_result.csv".
    QString base = QFileInfo(listName).fileName();
    if (base.endsWith(u".csv"_s, Qt::CaseInsensitive))
        base.chop(4);
    if (base.isEmpty())
        base = u"list"_s;
    return base + u"_result.csv"_s;
}

// Accepts 1 to 40 characters, each an ASCII letter, an ASCII digit, '-' or '_'. An id that passes
// can hold no '/', '.', '%' or space, so it is safe to use as a path segment.
bool SafeSegment(const QString& id)
{
    return !id.isEmpty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'-' || c == u'_';
    });
}

// Rounds up to whole minutes: 61,000 ms gives (61000+59999)/60000 = 2. The max keeps the text at
// "1 minute" for any wait of one minute or less.
QString WaitText(qint64 ms)
{
    const qint64 minutes = (ms + 59999) / 60000;
    return u"ログインの試行が多すぎます。%1分ほど待ってから、もう一度お試しください。"_s.arg(
        std::max<qint64>(1, minutes));
}

// CivetWeb hands over its SSL context, with `user` being the options pointer set as user_data in
// start. The three calls short-circuit: a failed chain stops before the key is loaded, and any
// failure returns -1.
int InitTls(void* context, void* user)
{
    const auto* options = static_cast<const WebServerOptions*>(user);
    auto* ssl = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ssl, QFile::encodeName(options->tlsCertificate).constData()) != 1
        || SSL_CTX_use_PrivateKey_file(ssl, QFile::encodeName(options->tlsKey).constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(ssl) != 1)
        return -1;
    return 1;
}

// Trampoline from CivetWeb's C callback to the member. `server` is the `this` registered in start.
int Handle(mg_connection* connection, void* server)
{
    return static_cast<WebServer*>(server)->handle(connection);
}

// Whether JSON text nests no deeper than `limit` arrays and objects. Qt's parser recurses per level,
// and CivetWeb's threads have stacks of 100 kB: a body of a thousand '[' would end the server.
bool JsonDepthWithin(const QByteArray& json, int limit)
{
    // Counts only opening brackets against the limit, and ignores brackets inside strings. A
    // backslash skips the next character, so an escaped quote does not end the string:
    // `{"a":"[\"["}` reaches depth 1.
    int depth = 0;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// CivetWeb's own refusals (a head too large, a request it cannot read) in the API's form and words.
int HttpError(mg_connection* connection, int status, const char*)
{
    // CivetWeb's own message text is ignored. The client always gets the API's JSON form, with the
    // status number in it, and the connection is closed.
    const QByteArray body
        = QJsonDocument(QJsonObject{{u"message"_s, u"リクエストを読み取れませんでした（HTTP %1）。"_s.arg(status)}})
              .toJson(QJsonDocument::Compact);
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' '
        + mg_get_response_code_text(connection, status)
        + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n";
    mg_write(connection, head.constData(), size_t(head.size()));
    mg_write(connection, body.constData(), size_t(body.size()));
    return 0;
}

int LogMessage(const mg_connection*, const char*)
{
    return 1; // CivetWeb's own lines (a client that went away) are no news for the log
}

} // namespace

// Per-request state, built in handle on the worker thread's stack. `answered` is set by send, or
// directly by handlers that write their own head. handle uses it to add a 500 when route returned
// without replying.
struct WebServer::Request
{
    // Raw CivetWeb connection. Every write in this file goes through it with mg_write, so headers
    // are composed here rather than by CivetWeb.
    mg_connection* connection = nullptr;
    const mg_request_info* info = nullptr;
    QByteArray method;
    QString path;
    // True for paths under /api/. It decides whether a 404 is JSON or plain text.
    bool api = false;
    std::optional<WebSession> session;
    // The ordela_session cookie value as sent. It is kept even when no session matches, so login
    // can remove it and logout can drop it.
    QByteArray token;
    bool answered = false;

    // Absent and empty headers both come back as an empty array.
    QByteArray header(const char* name) const
    {
        const char* value = mg_get_header(connection, name);
        return value ? QByteArray(value) : QByteArray();
    }

    // Writes the complete head by hand. A 204 gets no Content-Type or Content-Length. Every answer
    // carries the same security and no-store headers, and HSTS is added only on TLS connections.
    void send(int status, const QByteArray& type, const QByteArray& body, const QList<QByteArray>& extra = {})
    {
        answered = true;
        QByteArray head
            = "HTTP/1.1 " + QByteArray::number(status) + ' ' + mg_get_response_code_text(connection, status) + "\r\n";
        if (status != 204)
            head += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "X-Content-Type-Options: nosniff\r\n"
                "X-Frame-Options: DENY\r\n"
                "Referrer-Policy: same-origin\r\n"
                "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                "base-uri 'none'; form-action 'self'\r\n"
                "Cache-Control: no-store\r\n";
        if (info->is_ssl)
            head += "Strict-Transport-Security: max-age=31536000\r\n";
        for (const QByteArray& line : extra) {
            head += line + "\r\n";
            // CivetWeb does not read what a handler writes: it is told itself, or it would wait on
            // the connection for the rest of a body that is never read.
            if (line == "Connection: close")
                mg_disable_connection_keep_alive(connection);
        }
        head += "\r\n";
        mg_write(connection, head.constData(), size_t(head.size()));
        // A HEAD answer gets the GET head, including the body's length, but no body.
        if (method != "HEAD" && !body.isEmpty())
            mg_write(connection, body.constData(), size_t(body.size()));
    }

    void json(int status, const QJsonObject& body, const QList<QByteArray>& extra = {})
    {
        send(status, "application/json; charset=utf-8", QJsonDocument(body).toJson(QJsonDocument::Compact), extra);
    }

    // API paths and every non-404 status get {"message": ...}; only a 404 outside /api/ is plain
    // text. GET /nope gives text, while a 405 on /login gives JSON.
    void error(int status, const QString& message, const QList<QByteArray>& extra = {})
    {
        if (api || status != 404) {
            json(status, QJsonObject{{u"message"_s, message}}, extra);
            return;
        }
        send(status, "text/plain; charset=utf-8", message.toUtf8(), extra);
    }

    /// Hands the body to `sink` piece by piece, at most `limit` bytes. False when it was longer, came
    /// too slowly or the sink refused it: the refusal is sent then.
    bool readBody(qint64 limit, const QString& tooLarge, const std::function<bool(const char*, int)>& sink)
    {
        // A declared length over the limit is refused before anything is read. An absent or false
        // length is caught by the running total below.
        if (info->content_length > limit) {
            error(413, tooLarge, {"Connection: close"});
            drain();
            return false;
        }
        QByteArray buffer(kReadChunk, Qt::Uninitialized); // on the heap: CivetWeb's threads have small stacks
        qint64 total = 0;
        // Every read has CivetWeb's time limit; a body that trickles in under it would still hold the
        // thread for ever: it must come at 10 kB/s on average after its first half minute.
        QElapsedTimer reading;
        reading.start();
        for (;;) {
            // mg_read returns 0 at the end of the body and below 0 on an error; either ends the
            // loop.
            const int n = mg_read(connection, buffer.data(), size_t(buffer.size()));
            if (n <= 0)
                break;
            // Checked before this chunk is counted. At 40 s, at least 100,000 bytes must already
            // have arrived: 40000 ≤ 30000 + 100000/10.
            if (reading.elapsed() > kBodyGraceMs + total / kBodyBytesPerMs) {
                error(408, u"送信に時間がかかりすぎたため、受け付けを打ち切りました。"_s, {"Connection: close"});
                return false;
            }
            total += n;
            // A refused upload is drained like a declared-too-large one, so the browser sees the
            // 413 rather than a reset.
            if (total > limit) {
                error(413, tooLarge, {"Connection: close"});
                drain();
                return false;
            }
            // Once the sink has taken some bytes and then refuses, the 500 is sent here. The
            // caller only has to clean up.
            if (!sink(buffer.constData(), n)) {
                error(500, u"受け取った内容をサーバーに保存できませんでした。"_s, {"Connection: close"});
                return false;
            }
        }
        return true;
    }

    /// What is left of a refused body is read and dropped for a while before the connection closes:
    /// a browser still sending would otherwise see the connection reset, not the refusal.
    void drain()
    {
        QByteArray buffer(kReadChunk, Qt::Uninitialized); // on the heap: CivetWeb's threads have small stacks
        QElapsedTimer draining;
        draining.start();
        // Stops after kDrainMs, or as soon as the client stops sending or closes.
        while (draining.elapsed() < kDrainMs && mg_read(connection, buffer.data(), size_t(buffer.size())) > 0) {}
    }

    /// The body, at most `limit` bytes; nullopt (and the refusal sent) when it is longer.
    std::optional<QByteArray> body(qint64 limit, const QString& tooLarge)
    {
        QByteArray bytes;
        // Collects the whole body in memory, so it is used only with small limits such as
        // kJsonBodyLimit.
        if (!readBody(limit, tooLarge, [&bytes](const char* data, int n) {
                bytes.append(data, n);
                return true;
            }))
            return std::nullopt;
        return bytes;
    }

    std::optional<QJsonObject> jsonBody()
    {
        // The order is size, then depth, then parse. Each failure sends its own refusal, so a
        // nullopt return needs no further answer from the caller.
        const std::optional<QByteArray> bytes = body(kJsonBodyLimit, u"リクエストが大きすぎます。"_s);
        if (!bytes)
            return std::nullopt;
        if (!JsonDepthWithin(*bytes, kMaxJsonDepth)) {
            error(400, u"リクエストの内容を読み取れませんでした（入れ子が深すぎます）。"_s);
            return std::nullopt;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
        // A malformed text, a top-level array and a bare scalar are all refused with the same 400.
        if (!document.isObject()) {
            error(400, u"リクエストの内容を読み取れませんでした（JSONではありません）。"_s);
            return std::nullopt;
        }
        return document.object();
    }
};

// Only stores its inputs; nothing listens until start succeeds.
WebServer::WebServer(const WebServerOptions& options, const WebParts& parts)
    : m_options(options)
    , m_parts(parts)
{}

WebServer::~WebServer()
{
    // stop returns at once when m_context is null, so an explicit stop before destruction is
    // harmless.
    stop();
}

bool WebServer::isTls() const
{
    // TLS is chosen by the certificate path alone. A missing key path surfaces later, when InitTls
    // fails.
    return !m_options.tlsCertificate.isEmpty();
}

QString WebServer::start()
{
    // A hostname or IPv6 text parses to a non-IPv4 protocol and is refused here, before any
    // library is loaded.
    const QHostAddress address(m_options.host);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return u"--listen needs an IPv4 address (for example 0.0.0.0 or 127.0.0.1), not %1"_s.arg(m_options.host);
    if (isTls() && !mg_check_feature(MG_FEATURES_TLS))
        return u"the HTTP library was built without TLS"_s;
    if (isTls()) {
        // Loaded before CivetWeb looks for "libcrypto.so" and "libssl.so": those are their names.
        for (const char* part : {"ordela-web-crypto.so", "ordela-web-ssl.so"}) {
            QString found;
            for (const QString& folder : std::as_const(m_options.tlsLibraryFolders)) {
                if (const QString path = QDir(folder).filePath(QString::fromLatin1(part)); QFileInfo::exists(path)) {
                    found = path;
                    break;
                }
            }
            if (found.isEmpty())
                return u"%1 is missing (looked in %2); install ordela again"_s.arg(
                    QString::fromLatin1(part), m_options.tlsLibraryFolders.join(u", "_s));
            if (!::dlopen(QFile::encodeName(found).constData(), RTLD_NOW | RTLD_GLOBAL))
                return u"cannot load %1: %2"_s.arg(found, QString::fromLocal8Bit(::dlerror()));
        }
    }
    // Must precede mg_start2. The TLS feature is requested only when a certificate was given.
    mg_init_library(isTls() ? MG_FEATURES_TLS : 0);
    const QByteArray ports
        = address.toString().toLatin1() + ':' + QByteArray::number(m_options.port) + (isTls() ? "s" : "");
    const QByteArray threads = QByteArray::number(m_options.threads);
    const QByteArray timeout = QByteArray::number(m_options.requestTimeoutMs);
    const QByteArray keepAlive = QByteArray::number(m_options.keepAliveTimeoutMs);
    const QByteArray backlog = QByteArray::number(m_options.listenBacklog);
    const QByteArray queue = QByteArray::number(m_options.connectionQueue);
    // Name/value pairs ended by nullptr. The QByteArrays above stay in scope through mg_start2.
    // max_request_size bounds the request head, and a larger head reaches HttpError. The empty
    // allow-origin sends no CORS permission.
    const char* configuration[] = {"listening_ports",
                                   ports.constData(),
                                   "num_threads",
                                   threads.constData(),
                                   "request_timeout_ms",
                                   timeout.constData(),
                                   "keep_alive_timeout_ms",
                                   keepAlive.constData(),
                                   "enable_keep_alive",
                                   "yes",
                                   "listen_backlog",
                                   backlog.constData(),
                                   "connection_queue",
                                   queue.constData(),
                                   "max_request_size",
                                   "16384",
                                   "enable_auth_domain_check",
                                   "no",
                                   "access_control_allow_origin",
                                   "",
                                   nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = LogMessage;
    callbacks.http_error = HttpError;
    if (isTls())
        callbacks.init_ssl = InitTls;
    mg_init_data init{};
    init.callbacks = &callbacks;
    // m_options is a member, so the pointer InitTls receives stays valid for the server's life.
    init.user_data = &m_options;
    init.configuration_options = configuration;
    // mg_start2 writes its failure text here, and it becomes part of the returned refusal.
    char text[512] = {};
    unsigned code = 0;
    mg_error_data error{&code, text, sizeof text};
    m_context = mg_start2(&init, &error);
    if (!m_context)
        return u"cannot serve on %1:%2: %3"_s.arg(m_options.host).arg(m_options.port).arg(QString::fromLocal8Bit(text));
    // Port 0 lets the system choose. The chosen port is read back into m_options.port so callers
    // can report it.
    if (m_options.port == 0) {
        mg_server_port port{};
        if (mg_get_server_ports(m_context, 1, &port) == 1)
            m_options.port = port.port;
    }
    // A handler on "/" receives every path, so all routing happens in route.
    mg_set_request_handler(m_context, "/", Handle, this);
    return QString();
}

void WebServer::stop()
{
    if (!m_context)
        return;
    // Set before mg_stop. Event streams poll it every 250 ms and return, which lets mg_stop finish
    // joining the worker threads.
    m_stopping = true;
    mg_stop(m_context);
    m_context = nullptr;
}

// Runs on a CivetWeb worker thread once per request. It resolves the session from the cookie
// before routing.
int WebServer::handle(mg_connection* connection)
{
    Request request;
    request.connection = connection;
    request.info = mg_get_request_info(connection);
    request.method = request.info->request_method;
    request.path = QString::fromUtf8(request.info->local_uri ? request.info->local_uri : "/");
    request.api = request.path.startsWith(u"/api/"_s);
    const QByteArray cookies = request.header("Cookie");
    // A cookie value that does not fit the 128-byte buffer gives no positive length, so the
    // request has no token and no session.
    char token[128] = {};
    if (!cookies.isEmpty() && mg_get_cookie(cookies.constData(), "ordela_session", token, sizeof token) > 0) {
        request.token = token;
        // The session store decides from the token and the current time. A nullopt here makes the
        // request anonymous.
        request.session = m_parts.sessions->find(request.token, NowMs());
    }
    route(request);
    if (!request.answered)
        request.error(500, u"サーバーの内部エラーです。"_s);
    // The status for CivetWeb's access log; the answer is out.
    return 200;
}

// Order matters: public pages and log-in first, then the session check, then CSRF for changing
// methods, then pages, then the API. Moving the CSRF check above log-in would lock out anyone
// without a session.
void WebServer::route(Request& request)
{
    const QString& path = request.path;
    const QByteArray& method = request.method;
    const bool get = method == "GET" || method == "HEAD";

    // What everybody may see: the log-in page and its assets.
    if (path == u"/login") {
        if (!get)
            return request.error(405, u"この操作はできません。"_s);
        return staticFile(request, u"login.html"_s);
    }
    // mid(8) strips "/static/", leaving "login.js" or "ordela.css".
    if (path == u"/static/login.js" || path == u"/static/ordela.css") {
        if (!get)
            return request.error(405, u"この操作はできません。"_s);
        return staticFile(request, path.mid(8));
    }
    if (path == u"/api/login") {
        if (method != "POST")
            return request.error(405, u"この操作はできません。"_s);
        return login(request);
    }

    // Everything else is a user's.
    if (!request.session) {
        if (request.api)
            return request.error(401, u"ログインしてください。"_s);
        // Pages redirect to the log-in page with 303, while API calls get a 401 the script can act
        // on.
        return request.send(303, "text/plain; charset=utf-8", "/login\n", {"Location: /login"});
    }
    const WebSession& session = *request.session;
    // Every changing method, logout included, must echo the session's CSRF token in a header. The
    // sizes are compared first, then CRYPTO_memcmp compares the bytes in constant time.
    if (method == "POST" || method == "DELETE" || method == "PUT" || method == "PATCH") {
        const QByteArray csrf = request.header("X-CSRF-Token");
        if (csrf.size() != session.csrf.size()
            || CRYPTO_memcmp(csrf.constData(), session.csrf.constData(), size_t(csrf.size())) != 0)
            return request.error(403,
                                 u"リクエストを受け付けられません（確認用のトークンがないか、一致しません）。"
                                 u"ページを読み込み直してください。"_s);
    }

    // Pages are read-only, so anything but GET or HEAD is a 405.
    if (!request.api) {
        if (!get)
            return request.error(405, u"この操作はできません。"_s);
        if (path == u"/")
            return staticFile(request, u"index.html"_s);
        // "/jobs/<id>" serves the same job page for any well-formed id; existence is not checked
        // here.
        if (path.startsWith(u"/jobs/"_s) && SafeSegment(path.mid(6)))
            return staticFile(request, u"job.html"_s);
        if (path.startsWith(u"/static/"_s))
            return staticFile(request, path.mid(8));
        return request.error(404, u"ページが見つかりません。"_s);
    }

    // mid(5) strips "/api/": "/api/jobs/abc/events" gives ["jobs", "abc", "events"]. "/api/jobs/"
    // gives ["jobs", ""], whose empty id fails SafeSegment and yields a 404.
    const QStringList parts = path.mid(5).split(u'/');
    const QString& what = parts.at(0);
    const QString id = parts.value(1);
    if (parts.size() > 1 && !SafeSegment(id))
        return request.error(404, u"見つかりません。"_s);

    if (what == u"logout" && parts.size() == 1) {
        if (method != "POST")
            return request.error(405, u"この操作はできません。"_s);
        // The cookie is cleared with Max-Age=0 and the same attributes it was set with, so the
        // browser drops it.
        m_parts.sessions->remove(request.token);
        return request.send(204, {}, {},
                            {"Set-Cookie: ordela_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"
                             + QByteArray(request.info->is_ssl ? "; Secure" : "")});
    }
    if (what == u"session" && parts.size() == 1) {
        if (!get)
            return request.error(405, u"この操作はできません。"_s);
        // The page takes its CSRF token from here after a reload, since the cookie is HttpOnly.
        return request.json(200,
                            QJsonObject{{u"name"_s, session.user}, {u"csrf"_s, QString::fromLatin1(session.csrf)}});
    }
    // List routes: POST "lists" uploads, and POST "lists/<id>/bind" or "lists/<id>/start" act on
    // one list. Anything else under lists is a 404.
    if (what == u"lists") {
        if (parts.size() == 1 && method == "POST")
            return uploadList(request);
        if (parts.size() == 3 && method == "POST" && parts.at(2) == u"bind")
            return bindList(request, id);
        if (parts.size() == 3 && method == "POST" && parts.at(2) == u"start")
            return startList(request, id);
        return request.error(404, u"見つかりません。"_s);
    }
    if (what == u"jobs") {
        if (parts.size() == 1) {
            if (!get)
                return request.error(405, u"この操作はできません。"_s);
            QJsonArray jobs;
            // Only the session user's jobs are listed.
            for (const QJsonObject& job : m_parts.jobs->jobs(session.user))
                jobs.append(job);
            return request.json(200, QJsonObject{{u"jobs"_s, jobs}});
        }
        if (parts.size() == 2) {
            if (method == "DELETE") {
                // The removal runs through jobs->call, and its status and body are passed on
                // unchanged. A 204 is sent without a body.
                const WebJobAnswer answer = m_parts.jobs->call([&] { return m_parts.jobs->remove(session.user, id); });
                return answer.status == 204 ? request.send(204, {}, {}) : request.json(answer.status, answer.body);
            }
            if (!get)
                return request.error(405, u"この操作はできません。"_s);
            const std::optional<QJsonObject> job = m_parts.jobs->job(session.user, id);
            if (!job)
                return request.error(404, u"ジョブが見つかりません。"_s);
            return request.json(200, *job);
        }
        if (parts.size() == 3) {
            const QString& action = parts.at(2);
            if (action == u"events" && get)
                return events(request, id);
            if (action == u"result" && get)
                return download(request, id);
            // Cancel and continue share one call, with the action choosing the job method.
            if ((action == u"cancel" || action == u"continue") && method == "POST") {
                const WebJobAnswer answer = m_parts.jobs->call([&] {
                    return action == u"cancel" ? m_parts.jobs->cancel(session.user, id)
                                               : m_parts.jobs->resume(session.user, id);
                });
                return request.json(answer.status, answer.body);
            }
        }
        return request.error(404, u"見つかりません。"_s);
    }
    return request.error(404, u"見つかりません。"_s);
}

void WebServer::login(Request& request)
{
    // The flow is body, fields, throttle, password check, then a new session. The throttle is
    // consulted before the password, so a blocked caller learns nothing about it.
    const std::optional<QJsonObject> body = request.jsonBody();
    if (!body)
        return;
    // No user's name is longer than 64: a longer one is kept by the throttle only that far, so that
    // made-up names cannot fill its memory.
    const QString name = body->value(u"name"_s).toString().left(65);
    const QString password = body->value(u"password"_s).toString();
    if (name.isEmpty() || password.isEmpty())
        return request.error(400, u"ユーザー名とパスワードを入力してください。"_s);
    const QString address = QString::fromLatin1(request.info->remote_addr);
    const qint64 now = NowMs();
    // The throttle is keyed by name and address. Retry-After is whole seconds rounded up, so 1,500
    // ms gives 2.
    if (const qint64 wait = m_parts.throttle->waitMs(name, address, now); wait > 0)
        return request.error(429, WaitText(wait), {"Retry-After: " + QByteArray::number((wait + 999) / 1000)});
    if (!m_parts.users->check(name, password)) {
        // Only failures are recorded. A success clears the record for that name.
        m_parts.throttle->failed(name, address, now);
        return request.error(401, u"ユーザー名またはパスワードが正しくありません。"_s);
    }
    m_parts.throttle->succeeded(name);
    // A session that was there is ended: a log-in never carries a token chosen by someone else.
    if (!request.token.isEmpty())
        m_parts.sessions->remove(request.token);
    // The token goes only into the HttpOnly cookie; the body carries the CSRF token the page must
    // echo.
    const auto [token, session] = m_parts.sessions->create(name, now);
    request.json(200, QJsonObject{{u"name"_s, session.user}, {u"csrf"_s, QString::fromLatin1(session.csrf)}},
                 {"Set-Cookie: ordela_session=" + token + "; HttpOnly; SameSite=Strict; Path=/"
                  + QByteArray(request.info->is_ssl ? "; Secure" : "")});
}

void WebServer::uploadList(Request& request)
{
    // The limit is shown in whole megabytes by integer division: a 50 MiB limit shows "50".
    const QString tooLarge = u"ファイルが大きすぎます。アップロードできるリストは%1MBまでです。"_s.arg(
        m_options.uploadLimit / (1024 * 1024));
    // An optional "name" query parameter of up to 1023 bytes. fileName strips folders from it, and
    // it falls back to list.csv.
    char name[1024] = {};
    const char* query = request.info->query_string;
    QString listName;
    if (query && mg_get_var(query, std::strlen(query), "name", name, sizeof name) > 0)
        listName = QFileInfo(QString::fromUtf8(name)).fileName();
    if (listName.isEmpty())
        listName = u"list.csv"_s;
    // Written to its file as it comes: an upload costs a buffer of memory, not its size.
    const WebLists::Upload upload = m_parts.lists->beginUpload();
    QFile file(upload.path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_parts.lists->dropUpload(upload);
        return request.error(500, u"リストをサーバーに保存できませんでした。"_s);
    }
    // A short write makes the sink refuse, and readBody then answers with 500.
    const bool received = request.readBody(m_options.uploadLimit, tooLarge,
                                           [&file](const char* data, int n) { return file.write(data, n) == n; });
    file.close();
    // error() is checked after close, so a failure while flushing also drops the upload. If
    // readBody succeeded but the file failed, nothing has been sent yet, so the 500 comes from
    // here.
    if (!received || file.error() != QFileDevice::NoError) {
        m_parts.lists->dropUpload(upload);
        if (!request.answered)
            request.error(500, u"リストをサーバーに保存できませんでした。"_s);
        return;
    }
    // The list is added under the session user, who is the only one find will match it for later.
    const WebListAnswer answer = m_parts.lists->add(request.session->user, listName, upload);
    request.json(answer.status, answer.body);
}

namespace {

// A missing or non-numeric column becomes -1.
ColumnBindings BindingsOf(const QJsonObject& json)
{
    ColumnBindings b;
    b.companyColumn = json.value(u"company"_s).toInt(-1);
    b.addressColumn = json.value(u"address"_s).toInt(-1);
    b.keyColumn = json.value(u"key"_s).toInt(-1);
    return b;
}

} // namespace

void WebServer::bindList(Request& request, const QString& id)
{
    const std::optional<QJsonObject> body = request.jsonBody();
    if (!body)
        return;
    const std::optional<WebList> list = m_parts.lists->find(request.session->user, id);
    if (!list)
        return request.error(404, u"リストが見つかりません。"_s);
    // role defaults to empty, column to -1 and header to true when the body leaves them out.
    const WebListAnswer answer = m_parts.lists->bind(
        *list, BindingsOf(body->value(u"bindings"_s).toObject()), body->value(u"role"_s).toString(),
        body->value(u"column"_s).toInt(-1), body->value(u"header"_s).toBool(true));
    request.json(answer.status, answer.body);
}

void WebServer::startList(Request& request, const QString& id)
{
    const std::optional<QJsonObject> body = request.jsonBody();
    if (!body)
        return;
    const QString& owner = request.session->user;
    const std::optional<WebList> list = m_parts.lists->find(owner, id);
    if (!list)
        return request.error(404, u"リストが見つかりません（開始済みのリストは、もう一度開始できません）。"_s);
    const ColumnBindings bindings = BindingsOf(body->value(u"bindings"_s).toObject());
    const bool header = body->value(u"header"_s).toBool(true);
    // shards defaults to 1; its range is left to jobs->create.
    const int shards = body->value(u"shards"_s).toInt(1);
    // The window's column numbers must name columns of the list.
    const WebListAnswer checked = m_parts.lists->bind(*list, bindings, QString(), -1, header);
    if (checked.status != 200)
        return request.json(checked.status, checked.body);
    if (const QString refusal = m_parts.lists->startRefusal(*list, bindings, header); !refusal.isEmpty())
        return request.error(400, refusal);
    // 101 lines with a header gives 100 rows. An empty list with a header gives 0, not -1.
    const int rows = std::max(0, list->lines - (header ? 1 : 0));
    const WebJobAnswer answer = m_parts.jobs->call(
        [&] { return m_parts.jobs->create(owner, list->folder, list->name, rows, bindings, header, shards); });
    request.json(answer.status, answer.body);
}

// Server-sent events. The job's JSON is pushed whenever its version changes, until the client
// leaves, the server stops or eventsSeconds pass.
void WebServer::events(Request& request, const QString& id)
{
    const QString& owner = request.session->user;
    if (!m_parts.jobs->job(owner, id))
        return request.error(404, u"ジョブが見つかりません。"_s);
    // Each stream holds a thread: some are always kept for the other requests.
    if (++m_eventStreams > std::max(1, m_options.threads - 8)) {
        --m_eventStreams;
        return request.error(503,
                             u"同時に開かれている進捗の表示が多すぎます。しばらくしてから読み込み直してください。"_s,
                             {"Retry-After: 5", "Connection: close"});
    }
    // The head is written directly, so `answered` is set by hand to keep handle from adding a 500.
    request.answered = true;
    mg_disable_connection_keep_alive(request.connection);
    const QByteArray head = "HTTP/1.1 200 OK\r\n"
                            "Content-Type: text/event-stream; charset=utf-8\r\n"
                            "Cache-Control: no-store\r\n"
                            "X-Content-Type-Options: nosniff\r\n"
                            "X-Accel-Buffering: no\r\n"
                            "Connection: close\r\n\r\n"
                            "retry: 2000\n\n";
    bool open = mg_write(request.connection, head.constData(), size_t(head.size())) > 0;
    quint64 sent = 0;
    QElapsedTimer since;
    since.start();
    qint64 lastWriteMs = 0;
    // Each exit path reaches the decrement below. The browser reconnects by itself once the
    // eventsSeconds limit ends a stream.
    while (open && !m_stopping && since.elapsed() < qint64(m_options.eventsSeconds) * 1000) {
        // `sent` starts at 0, so the first event goes out as soon as the job's version differs
        // from 0.
        const quint64 version = m_parts.jobs->version(id);
        if (version != sent) {
            const std::optional<QJsonObject> job = m_parts.jobs->job(owner, id);
            if (!job)
                break; // deleted
            const QByteArray event = "event: job\ndata: " + QJsonDocument(*job).toJson(QJsonDocument::Compact) + "\n\n";
            open = mg_write(request.connection, event.constData(), size_t(event.size())) > 0;
            sent = version;
            lastWriteMs = since.elapsed();
        } else if (since.elapsed() - lastWriteMs >= 15000) {
            open = mg_write(request.connection, ": keep-alive\n\n", 14) > 0;
            lastWriteMs = since.elapsed();
        }
        // At most one event a second; a stop is seen within a quarter of one.
        for (int i = 0; i < 4 && !m_stopping; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    --m_eventStreams;
}

// Streams the job's result file. The header gives an ASCII fallback name and the list-derived name
// percent-encoded as UTF-8.
void WebServer::download(Request& request, const QString& id)
{
    // `first` is the file's path and `second` the list's name, from which the download name is
    // derived.
    const auto found = m_parts.jobs->resultFile(request.session->user, id);
    if (!found)
        return request.error(404, u"結果ファイルがありません。"_s);
    QFile file(found->first);
    if (!file.open(QIODevice::ReadOnly))
        return request.error(404, u"結果ファイルがありません。"_s);
    const QString name = ResultName(found->second);
    request.answered = true;
    const QByteArray head = "HTTP/1.1 200 OK\r\n"
                            "Content-Type: text/csv; charset=Shift_JIS\r\n"
                            "Content-Length: "
        + QByteArray::number(file.size())
        + "\r\n"
          "Content-Disposition: attachment; filename=\"result.csv\"; filename*=UTF-8''"
        + QUrl::toPercentEncoding(name)
        + "\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "Cache-Control: no-store\r\n\r\n";
    // A HEAD request stops after the head. So does a client that is gone before the head is
    // written.
    if (mg_write(request.connection, head.constData(), size_t(head.size())) <= 0 || request.method == "HEAD")
        return;
    // Copied in 64 KiB pieces, so a large result never sits whole in memory. The loop ends at end
    // of file or on the first failed write.
    QByteArray buffer(64 * 1024, '\0');
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n <= 0 || mg_write(request.connection, buffer.constData(), size_t(n)) <= 0)
            break;
    }
}

void WebServer::staticFile(Request& request, const QString& name)
{
    // Only a single segment not starting with '.' is accepted. "/static/a/b" and hidden resource
    // names are answered 404.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return request.error(404, u"ページが見つかりません。"_s);
    QFile file(kStaticPrefix + name);
    if (!file.open(QIODevice::ReadOnly))
        return request.error(404, u"ページが見つかりません。"_s);
    // Read whole into memory, which suits the small page assets kept under kStaticPrefix.
    request.send(200, ContentType(name), file.readAll());
}

} // namespace ordela
