// SPDX-License-Identifier: MIT
// The service over real sockets on loopback: the server in-process for the protocol, the
// executable for start-up errors, the request log and stopping on SIGTERM.
#include "analysis/AccessCode.h"
#include "service/DirectoryImport.h"
#include "service/DirectoryServer.h"
#include "service/DirectoryStore.h"
#include "support/TestApplication.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ordela;
using namespace ordela::test;

namespace {

const QString kSalt = QStringLiteral("s4lt01");
const QByteArray kAuth = "Authorization: Basic " + QByteArray("ab:cd").toBase64() + "\r\n";

QByteArray TodayCode()
{
    return ComputeDailyAccessCode(kSalt, QDate::currentDate()).toLatin1();
}

struct Response
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// Reads one response off the socket (Content-Length framed); status 0 when the peer closed first.
Response ReadResponse(QTcpSocket& socket, QByteArray& pending)
{
    Response response;
    for (;;) {
        const qsizetype headEnd = pending.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            response.head = pending.left(headEnd);
            const qsizetype at = response.head.toLower().indexOf("content-length:");
            const qsizetype lineEnd = response.head.indexOf('\r', at);
            const int length
                = at < 0 ? 0 : response.head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toInt();
            if (pending.size() >= headEnd + 4 + length) {
                response.status = response.head.mid(9, 3).toInt();
                response.body = pending.mid(headEnd + 4, length);
                pending.remove(0, headEnd + 4 + length);
                return response;
            }
        }
        if (!socket.waitForReadyRead(5000))
            return response;
        pending += socket.readAll();
    }
}

