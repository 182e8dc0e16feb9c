// SPDX-License-Identifier: MIT
// The service over real sockets on loopback: the server in-process for the protocol, the
// executable for start-up errors, the request log and stopping on SIGTERM.
#include "analysis/AccessCode.h"
#include "service/DirectoryImport.h"
#include "service/DirectoryServer.h"
#include "service/DirectoryStore.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace ordela;

namespace {

QCoreApplication* EnsureApp()
{
    static int argc = 1;
    static char name[] = "directory_server_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app;
}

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
            const int length = at < 0 ? 0 : response.head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toInt();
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
            csv.write("\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
                      "\"株式会社山田商店\",\"東京都千代田区大手町1-2-3\",\"03-1234-5678\",\"https://e.jp/?a=1&b=2\"\r\n");
            csv.close();
            ASSERT_TRUE(ImportDirectoryFile(csv.fileName(), *opened.store, 1).ok);
        }
        DirectoryServerOptions options;
        options.databaseLocation = database;
        options.credentials = ServiceCredentials{ QStringLiteral("ab"), QStringLiteral("cd"), kSalt };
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
    const QByteArray hit = "id=%E6%9D%B1%E4%BA%AC%E9%83%BD%E5%8D%83%E4%BB%A3%E7%94%B0%E5%8C%BA%E5%A4%A7%E6%89%8B%E7%94%BA1"
                           "&n=%E5%B1%B1%E7%94%B0%E5%95%86%E5%BA%97&m=t&c=" + TodayCode();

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
        { lookup("id=a1&n=%E6&m=t&c=x"), 400 },
        { lookup("id=a1&n=\x93\x8C&m=t&c=x"), 400 },
        { lookup("id=a1&n=%Z1&m=t&c=x"), 400 },
        { lookup("id=a1&id=a1&n=b&m=t&c=x"), 400 },
        { lookup("id=a1&n=b&m=t"), 400 },
        { lookup("id=" + QByteArray(1 << 20, 'a') + "&n=b&m=t&c=x"), 414 },
        { lookup("id=a1&n=b&m=t&c=x", kAuth + QByteArray(20000, 'x') + ": y\r\n"), 431 },
        { "POST " + path + " HTTP/1.1\r\n" + kAuth + "Content-Length: 5\r\n\r\nhello", 405 },
        { "DELETE " + path + " HTTP/1.1\r\n\r\n", 405 },
        { "GET /index.html HTTP/1.1\r\n\r\n", 404 },
        { "GET " + path + " HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413 },
        { "GET " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501 },
        { "GET " + path + " HTTP/2.0\r\n\r\n", 505 },
        { QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400 },
        { "GET " + path + " HTTP/1.1\r\nBad Header: x\r\n\r\n", 400 },
    };
    for (const auto& c : cases) {
        const Response response = exchange(c.request);
        EXPECT_EQ(response.status, c.status) << c.request.left(80).constData();
        EXPECT_FALSE(response.body.contains(','));
    }
}

TEST_F(DirectoryServerTest, manyIdleConnectionsDoNotStopService)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(connectToServer());
        if (i % 2)
            idle.back()->write("GET /api/brenlist/search.php?id="); // half a request
    }
    const Response response = exchange(lookup("id=a1&n=b&m=t&c=" + TodayCode()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "nodata");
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
                       .arg(kSalt).arg(port).arg(extra).toUtf8());
        return path;
    }

    QTemporaryDir m_dir;
    int m_files = 0;
};

TEST_F(DirectoryBinaryTest, startUpErrorsExitWithTwo)
{
    QTcpServer occupied;
    ASSERT_TRUE(occupied.listen(QHostAddress::LocalHost, 0));
    const struct
    {
        QString deploy;
        const char* message;
    } cases[] = {
        { writeDeploy(occupied.serverPort()), "cannot listen" },
        { m_dir.filePath(QStringLiteral("missing.ini")), "does not exist" },
        { writeDeploy(occupied.serverPort(), QStringLiteral("Database=no/such/folder/x.sqlite\n")), "cannot open" },
        { writeDeploy(occupied.serverPort(), QStringLiteral("Database=postgresql://u:secretpw@127.0.0.1:1/db\n")), "cannot open" },
    };
    for (const auto& c : cases) {
        QProcess process;
        process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), { QStringLiteral("--deploy"), c.deploy });
        ASSERT_TRUE(process.waitForFinished(30000));
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 2) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QString::fromUtf8(c.message))) << errors.toStdString();
        EXPECT_FALSE(errors.contains(u"secretpw"));
    }
    QFile blank(m_dir.filePath(QStringLiteral("deploy.ini")));
    ASSERT_TRUE(blank.open(QIODevice::WriteOnly));
    blank.write("[Directory]\nListen=127.0.0.1:1\n");
    blank.close();
    QProcess process;
    process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), { QStringLiteral("--deploy"), blank.fileName() });
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("ServiceUser"));
}

TEST_F(DirectoryBinaryTest, servesLogsWithoutSecretsAndStopsOnSigterm)
{
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QProcess process;
    process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), { QStringLiteral("--deploy"), writeDeploy(port) });
    ASSERT_TRUE(process.waitForStarted());
    QByteArray errors;
    process.setReadChannel(QProcess::StandardError);
    while (!errors.contains("serving") && process.waitForReadyRead(10000))
        errors += process.readAllStandardError();
    ASSERT_TRUE(errors.contains("serving")) << errors.constData();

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
