// SPDX-License-Identifier: MIT
// ordela-web as a user's browser meets it, without the browser: the log-in, the session and CSRF
// checks, one user's jobs hidden from another, the upload limit, the log-in throttle, the users file's
// refusals, and real jobs run by ordela-batch (the stand-in map site, the real directory service)
// whose result is the bytes ordela-batch writes by itself, also after a cancel and 続きから and after
// the server is killed.
#include "support/BatchRunFixture.h"
#include "support/DirectoryProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpSocket>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <sys/stat.h>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

// Runs ordela-web as a child process on a loopback port and talks to it over HTTP through Client,
// which keeps one cookie jar and one CSRF token per simulated browser. initTestCase adds three
// users through the program's own user command, stores the bytes ordela-batch writes directly as
// the reference result, writes a slowed deploy file and starts the shared server. Job tests upload
// the fixture list, bind its columns, start the job and poll its JSON until a wanted state, then
// compare the download with the reference. The kill tests restart the shared server, so later
// slots rely on startServer keeping m_port current.
const QString kPassword = u"correct horse 1"_s;

// Snapshot of one finished reply. status stays 0 when no HTTP status came back, for example after
// an abort or a refused or non-HTTP connection, and json is empty when the body is not a JSON
// object.
struct Reply
{
    int status = 0;
    QByteArray body;
    QJsonObject json;
    QNetworkReply* raw = nullptr;
    // send stores every header name lower-cased, and header() lower-cases its argument too, so
    // "Set-Cookie" and "set-cookie" find the same value.
    QByteArray header(const char* name) const { return headers.value(QByteArray(name).toLower()); }
    QHash<QByteArray, QByteArray> headers;
};

// One browser's worth of HTTP: its own cookies, the CSRF token of its session.
class Client
{
public:
    explicit Client(quint16 port, const QString& scheme = u"http"_s)
        : m_base(u"%1://127.0.0.1:%2"_s.arg(scheme).arg(port))
    {
        // The test's own certificate, made a moment ago: trusted for this connection only.
        QObject::connect(&m_manager, &QNetworkAccessManager::sslErrors,
                         [](QNetworkReply* reply, const QList<QSslError>&) { reply->ignoreSslErrors(); });
    }

    // Waits up to 60 s while pumping the event loop, then aborts; the Reply then holds whatever
    // was received. withCsrf false lets a caller supply its own token header, or none at all.
    Reply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
               const QList<std::pair<QByteArray, QByteArray>>& headers = {}, bool withCsrf = true)
    {
        QNetworkRequest request(QUrl(m_base + path));
        // Manual redirects, so a 303 to /login is seen as a 303 with its Location header instead
        // of being followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        if (withCsrf && !csrf.isEmpty())
            request.setRawHeader("X-CSRF-Token", csrf);
        // Extra headers are set after the CSRF header, so an X-CSRF-Token given here replaces the
        // session's token.
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 60000))
            reply->abort();
        Reply r;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.json = QJsonDocument::fromJson(r.body).object();
        for (const auto& [name, value] : reply->rawHeaderPairs())
            r.headers.insert(name.toLower(), value);
        // Reply holds copies of the status, body and headers, so the QNetworkReply can be
        // released.
        reply->deleteLater();
        return r;
    }
    Reply get(const QString& path) { return send("GET", path); }
    Reply post(const QString& path, const QJsonObject& json)
    {
        return send("POST", path, QJsonDocument(json).toJson(QJsonDocument::Compact));
    }

    // Only a 200 stores the session's CSRF token, taken from the reply's JSON. A failed login
    // keeps the earlier token.
    Reply login(const QString& name, const QString& password = kPassword)
    {
        Reply r = post(u"/api/login"_s, QJsonObject{{u"name"_s, name}, {u"password"_s, password}});
        if (r.status == 200)
            csrf = r.json.value(u"csrf"_s).toString().toLatin1();
        return r;
    }

    // The first cookie for the base URL as name=value, or empty before any login. Raw-socket tests
    // put it into their own Cookie header.
    QByteArray cookie()
    {
        for (const QNetworkCookie& c : m_manager.cookieJar()->cookiesForUrl(QUrl(m_base)))
            return c.toRawForm(QNetworkCookie::NameAndValueOnly);
        return QByteArray();
    }

    // Public, so tests can clear the token or write it into raw requests.
    QByteArray csrf;

private:
    QString m_base;
    QNetworkAccessManager m_manager;
};

} // namespace

// The private slots share one server and run in declaration order. cleanupTestCase also kills job
// runs the server left going.
class WebTest : public QObject
{
    Q_OBJECT

private:
    // Owns the test folder, the map site and the directory process. The binary paths come from
    // compile definitions.
    BatchRunFixture m_fixture{QStringLiteral(ORDELA_BATCH_BINARY), QStringLiteral(ORDELA_DIRECTORY_BINARY)};
    std::unique_ptr<QProcess> m_server;
    quint16 m_port = 0;
    // State folder of the shared server: jobPids reads job records below it, and cleanupTestCase
    // looks for it in process command lines.
    QString m_state;
    QString m_users;
    // Deploy file with pauseMs 700, so a run lasts long enough for a cancel or a kill to reach it
    // mid-way.
    QString m_slowDeploy;
    // What ordela-batch wrote directly for the fixture list. Every completed job's download must
    // equal it byte for byte.
    QByteArray m_expected;

    // Runs ordela-web to its end with input on stdin. Closing the write channel ends its stdin
    // after the input, so a password prompt sees one line and then the end.
    ProcessEnd runWeb(const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess process;
        EndWithTheTest(process);
        process.start(QStringLiteral(ORDELA_WEB_BINARY), arguments);
        process.write(input);
        process.closeWriteChannel();
        return WaitForEnd(process, kProcessTestTimeoutMs);
    }