// AddressSanitizer holds freed memory back in quarantine, so there the service's resident size
// says nothing about what it keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// The resident memory of a process, from /proc, in KiB.
qint64 ResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A plain blocking-free socket for the flood: a QTcpSocket would buffer what the kernel does not
// take, and the point is to see when the server stops taking.
int ConnectRaw(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` over and over without reading until the kernel takes nothing for 300 ms or
// `limit` bytes have gone. Returns the bytes sent.
qint64 FloodUntilRefused(int fd, const QByteArray& request, qint64 limit)
{
    const QByteArray burst = request.repeated(256);
    qint64 sent = 0;
    while (sent < limit) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 300) <= 0)
            break;
        const qsizetype at = qsizetype(sent % burst.size());
        const ssize_t n = ::send(fd, burst.constData() + at, size_t(burst.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        sent += std::max<ssize_t>(n, 0);
    }
    return sent;
}

class DirectoryServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EnsureApp();
        s_dir = new QTemporaryDir;
        const QString database = s_dir->filePath(QStringLiteral("directory.sqlite"));
        {
            DirectoryStoreOpen opened = OpenDirectoryStore(database, QStringLiteral("server-test-seed"));
            ASSERT_TRUE(opened.store && opened.store->ensureSchema());
            QFile csv(s_dir->filePath(QStringLiteral("seed.csv")));
            ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
            csv.write(
                "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
                "\"株式会社山田商店\",\"東京都千代田区大手町1-2-3\",\"03-1234-5678\",\"https://e.jp/?a=1&b=2\"\r\n");
            csv.close();
            ASSERT_TRUE(ImportDirectoryFile(csv.fileName(), *opened.store, 1).ok);
        }
        DirectoryServerOptions options;
        options.databaseLocation = database;
        options.credentials = ServiceCredentials{QStringLiteral("ab"), QStringLiteral("cd"), kSalt};
        options.workers = 2;
        options.log = nullptr;
        s_server = new DirectoryServer;
        ASSERT_TRUE(s_server->start(options)) << s_server->errorString().toStdString();
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_dir;
    }

    static std::unique_ptr<QTcpSocket> connectToServer()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, s_server->port());
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    }

    static Response exchange(const QByteArray& request)
    {
        auto socket = connectToServer();
        socket->write(request);
        socket->flush();
        QByteArray pending;
        return ReadResponse(*socket, pending);
    }

    static QByteArray lookup(const QByteArray& query, const QByteArray& extra = kAuth)
    {
        return "GET /api/brenlist/search.php?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline DirectoryServer* s_server = nullptr;
};

TEST_F(DirectoryServerTest, challengeThenAnswersOnOneKeptAliveConnection)
{
    auto socket = connectToServer();
    QByteArray pending;
    const QByteArray hit
        = "id=%E6%9D%B1%E4%BA%AC%E9%83%BD%E5%8D%83%E4%BB%A3%E7%94%B0%E5%8C%BA%E5%A4%A7%E6%89%8B%E7%94%BA1"
          "&n=%E5%B1%B1%E7%94%B0%E5%95%86%E5%BA%97&m=t&c="
        + TodayCode();

    socket->write(lookup(hit, QByteArray()));
    const Response challenge = ReadResponse(*socket, pending);
    EXPECT_EQ(challenge.status, 401);
    EXPECT_TRUE(challenge.head.contains("WWW-Authenticate: Basic realm=\"ordela-directory\""));
    EXPECT_TRUE(challenge.body.isEmpty());

    // Encoded and raw UTF-8, pipelined in one write, answered in order on the same connection.
    socket->write(lookup(hit) + lookup("c=" + TodayCode() + "&m=t&n=山田商店&id=東京都千代田区大手町1")
                  + lookup("id=東京都千代田区大手町1&n=無い会社&m=t&c=" + TodayCode())
                  + lookup("id=東京都千代田区大手町1&n=山田商店&m=t&c=0123456789abcdef0123456789abcdef"));
    const Response encoded = ReadResponse(*socket, pending);
    const Response raw = ReadResponse(*socket, pending);
    const Response none = ReadResponse(*socket, pending);
    const Response wrongCode = ReadResponse(*socket, pending);
    EXPECT_EQ(encoded.status, 200);
    EXPECT_EQ(encoded.body, "03-1234-5678,https://e.jp/?a=1&b=2");
    EXPECT_TRUE(encoded.head.contains("Content-Type: text/plain; charset=utf-8"));
    EXPECT_EQ(raw.body, "03-1234-5678,https://e.jp/?a=1&b=2");
    EXPECT_EQ(none.body, "nodata");
    EXPECT_EQ(wrongCode.body, "error");
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
}

TEST_F(DirectoryServerTest, badRequestsGetTheirStatus)
{
    const QByteArray path = "/api/brenlist/search.php";
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        {lookup("id=a1&n=%E6&m=t&c=x"), 400},
        {lookup("id=a1&n=\x93\x8C&m=t&c=x"), 400},
        {lookup("id=a1&n=%Z1&m=t&c=x"), 400},
        {lookup("id=a1&id=a1&n=b&m=t&c=x"), 400},
        {lookup("id=a1&n=b&m=t"), 400},
        {lookup("id=" + QByteArray(1 << 20, 'a') + "&n=b&m=t&c=x"), 414},
        {lookup("id=a1&n=b&m=t&c=x", kAuth + QByteArray(20000, 'x') + ": y\r\n"), 431},
        {"POST " + path + " HTTP/1.1\r\n" + kAuth + "Content-Length: 5\r\n\r\nhello", 405},
        {"DELETE " + path + " HTTP/1.1\r\n\r\n", 405},
        {"GET /index.html HTTP/1.1\r\n\r\n", 404},
        {"GET " + path + " HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
        {"GET " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"GET " + path + " HTTP/2.0\r\n\r\n", 505},
        {QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        {"GET " + path + " HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Response response = exchange(c.request);
        EXPECT_EQ(response.status, c.status) << c.request.left(80).constData();
        EXPECT_FALSE(response.body.contains(','));
    }
}

// A burst of new connections must not overflow the kernel's queue of connections waiting to be
// accepted: the clients it drops wait a second or more before they try again. ss shows a
// listening socket's backlog as its Send-Q.
TEST_F(DirectoryServerTest, listensWithALongBacklog)
{
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        GTEST_SKIP() << "no ss here (iproute2)";
    QProcess process;
    process.start(ss, {QStringLiteral("-Hltn"), QStringLiteral("sport = :%1").arg(s_server->port())});
    ASSERT_TRUE(process.waitForFinished(10000));
    const QList<QByteArray> columns = process.readAllStandardOutput().simplified().split(' ');
    ASSERT_GE(columns.size(), 3);
    QFile limitFile(QStringLiteral("/proc/sys/net/core/somaxconn"));
    ASSERT_TRUE(limitFile.open(QIODevice::ReadOnly));
    const int kernelLimit = limitFile.readAll().trimmed().toInt();
    EXPECT_EQ(columns.at(2).toInt(), std::min(DirectoryServerOptions{}.listenBacklog, kernelLimit));
    EXPECT_GE(DirectoryServerOptions{}.listenBacklog, 511);
}

// Each gets 400 and the connection ends: a request that breaks the syntax this plainly is no
// client's mistake to forgive.
TEST_F(DirectoryServerTest, malformedHeadsAreRefusedAndClosed)
{
    const QByteArray path = "/api/brenlist/search.php";
    const QByteArray query = "?id=a1&n=b&m=t&c=" + TodayCode();
    const QByteArray nul(1, '\0');
    const struct
    {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"a sign before the length", "GET " + path + " HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello"},
        {"a negative length", "GET " + path + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"a length in hexadecimal", "GET " + path + " HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nhello"},
        {"two different lengths", "GET " + path + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"a NUL in the target",
         "GET " + path + "?id=a" + nul + "1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n" + kAuth + "\r\n"},
        {"a control byte in the target",
         "GET " + path
             + "?id=a\x01"
               "1&n=b HTTP/1.1\r\n"
             + kAuth + "\r\n"},
        {"DEL in the target", "GET " + path + "\x7f HTTP/1.1\r\n" + kAuth + "\r\n"},
        {"a tab in the target", "GET " + path + "\t" + query + " HTTP/1.1\r\n" + kAuth + "\r\n"},
        {"two Authorization fields", "GET " + path + query + " HTTP/1.1\r\n" + kAuth + kAuth + "\r\n"},
        {"two different Authorization fields",
         "GET " + path + query + " HTTP/1.1\r\nAuthorization: Basic eDp5\r\n" + kAuth + "\r\n"},
        {"a NUL in a field value", "GET " + path + query + " HTTP/1.1\r\n" + kAuth + "X-A: b" + nul + "c\r\n\r\n"},
        {"a bare CR in a field value", "GET " + path + query + " HTTP/1.1\r\n" + kAuth + "X-A: b\rc\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = connectToServer();
        socket->write(c.request + lookup(query.mid(1))); // a good request behind it is not answered
        QByteArray pending;
        const Response response = ReadResponse(*socket, pending);
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(response.head.contains("Connection: close"));
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(5000));
        EXPECT_TRUE(pending.isEmpty()) << pending.constData();
    }
}

TEST_F(DirectoryServerTest, manyIdleConnectionsDoNotStopService)
{
    // From 40 addresses, fewer from each than the limit per address; none from the client's.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 1000; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(1 + i / 25))));
        socket->connectToHost(QHostAddress::LocalHost, s_server->port());
        ASSERT_TRUE(socket->waitForConnected(5000));
        if (i % 2)
            socket->write("GET /api/brenlist/search.php?id="); // half a request
        idle.push_back(std::move(socket));
    }
    const Response response = exchange(lookup("id=a1&n=b&m=t&c=" + TodayCode()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "nodata");
}

// The same service with short deadlines and a low limit per client address, so that each case of
// abuse takes a second or two.
class DirectoryAbuseTest : public ::testing::Test
{
protected:
    static constexpr qint64 kRequestMs = 300;
    static constexpr qint64 kKeepAliveMs = 1500;
    static constexpr int kPerAddress = 4;

    void SetUp() override
    {
        EnsureApp();
        ASSERT_TRUE(m_dir.isValid());
        DirectoryServerOptions options;
        options.databaseLocation = m_dir.filePath(QStringLiteral("directory.sqlite"));
        options.credentials = ServiceCredentials{QStringLiteral("ab"), QStringLiteral("cd"), kSalt};
        options.workers = 2;
        options.log = nullptr;
        options.limits = HttpConnectionLimits{kRequestMs, kKeepAliveMs, kRequestMs};
        options.maxConnectionsPerAddress = kPerAddress;
        ASSERT_TRUE(m_server.start(options)) << m_server.errorString().toStdString();
    }

    std::unique_ptr<QTcpSocket> connectFrom(const QString& address)
    {
        auto socket = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(socket->bind(QHostAddress(address)));
        socket->connectToHost(QHostAddress::LocalHost, m_server.port());
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    }

    QTemporaryDir m_dir;
    DirectoryServer m_server;
};

// A request has its deadline from its first byte: bytes that trickle in do not put it off. Only
// between requests may a connection idle longer.
TEST_F(DirectoryAbuseTest, slowRequestsEndAtTheirDeadline)
{
    const QByteArray lookup
        = "GET /api/brenlist/search.php?id=a1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n" + kAuth + "\r\n";
    struct Case
    {
        const char* name;
        QByteArray sentAtOnce;
        QByteArray trickled; // one byte every 50 ms
        qint64 minimumMs;    // the connection must stay open this long
        QByteArray answer;   // what the client gets before the connection ends
        std::unique_ptr<QTcpSocket> socket = {};
        QByteArray received = {};
        qint64 closedAtMs = -1;
    };
    Case cases[] = {
        {"nothing sent", {}, {}, kRequestMs, {}},
        {"half a head, then nothing", "GET /api/brenlist/search.php?id=", {}, kRequestMs, "HTTP/1.1 408 "},
        {"a byte every 50 ms", {}, lookup.repeated(2).left(lookup.size() - 3), kRequestMs, "HTTP/1.1 408 "},
        {"empty lines every 50 ms", {}, QByteArray("\r\n").repeated(200), kRequestMs, {}},
        {"an answered request, then idle", lookup, {}, kKeepAliveMs, "HTTP/1.1 200 "},
    };
    QElapsedTimer clock;
    clock.start();
    int address = 10; // one each: more than kPerAddress cases
    for (Case& c : cases) {
        c.socket = connectFrom(QStringLiteral("127.0.0.%1").arg(address++));
        c.socket->write(c.sentAtOnce);
    }
    const qint64 giveUpMs = kKeepAliveMs + 3000;
    for (qint64 step = 0; clock.elapsed() < giveUpMs; ++step) {
        bool open = false;
        for (Case& c : cases) {
            if (c.closedAtMs >= 0)
                continue;
            if (step < c.trickled.size() && c.socket->state() == QAbstractSocket::ConnectedState) {
                c.socket->write(c.trickled.mid(step, 1));
                c.socket->flush();
            }
            c.received += c.socket->readAll();
            if (c.socket->state() == QAbstractSocket::UnconnectedState)
                c.closedAtMs = clock.elapsed();
            else
                open = true;
        }
        if (!open)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.closedAtMs < 0)
            ADD_FAILURE() << "still open after " << giveUpMs << " ms";
        else
            EXPECT_GE(c.closedAtMs, c.minimumMs);
        EXPECT_TRUE(c.received.startsWith(c.answer)) << c.received.left(80).constData();
        if (c.answer.isEmpty()) {
            EXPECT_TRUE(c.received.isEmpty()) << c.received.left(80).constData();
        }
    }
}

TEST_F(DirectoryAbuseTest, connectionsPerAddressAreLimited)
{
    const QByteArray request
        = "GET /api/brenlist/search.php?id=a1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n" + kAuth + "\r\n";
    auto answered = [&](QTcpSocket& socket) {
        socket.write(request);
        QByteArray pending;
        return ReadResponse(socket, pending).status == 200;
    };
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < kPerAddress; ++i) {
        held.push_back(connectFrom(QStringLiteral("127.0.0.1")));
        EXPECT_TRUE(answered(*held.back())); // and kept alive
    }
    auto refused = connectFrom(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(answered(*refused));
    auto other = connectFrom(QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(answered(*other));

    // A connection that ends makes room for the next one.
    held.front()->disconnectFromHost();
    held.front().reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
        auto next = connectFrom(QStringLiteral("127.0.0.1"));
        admitted = answered(*next);
        if (!admitted)
            QThread::msleep(20);
    }
    EXPECT_TRUE(admitted);
}

// The executable: settings, start-up errors, the request log and SIGTERM.
class DirectoryBinaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureApp();
        ASSERT_TRUE(m_dir.isValid());
    }

    QString writeDeploy(quint16 port, const QString& extra = QString())
    {
        const QString path = m_dir.filePath(QStringLiteral("deploy-%1.ini").arg(++m_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[Deploy]\nServiceUser=ab\nServicePassword=cd\nServiceSalt=%1\n"
                                  "[Directory]\nListen=127.0.0.1:%2\n%3")
                       .arg(kSalt)
                       .arg(port)
                       .arg(extra)
                       .toUtf8());
        return path;
    }

    enum class Log { Quiet, Written };

    // Starts the service on a free port; false when it does not say that it serves.
    bool startService(QProcess& process, quint16& port, Log log = Log::Quiet)
    {
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0))
                return false;
            port = probe.serverPort();
        }
        QStringList arguments{QStringLiteral("--deploy"), writeDeploy(port)};
        if (log == Log::Quiet)
            arguments << QStringLiteral("--quiet");
        process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), arguments);
        if (!process.waitForStarted())
            return false;
        QByteArray errors;
        process.setReadChannel(QProcess::StandardError);
        while (!errors.contains("serving") && process.waitForReadyRead(10000))
            errors += process.readAllStandardError();
        return errors.contains("serving");
    }

    QTemporaryDir m_dir;
    int m_files = 0;
};

// Clients that pipeline requests and never read the answers: the service stops taking their
// input once their answers back up, so its memory stays put however much they try to send; and
// it goes on answering as soon as a client reads.
TEST_F(DirectoryBinaryTest, pipelinedFloodKeepsMemoryBounded)
{
    QProcess process;
    quint16 port = 0;
    ASSERT_TRUE(startService(process, port));
    const QByteArray request = "GET /api/brenlist/search.php?id=a1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n\r\n";
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(ConnectRaw(port));
    ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](int fd) { return fd >= 0; }));
    const qint64 before = ResidentKiB(process.processId());

    constexpr qint64 kLimit = 64 << 20;
    std::vector<qint64> sent;
    for (int fd : clients)
        sent.push_back(FloodUntilRefused(fd, request, kLimit));
    const qint64 after = ResidentKiB(process.processId());
    for (qint64 bytes : sent) // what the kernels of both ends hold, a few MiB on loopback
        EXPECT_LT(bytes, kLimit / 2) << "the service kept reading a client that reads nothing";
    if (kResidentSizeMeaningful) {
        EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " KiB after";
    }

    // Reading the answers lets the requests through: every whole one sent gets its answer.
    const qint64 requests = sent.front() / request.size();
    qint64 answers = 0;
    QByteArray tail;
    QElapsedTimer clock;
    clock.start();
    while (answers < requests && clock.elapsed() < 30000) {
        pollfd readable{clients.front(), POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(clients.front(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        tail += QByteArrayView(buffer, n);
        for (qsizetype at = tail.indexOf("HTTP/1.1 401 "); at >= 0; at = tail.indexOf("HTTP/1.1 401 ", at + 1))
            ++answers;
        tail = tail.right(12); // a status line cut by the read
    }
    EXPECT_EQ(answers, requests);
    for (int fd : clients)
        ::close(fd);
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(10000));
}

// A setting that cannot be used exits with 2, which the unit does not restart; what is only not there
// yet (a database that refuses connections, an address no interface has) exits with 75, which it
// retries.
TEST_F(DirectoryBinaryTest, startUpErrorsExitByWhetherTheyPassByThemselves)
{
    QTcpServer occupied;
    ASSERT_TRUE(occupied.listen(QHostAddress::LocalHost, 0));
    const auto listenOn = [&](const char* address) {
        QString deploy = writeDeploy(occupied.serverPort());
        QFile file(deploy);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        text.replace("Listen=127.0.0.1:", QByteArray(QByteArray("Listen=") + address + ':'));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return deploy;
    };
    const struct
    {
        QString deploy;
        const char* message;
        int exitCode;
    } cases[] = {
        {writeDeploy(occupied.serverPort()), "cannot listen", 2},
        {m_dir.filePath(QStringLiteral("missing.ini")), "does not exist", 2},
        {writeDeploy(occupied.serverPort(), QStringLiteral("Database=no/such/folder/x.sqlite\n")), "cannot open", 2},
        {writeDeploy(occupied.serverPort(), QStringLiteral("Database=postgresql://u:secretpw@127.0.0.1:1/db\n")),
         "cannot open", 75},
        {writeDeploy(occupied.serverPort(),
                     QStringLiteral("Database=postgresql://u:secretpw@127.0.0.1:1/db?sslmode=x;y\n")),
         "not supported", 2},
        // Documentation's address range (RFC 5737): bound, never sent to.
        {listenOn("192.0.2.1"), "cannot listen", 75},
    };
    for (const auto& c : cases) {
        QProcess process;
        process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), {QStringLiteral("--deploy"), c.deploy});
        ASSERT_TRUE(process.waitForFinished(30000));
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), c.exitCode) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QString::fromUtf8(c.message))) << errors.toStdString();
        EXPECT_FALSE(errors.contains(u"secretpw"));
    }
    QFile blank(m_dir.filePath(QStringLiteral("deploy.ini")));
    ASSERT_TRUE(blank.open(QIODevice::WriteOnly));
    blank.write("[Directory]\nListen=127.0.0.1:1\n");
    blank.close();
    QProcess process;
    process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), {QStringLiteral("--deploy"), blank.fileName()});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("ServiceUser"));
}

// A request log that nobody reads (its pipe full, the reader stopped) does not stop the service
// from answering, nor from ending on SIGTERM.
TEST_F(DirectoryBinaryTest, anUnreadRequestLogDoesNotStopTheService)
{
    const QString fifo = m_dir.filePath(QStringLiteral("log.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK); // opened, never read
    ASSERT_GE(reader, 0);
    quint16 port = 0;
    QProcess process;
    process.setStandardOutputFile(fifo);
    ASSERT_TRUE(startService(process, port, Log::Written));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(5000));
    const QByteArray request
        = "GET /api/brenlist/search.php?id=a1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n" + kAuth + "\r\n";
    QByteArray pending;
    // About 75 bytes of log per request: several times what the pipe and any buffer before it hold.
    for (int i = 0; i < 6000; ++i) {
        socket.write(request);
        const Response response = ReadResponse(socket, pending);
        ASSERT_EQ(response.body, "nodata") << "request " << i;
    }
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 0);
    ::close(reader);
}

TEST_F(DirectoryBinaryTest, servesLogsWithoutSecretsAndStopsOnSigterm)
{
    quint16 port = 0;
    QProcess process;
    ASSERT_TRUE(startService(process, port, Log::Written));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("GET /api/brenlist/search.php?id=a1&n=b&m=t&c=" + TodayCode() + " HTTP/1.1\r\n" + kAuth + "\r\n");
    QByteArray pending;
    EXPECT_EQ(ReadResponse(socket, pending).body, "nodata");

    process.terminate(); // SIGTERM
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray log = process.readAllStandardOutput();
    EXPECT_TRUE(log.contains(" 200 GET /api/brenlist/search.php ")) << log.constData();
    EXPECT_FALSE(log.contains(TodayCode()));
    EXPECT_FALSE(log.contains(QByteArray("ab:cd").toBase64()));
    EXPECT_FALSE(log.contains("id=a1"));
}

} // namespace