    // ordela-web on a free loopback port; its runs are slowed so that a cancel or a kill meets them mid-way.
    void startServer()
    {
        m_server = m_fixture.startProgram(QStringLiteral(ORDELA_WEB_BINARY),
                                          {u"--listen"_s, u"127.0.0.1:0"_s, u"--state"_s, m_state, u"--users"_s,
                                           m_users, u"--deploy"_s, m_slowDeploy, u"--upload-limit"_s, u"1"_s,
                                           // runs that outlive a crashed test end by themselves soon
                                           u"--give-up-after"_s, u"2m"_s},
                                          m_fixture.environment());
        // stderr accumulates across polls, since the serving line may arrive in pieces.
        QByteArray err;
        static const QRegularExpression serving(u"serving http://127.0.0.1:(\\d+)/"_s);
        QRegularExpressionMatch match;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += m_server->readAllStandardError();
                         match = serving.match(QString::fromLocal8Bit(err));
                         // Stops early when the process has exited, so a start-up failure shows
                         // its stderr instead of waiting out the timeout.
                         return match.hasMatch() || m_server->state() == QProcess::NotRunning;
                     },
                     kTestTimeoutMs),
                 err.constData());
        // On failure QVERIFY2 returns from startServer, and m_port keeps its previous value.
        QVERIFY2(match.hasMatch(), err.constData());
        m_port = quint16(match.captured(1).toUInt());
    }

    // SIGKILL gives the server no chance to end anything. The job runs it started are separate
    // processes and can outlive it, which serverKilledRunLives checks.
    void killServer()
    {
        if (!m_server)
            return;
        m_server->kill();
        m_server->waitForFinished();
        m_server.reset();
    }

    // The runs a job's folder says are going: a test ends them, as the server does not.
    QList<qint64> jobPids(const QString& id = {})
    {
        QList<qint64> pids;
        QDir jobs(m_state + u"/jobs"_s);
        for (const QString& name : jobs.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (!id.isEmpty() && name != id)
                continue;
            // A job.json that does not parse as an object yields an empty object, so it adds no
            // pids.
            const QJsonObject job
                = QJsonDocument::fromJson(ReadFileBytes(jobs.filePath(name + u"/job.json"_s))).object();
            // Each pid is stored as a JSON number, read as a double and narrowed to qint64.
            for (const QJsonValue p : job.value(u"processes"_s).toArray())
                pids.append(qint64(p[u"pid"_s].toDouble()));
        }
        return pids;
    }

    QString upload(Client& client, const QByteArray& bytes, const QString& name = u"会社リスト.csv"_s)
    {
        // The file name travels percent-encoded in the query and the list bytes are the body. A
        // status other than 201 is logged and gives an empty id.
        const Reply r
            = client.send("POST", u"/api/lists?name="_s + QString::fromLatin1(QUrl::toPercentEncoding(name)), bytes);
        if (r.status != 201)
            qWarning() << "upload:" << r.status << r.body;
        return r.json.value(u"id"_s).toString();
    }

    // The list bound as the window binds it: a click per title with the role chosen, then 取得開始.
    QString startJob(Client& client, int shards = 1)
    {
        // An empty id here makes startJob return empty too, which callers check with QVERIFY.
        const QString list = upload(client, ReadFileBytes(m_fixture.listPath()));
        if (list.isEmpty())
            return QString();
        // Every role starts unbound at -1. Each bind request sends the current bindings plus one
        // click, and the server's answer becomes the next request's bindings.
        QJsonObject bindings{{u"company"_s, -1}, {u"address"_s, -1}, {u"key"_s, -1}};
        // Key in column 0, company in 1, address in 2, with the first line taken as a header.
        for (const auto& [role, column] : {std::pair{u"company"_s, 1}, {u"address"_s, 2}, {u"key"_s, 0}}) {
            const Reply r = client.post(
                u"/api/lists/%1/bind"_s.arg(list),
                {{u"bindings"_s, bindings}, {u"role"_s, role}, {u"column"_s, column}, {u"header"_s, true}});
            bindings = r.json.value(u"bindings"_s).toObject();
        }
        const Reply r = client.post(u"/api/lists/%1/start"_s.arg(list),
                                    {{u"bindings"_s, bindings}, {u"header"_s, true}, {u"shards"_s, shards}});
        if (r.status != 201)
            qWarning() << "start:" << r.status << r.body;
        return r.json.value(u"job"_s).toString();
    }

    // The first `count` events of a job's stream, read as a browser's EventSource reads them.
    QByteArray readEvents(Client& client, const QString& job, int count)
    {
        // Raw HTTP/1.1 over a socket with the session cookie. The event stream does not end, so
        // the read stops once count job events have arrived and the socket is then aborted.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(kTestTimeoutMs))
            return "<no connection>";
        const QByteArray cookie = client.cookie();
        socket.write("GET /api/jobs/" + job.toLatin1() + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie
                     + "\r\nAccept: text/event-stream\r\n\r\n");
        QByteArray read;
        const bool enough = QTest::qWaitFor(
            [&] {
                read += socket.readAll();
                // count() counts occurrences in everything read so far, so events split across
                // reads are still counted once they are complete.
                return read.count("event: job") >= count;
            },
            kTestTimeoutMs);
        // On timeout the bytes read so far are returned, and the caller's checks fail on them.
        Q_UNUSED(enough);
        socket.abort();
        return read;
    }

    // Polls GET /api/jobs/<id> until the state is one of states or timeoutMs passes. The last JSON
    // seen is returned either way.
    QJsonObject waitForState(Client& client, const QString& job, const QStringList& states,
                             int timeoutMs = kBatchTestTimeoutMs)
    {
        QJsonObject last;
        const bool reached = QTest::qWaitFor(
            [&] {
                last = client.get(u"/api/jobs/"_s + job).json;
                return states.contains(last.value(u"state"_s).toString());
            },
            timeoutMs);
        Q_UNUSED(reached); // the caller looks at the state
        return last;
    }

    QJsonObject waitForRows(Client& client, const QString& job, int rows)
    {
        QJsonObject last;
        const bool reached = QTest::qWaitFor(
            [&] {
                last = client.get(u"/api/jobs/"_s + job).json;
                // completed also ends the wait, in case the list has fewer rows than asked for.
                // Callers that need a run mid-way then see completed and fail.
                return last.value(u"rowsDone"_s).toInt() >= rows || last.value(u"state"_s).toString() == u"completed";
            },
            kBatchTestTimeoutMs);
        Q_UNUSED(reached);
        return last;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_fixture.setUp();
        m_state = m_fixture.path(u"state"_s);
        m_users = m_fixture.path(u"web-users"_s);
        for (const QString& name : {u"alice"_s, u"bob"_s, u"dave"_s}) {
            const ProcessEnd added
                = runWeb({u"user"_s, u"add"_s, name, u"--users"_s, m_users}, kPassword.toUtf8() + '\n');
            QVERIFY2(added.exitCode == 0, added.err.constData());
        }
        // A password is never an argument and the file is the server's alone.
        struct stat info
        {};
        QCOMPARE(::stat(QFile::encodeName(m_users).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(!ReadFileBytes(m_users).contains(kPassword.toUtf8()));
        // The list command prints one name per line, the three added above.
        QCOMPARE(runWeb({u"user"_s, u"list"_s, u"--users"_s, m_users}).out, QByteArray("alice\nbob\ndave\n"));

        // What ordela-batch writes by itself for the list and the bindings the jobs use.
        const ProcessEnd direct = m_fixture.runBatch(m_fixture.arguments(m_fixture.path(u"direct.csv"_s)));
        QVERIFY2(direct.exitCode == 0, direct.err.constData());
        m_expected = ReadFileBytes(m_fixture.path(u"direct.csv"_s));

        RunSettings slow = m_fixture.sites().deploy();
        // 700 ms between requests stretches each run over several seconds of polling.
        slow.pauseMs = 700;
        m_slowDeploy = m_fixture.path(u"slow.ini"_s);
        QVERIFY(WriteDeployIni(m_slowDeploy, slow));
        startServer();
    }

    void cleanupTestCase()
    {
        killServer();
        // Runs named in any job.json are killed first.
        for (const qint64 pid : jobPids())
            ::kill(pid_t(pid), SIGKILL);
        // Also a run no job.json names any more (a test that failed half-way): every process whose
        // arguments name the test's state folder.
        const QDir proc(u"/proc"_s);
        for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            // Only numeric /proc entries are processes.
            const qint64 pid = entry.toLongLong(&number);
            if (number && pid != ::getpid()
                && ReadFileBytes(proc.filePath(entry + u"/cmdline"_s)).contains(QFile::encodeName(m_state)))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    // Pages answer 303 to /login, the log-in page itself answers 200 with a form, and API paths
    // answer 401 with a JSON message.
    void withoutSession_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("start page") << QByteArray("GET") << u"/"_s << 303;
        QTest::newRow("a job's page") << QByteArray("GET") << u"/jobs/abc"_s << 303;
        QTest::newRow("a script") << QByteArray("GET") << u"/static/app.js"_s << 303;
        QTest::newRow("log-in page") << QByteArray("GET") << u"/login"_s << 200;
        QTest::newRow("jobs") << QByteArray("GET") << u"/api/jobs"_s << 401;
        QTest::newRow("session") << QByteArray("GET") << u"/api/session"_s << 401;
        QTest::newRow("upload") << QByteArray("POST") << u"/api/lists?name=a.csv"_s << 401;
        QTest::newRow("delete") << QByteArray("DELETE") << u"/api/jobs/abc"_s << 401;
    }
    void withoutSession()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        Client anybody(m_port);
        // A small body goes with every method, so the upload row has content to refuse.
        const Reply r = anybody.send(method, path, "a,b\r\n");
        QCOMPARE(r.status, status);
        if (status == 303)
            QCOMPARE(r.header("location"), QByteArray("/login"));
        if (status == 401)
            QVERIFY2(!r.json.value(u"message"_s).toString().isEmpty(), r.body.constData());
        if (status == 200)
            QVERIFY(r.body.contains("<form"));
    }

    // A request's head is bounded: a huge one is refused at once, in the API's words.
    void oversizedHead()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(socket.waitForConnected(kTestTimeoutMs));
        // One header of 64 KiB. The wait ends on the JSON body's closing brace or on the close.
        socket.write("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return answer.contains("}") || socket.state() == QAbstractSocket::UnconnectedState;
            },
            kTestTimeoutMs));
        QVERIFY2(answer.startsWith("HTTP/1.1 4"), answer.constData());
        QVERIFY2(answer.contains(u"リクエストを読み取れませんでした"_s.toUtf8()), answer.constData());
    }

    // An upload said to be over the limit is refused with the limit in words, what the browser still
    // sends is dropped, and the connection is closed: nothing of the body is kept.
    void overLimitUploadClosesTheConnection()
    {
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(socket.waitForConnected(kTestTimeoutMs));
        // A 2 MiB body against the 1 MB limit, so Content-Length alone already says too much.
        const QByteArray body(2 * 1024 * 1024, 'a');
        // A raw socket, so the head with its Content-Length goes out before the body and the
        // server's close can be observed.
        socket.write("POST /api/lists?name=a.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + alice.cookie()
                     + "\r\nX-CSRF-Token: " + alice.csrf + "\r\nContent-Length: " + QByteArray::number(body.size())
                     + "\r\n\r\n");
        socket.write(body);
        QByteArray answer;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         answer += socket.readAll();
                         return socket.state() == QAbstractSocket::UnconnectedState;
                     },
                     kTestTimeoutMs),
                 answer.constData());
        // Read again after the close, since bytes may have arrived together with the disconnect.
        answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
        QVERIFY(answer.contains(u"1MBまで"_s.toUtf8()));
        // No unfinished upload folder, whose name contains .new-, may be left behind, hidden ones
        // included.
        QVERIFY(QDir(m_state + u"/lists"_s)
                    .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)
                    .filter(u".new-"_s)
                    .isEmpty());
    }

    // Bodies the API cannot use are refused in words, and the server goes on serving.
    void badJsonBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not JSON") << QByteArray("name=alice");
        QTest::newRow("an array") << QByteArray("[1,2]");
        QTest::newRow("nested a thousand deep") << QByteArray(1000, '[') + QByteArray(1000, ']');
        // Each of the 500 spaces becomes {"a": and is followed by 1 and 500 closing braces: 500
        // objects nested in one another.
        QTest::newRow("objects nested deep")
            << QByteArray(500 * 5, ' ').replace(" ", "{\"a\":") + "1" + QByteArray(500, '}');
    }
    void badJsonBodies()
    {
        QFETCH(QByteArray, body);
        Client anybody(m_port);
        const Reply r = anybody.send("POST", u"/api/login"_s, body);
        QCOMPARE(r.status, 400);
        QVERIFY2(r.json.value(u"message"_s).toString().contains(u"読み取れませんでした"_s), r.body.constData());
        // A fresh client logs in after each refusal, showing the server still answers.
        QCOMPARE(Client(m_port).login(u"bob"_s).status, 200);
    }

    void sessionCookieAndLogout()
    {
        Client alice(m_port);
        const Reply in = alice.login(u"alice"_s);
        QCOMPARE(in.status, 200);
        const QByteArray cookie = in.header("set-cookie");
        // Over plain HTTP the cookie is HttpOnly and SameSite=Strict but not Secure, since a
        // browser would not send a Secure cookie over http.
        QVERIFY2(cookie.startsWith("ordela_session=") && cookie.contains("HttpOnly")
                     && cookie.contains("SameSite=Strict") && !cookie.contains("Secure"),
                 cookie.constData());
        QCOMPARE(alice.get(u"/api/session"_s).json.value(u"name"_s).toString(), u"alice"_s);
        QCOMPARE(alice.send("POST", u"/api/logout"_s).status, 204);
        // Ended on the server: the same cookie is no session any more.
        QCOMPARE(alice.get(u"/api/session"_s).status, 401);
        Client stranger(m_port);
        QCOMPARE(stranger.login(u"alice"_s, u"wrong password"_s).status, 401);
        QCOMPARE(stranger.login(u"nobody"_s).status, 401);
    }

    void csrf_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("missing") << QByteArray() << 403;
        QTest::newRow("wrong") << QByteArray("not-the-token") << 403;
        // csrf() swaps the words other and right for bob's and alice's real tokens.
        QTest::newRow("another session's") << QByteArray("other") << 403;
        QTest::newRow("right") << QByteArray("right") << 404; // then the job is looked for
    }
    void csrf()
    {
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        Client other(m_port);
        QCOMPARE(other.login(u"bob"_s).status, 200);
        const QByteArray sent = token == "right" ? alice.csrf : token == "other" ? other.csrf : token;
        // Cleared so that send() adds no token of its own. The header list alone decides what goes
        // out.
        alice.csrf.clear();
        const QList<std::pair<QByteArray, QByteArray>> headers = sent.isEmpty()
            ? QList<std::pair<QByteArray, QByteArray>>{}
            : QList<std::pair<QByteArray, QByteArray>>{{"X-CSRF-Token", sent}};
        for (const auto& [method, path] : {std::pair{QByteArray("POST"), u"/api/jobs/nosuchjob/cancel"_s},
                                           {QByteArray("DELETE"), u"/api/jobs/nosuchjob"_s},
                                           {QByteArray("POST"), u"/api/lists?name=a.csv"_s}}) {
            const Reply r = alice.send(method, path, "a,b\r\n", headers, false);
            // With the right token, the job routes reach the lookup and answer 404 for nosuchjob,
            // while the upload succeeds with 201.
            const int expected = status == 404 && path.startsWith(u"/api/lists"_s) ? 201 : status;
            QVERIFY2(r.status == expected,
                     qPrintable(u"%1 %2: %3 %4"_s.arg(QString::fromLatin1(method), path)
                                    .arg(r.status)
                                    .arg(QString::fromUtf8(r.body))));
            QVERIFY(expected == 201 || !r.json.value(u"message"_s).toString().isEmpty());
        }
    }

    void uploadRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // One byte over 1 MB.
        QTest::newRow("over the limit") << QByteArray(1024 * 1024 + 1, 'a') << 413 << u"1MB"_s;
        QTest::newRow("empty") << QByteArray() << 400 << u"ファイルが空です"_s;
        // PK\x03\x04 is the zip signature that a workbook file starts with.
        QTest::newRow("Excel workbook") << QByteArray("PK\x03\x04rest of a zip", 18) << 400 << u"Excelのブック"_s;
        // The explicit length 7 keeps the NUL byte in the upload.
        QTest::newRow("not text") << QByteArray("a,b\0c\r\n", 7) << 400 << u"テキストのファイルではありません"_s;
    }
    void uploadRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, message);
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const Reply r = alice.send("POST", u"/api/lists?name=big.csv"_s, bytes);
        QCOMPARE(r.status, status);
        QVERIFY2(r.json.value(u"message"_s).toString().contains(message), r.body.constData());
    }

    void previewAndBindings()
    {
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const Reply uploaded = alice.send("POST", u"/api/lists?name=x.csv"_s, ReadFileBytes(m_fixture.listPath()));
        QCOMPARE(uploaded.status, 201);
        QCOMPARE(uploaded.json.value(u"encoding"_s).toString(), u"utf-8"_s); // with its byte-order mark
        QVERIFY(uploaded.json.value(u"columns"_s).toInt() >= 3);
        const QJsonArray preview = uploaded.json.value(u"preview"_s).toArray();
        QCOMPARE(preview.size(), 8); // the window's grid: the first lines, the header among them
        QVERIFY(preview.at(1).toArray().at(2).toString().contains(u"県"_s)
                || preview.at(1).toArray().at(2).toString().contains(u"都"_s));
        QVERIFY(uploaded.json.value(u"lines"_s).toInt() > 8);
        const QString id = uploaded.json.value(u"id"_s).toString();
        // Without a byte-order mark a list is code page 932, as in the window: "会社,住所".
        const Reply cp932
            = alice.send("POST", u"/api/lists?name=y.csv"_s, QByteArray("\x89\xEF\x8E\xD0,\x8F\x5A\x8F\x8A\r\n"));
        QCOMPARE(cp932.json.value(u"encoding"_s).toString(), u"cp932"_s);
        QCOMPARE(cp932.json.value(u"preview"_s).toArray().at(0).toArray().at(1).toString(), u"住所"_s);
        const QJsonObject none{{u"company"_s, -1}, {u"address"_s, -1}, {u"key"_s, -1}};
        // The address column must look like addresses: the company names do not.
        Reply r = alice.post(u"/api/lists/%1/bind"_s.arg(id),
                             {{u"bindings"_s, QJsonObject{{u"company"_s, 1}, {u"address"_s, -1}, {u"key"_s, -1}}},
                              {u"role"_s, u"address"_s},
                              {u"column"_s, 1},
                              {u"header"_s, true}});
        QCOMPARE(r.json.value(u"bindings"_s).toObject().value(u"company"_s).toInt(), -1); // the click took the column
        QCOMPARE(r.json.value(u"ready"_s).toBool(), false);
        QVERIFY(r.json.value(u"why"_s).toString().contains(u"企業名"_s));
        // This bind sends only bindings, with no role or column, and the server names the address
        // binding as wrong.
        r = alice.post(
            u"/api/lists/%1/bind"_s.arg(id),
            {{u"bindings"_s, QJsonObject{{u"company"_s, 2}, {u"address"_s, 1}, {u"key"_s, -1}}}, {u"header"_s, true}});
        QCOMPARE(r.json.value(u"why"_s).toString(), u"住所項目の関連付け設定が正しくありません。"_s);
        // A start with nothing bound is refused with 400.
        QCOMPARE(alice.post(u"/api/lists/%1/start"_s.arg(id), {{u"bindings"_s, none}, {u"header"_s, true}}).status,
                 400);
        Client bob(m_port);
        QCOMPARE(bob.login(u"bob"_s).status, 200);
        // bob gets 404 for alice's list, the same answer as for a list that does not exist.
        QCOMPARE(bob.post(u"/api/lists/%1/bind"_s.arg(id), {{u"bindings"_s, none}}).status, 404);
    }

    void loginThrottle()
    {
        Client guesser(m_port);
        // Five wrong passwords for dave. dave is used only here, so the hold touches no other
        // slot.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(guesser.login(u"dave"_s, u"guess %1"_s.arg(i)).status, 401);
        // The right password too is refused now, without a look at it.
        const Reply r = guesser.login(u"dave"_s);
        QCOMPARE(r.status, 429);
        QVERIFY2(r.json.value(u"message"_s).toString().contains(u"ログインの試行が多すぎます"_s), r.body.constData());
        // The refusal carries a Retry-After header.
        QVERIFY(!r.header("retry-after").isEmpty());
        // Another name from the same address is not held by dave's failures.
        QCOMPARE(Client(m_port).login(u"bob"_s).status, 200);
    }

    void usersFileRefused_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("readable by others") << u"644"_s << u"chmod 600"_s;
        QTest::newRow("group may write") << u"620"_s << u"chmod 600"_s;
        QTest::newRow("missing") << u"missing"_s << u"does not exist"_s;
        QTest::newRow("a folder") << u"folder"_s << u"not a file"_s;
        QTest::newRow("not a users file") << u"garbage"_s << u"NAME:HASH"_s;
    }
    void usersFileRefused()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        // Each row gets its own users path and state folder, so rows share no files.
        const QString path = m_fixture.path(u"users-"_s + setup);
        if (setup == u"folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (setup != u"missing") {
            // The mode rows copy the real users file, so only its permission bits differ.
            WriteFileBytes(path, setup == u"garbage" ? QByteArray("just some text\n") : ReadFileBytes(m_users));
            ::chmod(QFile::encodeName(path).constData(), setup == u"garbage" ? 0600 : mode_t(setup.toUInt(nullptr, 8)));
        }
        const ProcessEnd end
            = runWeb({u"--listen"_s, u"127.0.0.1:0"_s, u"--state"_s, m_fixture.path(u"state-"_s + setup), u"--users"_s,
                      path, u"--deploy"_s, m_slowDeploy});
        // Exit code 2 and no serving line: the server stops before it listens.
        QCOMPARE(end.exitCode, 2);
        QVERIFY2(end.err.contains(message.toUtf8()), end.err.constData());
        QVERIFY(!end.err.contains("serving"));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        // The upper-case words are replaced in commandLine() by paths of this run.
        const QStringList serve{u"--state"_s, u"STATE"_s, u"--users"_s, u"USERS"_s, u"--deploy"_s, u"DEPLOY"_s};
        QTest::newRow("version") << QStringList{u"--version"_s} << 0 << u"ordela-web "_s;
        QTest::newRow("help") << QStringList{u"--help"_s} << 0 << u"--insecure-http"_s;
        QTest::newRow("unknown option") << QStringList{u"--no-such"_s} << 2 << u"no-such"_s;
        QTest::newRow("plain HTTP beyond loopback")
            << QStringList{u"--listen"_s, u"0.0.0.0:0"_s} + serve << 2 << u"--insecure-http"_s;
        QTest::newRow("IPv6") << QStringList{u"--listen"_s, u"[::1]:0"_s} + serve << 2 << u"IPv4"_s;
        QTest::newRow("bad port") << QStringList{u"--listen"_s, u"127.0.0.1:http"_s} + serve << 2 << u"HOST:PORT"_s;
        QTest::newRow("no such settings file")
            << QStringList{u"--listen"_s, u"127.0.0.1:0"_s, u"--deploy"_s, u"/nonexistent.ini"_s} << 2
            << u"does not exist"_s;
        // Two servers on one state folder would both start its queued jobs.
        QTest::newRow("state folder served already")
            << QStringList{u"--listen"_s, u"127.0.0.1:0"_s, u"--state"_s, u"SERVED"_s, u"--users"_s, u"USERS"_s} << 2
            << u"another ordela-web"_s;
        QTest::newRow("a password as an argument")
            << QStringList{u"user"_s, u"add"_s, u"eve"_s, u"secret-password"_s} << 2 << u"usage"_s;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        // SERVED becomes the shared server's state folder, which is in use while that server runs.
        arguments.replaceInStrings(u"SERVED"_s, m_state);
        arguments.replaceInStrings(u"STATE"_s, m_fixture.path(u"state-cli"_s));
        arguments.replaceInStrings(u"USERS"_s, m_users);
        arguments.replaceInStrings(u"DEPLOY"_s, m_slowDeploy);
        const ProcessEnd end = runWeb(arguments);
        QCOMPARE(end.exitCode, exitCode);
        // out and err are joined, so the expected text may come on either stream.
        const QByteArray output = end.out + end.err;
        QVERIFY2(output.contains(said.toUtf8()), output.constData());
        QVERIFY(!end.err.contains("serving"));
    }

    // The directory's TlsCertificate and TlsKey make it HTTPS on any address, and the cookie Secure.
    void httpsWithTheDeployCertificate()
    {
        const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
        QVERIFY2(!openssl.isEmpty(), "the openssl tool is missing (scripts/install-deps.sh installs it)");
        QProcess make;
        EndWithTheTest(make);
        make.start(openssl,
                   {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-days"_s, u"1"_s, u"-subj"_s,
                    u"/CN=127.0.0.1"_s, u"-keyout"_s, m_fixture.path(u"key.pem"_s), u"-out"_s,
                    m_fixture.path(u"cert.pem"_s)});
        QCOMPARE(WaitForEnd(make, kProcessTestTimeoutMs).exitCode, 0);
        const QString deploy = m_fixture.path(u"tls.ini"_s);
        // Appends the TLS entries to a copy of the slow deploy file. cert.pem and key.pem are
        // written beside it.
        WriteFileBytes(deploy, ReadFileBytes(m_slowDeploy) + "\nTlsCertificate=cert.pem\nTlsKey=key.pem\n");
        auto server
            = m_fixture.startProgram(QStringLiteral(ORDELA_WEB_BINARY),
                                     {u"--listen"_s, u"0.0.0.0:0"_s, u"--state"_s, m_fixture.path(u"state-tls"_s),
                                      u"--users"_s, m_users, u"--deploy"_s, deploy},
                                     m_fixture.environment());
        QByteArray err;
        static const QRegularExpression serving(u"serving https://0.0.0.0:(\\d+)/"_s);
        QRegularExpressionMatch match;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += server->readAllStandardError();
                match = serving.match(QString::fromLocal8Bit(err));
                return match.hasMatch() || server->state() == QProcess::NotRunning;
            },
            kTestTimeoutMs));
        QVERIFY2(match.hasMatch(), err.constData());
        const quint16 port = quint16(match.captured(1).toUInt());
        Client browser(port, u"https"_s);
        const Reply in = browser.login(u"bob"_s);
        QCOMPARE(in.status, 200);
        QVERIFY2(in.header("set-cookie").contains("; Secure"), in.header("set-cookie").constData());
        QCOMPARE(browser.get(u"/api/session"_s).json.value(u"name"_s).toString(), u"bob"_s);
        // A plain http client gets no HTTP status at all, so status stays 0.
        QCOMPARE(Client(port).get(u"/login"_s).status, 0); // no answer in plain HTTP
        QCOMPARE(server->state(), QProcess::Running);
        // This server has its own state folder and is killed here, and the shared server keeps
        // running.
        server->kill();
        server->waitForFinished();
    }

    // A job from upload to download: the bytes ordela-batch writes for the same list and bindings.
    void jobGivesBatchBytes_data()
    {
        QTest::addColumn<int>("shards");
        QTest::newRow("one process") << 1;
        QTest::newRow("two shards and the merge") << 2;
    }
    void jobGivesBatchBytes()
    {
        QFETCH(int, shards);
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const QString job = startJob(alice, shards);
        QVERIFY(!job.isEmpty());
        const QJsonObject done = waitForState(alice, job, {u"completed"_s, u"failed"_s, u"interrupted"_s});
        QVERIFY2(done.value(u"state"_s).toString() == u"completed", QJsonDocument(done).toJson().constData());
        QCOMPARE(done.value(u"stateText"_s).toString(), u"完了"_s);
        QCOMPARE(done.value(u"rowsDone"_s).toInt(), done.value(u"rows"_s).toInt());
        const QJsonObject sources = done.value(u"sources"_s).toObject();
        int counted = 0;
        // The five source counts must add up to the row count, so each row is counted exactly
        // once.
        for (const QString& key : {u"search"_s, u"place"_s, u"service"_s, u"none"_s, u"skipped"_s})
            counted += sources.value(key).toInt();
        QCOMPARE(counted, done.value(u"rows"_s).toInt());
        QVERIFY(sources.value(u"service"_s).toInt() >= 1);
        QCOMPARE(done.value(u"shards"_s).toArray().size(), shards);

        const Reply result = alice.get(done.value(u"download"_s).toString());
        QCOMPARE(result.status, 200);
        QCOMPARE(result.body, m_expected);
        // The result is Shift_JIS CSV, and its file name is sent as filename* in UTF-8
        // percent-encoding.
        QCOMPARE(result.header("content-type"), QByteArray("text/csv; charset=Shift_JIS"));
        QVERIFY2(result.header("content-disposition")
                     .contains(QByteArray(QByteArray("filename*=UTF-8''")
                                          + QUrl::toPercentEncoding(u"会社リスト_result.csv"_s))),
                 result.header("content-disposition").constData());

        // Only its owner sees it.
        Client bob(m_port);
        QCOMPARE(bob.login(u"bob"_s).status, 200);
        // Every route bob tries on alice's job answers 404, as for a job that does not exist.
        const QList<std::pair<QByteArray, QString>> others{{"GET", u"/api/jobs/%1"_s.arg(job)},
                                                           {"GET", u"/api/jobs/%1/result"_s.arg(job)},
                                                           {"GET", u"/api/jobs/%1/events"_s.arg(job)},
                                                           {"POST", u"/api/jobs/%1/continue"_s.arg(job)},
                                                           {"DELETE", u"/api/jobs/%1"_s.arg(job)}};
        for (const auto& [method, path] : others)
            QCOMPARE(bob.send(method, path).status, 404);
        QVERIFY(bob.get(u"/api/jobs"_s).json.value(u"jobs"_s).toArray().isEmpty());
        // alice's job list shows this job first.
        QCOMPARE(alice.get(u"/api/jobs"_s).json.value(u"jobs"_s).toArray().first().toObject().value(u"id"_s).toString(),
                 job);

        // Deleting it removes its files.
        QCOMPARE(alice.send("DELETE", u"/api/jobs/"_s + job).status, 204);
        QCOMPARE(alice.get(u"/api/jobs/"_s + job).status, 404);
        QVERIFY(!QFileInfo::exists(m_state + u"/jobs/"_s + job));
    }

    void cancelThenContinue()
    {
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const QString job = startJob(alice);
        QVERIFY(!job.isEmpty());
        // At least 3 rows done but not completed, so the cancel below meets the run mid-way.
        QVERIFY(waitForRows(alice, job, 3).value(u"state"_s).toString() != u"completed");

        // One job at a time: a second one waits and says where it stands; a cancel ends it at once.
        const QString second = startJob(alice);
        const QJsonObject waiting = alice.get(u"/api/jobs/"_s + second).json;
        QCOMPARE(waiting.value(u"state"_s).toString(), u"queued"_s);
        QCOMPARE(waiting.value(u"stateText"_s).toString(), u"待機中"_s);
        QVERIFY2(waiting.value(u"why"_s).toString().contains(u"1番目"_s), QJsonDocument(waiting).toJson().constData());
        QCOMPARE(alice.send("POST", u"/api/jobs/%1/cancel"_s.arg(second)).json.value(u"state"_s).toString(),
                 u"cancelled"_s);
        QCOMPARE(alice.send("DELETE", u"/api/jobs/"_s + second).status, 204);

        // The job's page follows it by server-sent events.
        const QByteArray events = readEvents(alice, job, 2);
        // Each event is an "event: job" line followed by a data line holding the job's JSON.
        QVERIFY2(events.count("event: job\ndata: {") >= 2, events.constData());
        QVERIFY(events.contains(job.toLatin1()));

        const Reply cancelled = alice.send("POST", u"/api/jobs/%1/cancel"_s.arg(job));
        // 202: the cancel is accepted, and the end state is then polled.
        QCOMPARE(cancelled.status, 202);
        const QJsonObject after = waitForState(alice, job, {u"cancelled"_s, u"completed"_s}, kProcessTestTimeoutMs);
        QCOMPARE(after.value(u"state"_s).toString(), u"cancelled"_s);
        QCOMPARE(after.value(u"canContinue"_s).toBool(), true);
        QVERIFY(after.value(u"rowsDone"_s).toInt() < after.value(u"rows"_s).toInt());
        // Cancelling a job that is already cancelled is a conflict.
        QCOMPARE(alice.send("POST", u"/api/jobs/%1/cancel"_s.arg(job)).status, 409);

        QCOMPARE(alice.send("POST", u"/api/jobs/%1/continue"_s.arg(job)).status, 202);
        const QJsonObject done = waitForState(alice, job, {u"completed"_s, u"failed"_s, u"interrupted"_s});
        QCOMPARE(done.value(u"state"_s).toString(), u"completed"_s);
        QCOMPARE(alice.get(done.value(u"download"_s).toString()).body, m_expected);
        int counted = 0;
        for (const QJsonValue v : done.value(u"sources"_s).toObject())
            counted += v.toInt();
        // After the continue, the source counts may fall short of the row count but may not exceed
        // it.
        QVERIFY2(counted <= done.value(u"rows"_s).toInt(), QJsonDocument(done).toJson().constData());
    }

    // A job whose map site turns it away holds: why in the window's words and when it asks again.
    void holdSaysWhyAndWhen()
    {
        // Every request to the map site answers 429 until the faults are cleared.
        m_fixture.sites().map().server().setFaults([](const HttpRequest&) {
            HttpFault fault;
            fault.kind = HttpFault::Kind::Status;
            fault.status = 429;
            return fault;
        });
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const QString job = startJob(alice);
        const QJsonObject holding = waitForState(alice, job, {u"holding"_s, u"failed"_s, u"completed"_s});
        // The faults are cleared before any check, since a failing QCOMPARE returns at once and
        // later runs must not meet them.
        m_fixture.sites().map().server().setFaults({});
        QCOMPARE(holding.value(u"state"_s).toString(), u"holding"_s);
        QCOMPARE(holding.value(u"stateText"_s).toString(), u"待機中"_s);
        QVERIFY2(holding.value(u"why"_s).toString().contains(u"429"_s), QJsonDocument(holding).toJson().constData());
        const QDateTime next = QDateTime::fromString(holding.value(u"nextTryAt"_s).toString(), Qt::ISODate);
        // nextTryAt must parse as ISO time and lie no more than 2 s in the past.
        QVERIFY2(next.isValid() && next > QDateTime::currentDateTimeUtc().addSecs(-2),
                 QJsonDocument(holding).toJson().constData());
        // A cancel ends a hold within seconds, not after the wait.
        QCOMPARE(alice.send("POST", u"/api/jobs/%1/cancel"_s.arg(job)).status, 202);
        // Waits only kTestTimeoutMs, so a cancel that waited out the hold would fail here.
        QCOMPARE(waitForState(alice, job, {u"cancelled"_s}, kTestTimeoutMs).value(u"state"_s).toString(),
                 u"cancelled"_s);
        QCOMPARE(alice.send("DELETE", u"/api/jobs/"_s + job).status, 204);
    }

    // The server killed while its run goes on: the restarted server follows that run and starts no
    // second one, also when the server died before it could write the run's pid down.
    void serverKilledRunLives_data()
    {
        QTest::addColumn<bool>("pidRecorded");
        QTest::newRow("pid recorded") << true;
        QTest::newRow("killed before the pid was recorded") << false;
    }
    void serverKilledRunLives()
    {
        QFETCH(bool, pidRecorded);
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const QString job = startJob(alice);
        QVERIFY(!job.isEmpty());
        QVERIFY(waitForRows(alice, job, 2).value(u"state"_s).toString() != u"completed");
        const QList<qint64> before = jobPids(job);
        QCOMPARE(before.size(), 1);
        killServer();
        // Signal 0 tests only whether the pid exists.
        QVERIFY(::kill(pid_t(before.first()), 0) == 0); // the run outlived it
        if (!pidRecorded) {
            const QString path = m_state + u"/jobs/%1/job.json"_s.arg(job);
            QJsonObject record = QJsonDocument::fromJson(ReadFileBytes(path)).object();
            record.insert(u"processes"_s, QJsonArray());
            // The record is made to look as if the server died before writing the pid: no
            // processes and the phase set back to queued, while the run goes on.
            record.insert(u"phase"_s, u"queued"_s);
            WriteFileBytes(path, QJsonDocument(record).toJson());
        }
        startServer();
        Client again(m_port);
        QCOMPARE(again.login(u"alice"_s).status, 200);
        const QJsonObject running = again.get(u"/api/jobs/"_s + job).json;
        QVERIFY2(running.value(u"state"_s).toString() == u"running"
                     || running.value(u"state"_s).toString() == u"completed",
                 QJsonDocument(running).toJson().constData());
        // After the restart the record names the same pid, or none once the run has finished,
        // never a second run.
        QVERIFY(jobPids(job) == before || jobPids(job).isEmpty());
        const QJsonObject done = waitForState(again, job, {u"completed"_s, u"failed"_s, u"interrupted"_s});
        QCOMPARE(done.value(u"state"_s).toString(), u"completed"_s);
        QCOMPARE(again.get(done.value(u"download"_s).toString()).body, m_expected);
    }

    // The server and its run killed: the restarted server continues the run from its last line.
    void serverAndRunKilled()
    {
        Client alice(m_port);
        QCOMPARE(alice.login(u"alice"_s).status, 200);
        const QString job = startJob(alice);
        QVERIFY(!job.isEmpty());
        QVERIFY(waitForRows(alice, job, 3).value(u"state"_s).toString() != u"completed");
        const QList<qint64> before = jobPids(job);
        QCOMPARE(before.size(), 1);
        killServer();
        ::kill(pid_t(before.first()), SIGKILL);
        // Waits until signal 0 fails, so the restarted server cannot find the old run still alive.
        QVERIFY(QTest::qWaitFor([&] { return ::kill(pid_t(before.first()), 0) != 0; }, kTestTimeoutMs));
        startServer();
        Client again(m_port);
        QCOMPARE(again.login(u"alice"_s).status, 200);
        const QJsonObject done = waitForState(again, job, {u"completed"_s, u"failed"_s, u"interrupted"_s});
        QCOMPARE(done.value(u"state"_s).toString(), u"completed"_s);
        // Once completed, the record names no running process.
        QVERIFY(jobPids(job).isEmpty());
        QCOMPARE(again.get(done.value(u"download"_s).toString()).body, m_expected);
    }
};

// No GUI application object. The event loop still serves the network replies and qWaitFor.
QTEST_GUILESS_MAIN(WebTest)
#include "web_test.moc"
