// SPDX-License-Identifier: MIT
// Several ordela-directory processes on one PostgreSQL database, as behind a load balancer for many
// clients: each answers from the shared database, none keeps state of its own, and an import run
// while they serve becomes visible to all of them at once, without a failed lookup meanwhile.
// Runs when ORDELA_TEST_PG_URI names a database (scripts/pg-test-server.sh); the test makes a
// database of its own beside it, so it never meets the other PostgreSQL tests' table.
#include "analysis/AccessCode.h"
#include "support/TestApplication.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace ordela;
using namespace ordela::test;

namespace {

constexpr int kInstances = 3;
constexpr int kImportRows = 30000;
const QString kSalt = QStringLiteral("s4lt07");
const QByteArray kAuth = "Authorization: Basic " + QByteArray("ab:cd").toBase64() + "\r\n";

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// The test's own database in the cluster of `uri`: dropped and made anew.
QString FreshDatabase(const QString& uri, const QString& name)
{
    QUrl url(uri);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("instances-admin"));
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName());
        db.setPassword(url.password());
        db.setDatabaseName(url.path().mid(1));
        if (!db.open())
            return QString();
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name))
            || !query.exec(QStringLiteral("CREATE DATABASE %1").arg(name)))
            return QString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("instances-admin"));
    url.setPath(u'/' + name);
    return url.toString();
}

// One lookup over its own connection: the status and the body ("" when nothing came back).
std::pair<int, QByteArray> Lookup(quint16 port, const QByteArray& company, const QByteArray& addressHead)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {0, {}};
    const QByteArray code = ComputeDailyAccessCode(kSalt, QDate::currentDate()).toLatin1();
    socket.write("GET /api/brenlist/search.php?id=" + addressHead.toPercentEncoding()
                 + "&n=" + company.toPercentEncoding() + "&m=t&c=" + code
                 + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kAuth + "\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(10000))
        response += socket.readAll();
    response += socket.readAll();
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    if (!response.startsWith("HTTP/1.1 ") || headEnd < 0)
        return {0, {}};
    return {response.mid(9, 3).toInt(), response.mid(headEnd + 4)};
}

class DirectoryInstancesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureApp();
        const QString uri = qEnvironmentVariable("ORDELA_TEST_PG_URI");
        if (uri.isEmpty())
            GTEST_SKIP() << "ORDELA_TEST_PG_URI is not set; start one with scripts/pg-test-server.sh";
        ASSERT_TRUE(m_dir.isValid());
        m_database = FreshDatabase(uri, QStringLiteral("ordela_instances"));
        ASSERT_FALSE(m_database.isEmpty()) << "cannot make the test's database";
    }

    void TearDown() override
    {
        for (auto& instance : m_instances) {
            instance->terminate();
            instance->waitForFinished(10000);
        }
    }

    // A deploy.ini of its own per instance, all naming the one database.
    QString writeDeploy(quint16 port)
    {
        const QString path = m_dir.filePath(QStringLiteral("deploy-%1.ini").arg(port));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Deploy]\nServiceUser=ab\nServicePassword=cd\nServiceSalt=%1\n"
                                  "[Directory]\nListen=127.0.0.1:%2\nDatabase=%3\n")
                       .arg(kSalt)
                       .arg(port)
                       .arg(m_database)
                       .toUtf8());
        return path;
    }

    std::unique_ptr<QProcess> import(const QByteArray& csv, const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(csv);
        file.close();
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral(ORDELA_DIRECTORY_BINARY),
                       {QStringLiteral("import"), path, QStringLiteral("--deploy"), writeDeploy(FreePort())});
        return process;
    }

    QTemporaryDir m_dir;
    QString m_database;
    std::vector<std::unique_ptr<QProcess>> m_instances;
    std::vector<quint16> m_ports;
};

TEST_F(DirectoryInstancesTest, instancesShareOneDatabase_andAnImportReachesAllWhileTheyServe)
{
    const QByteArray header = "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n";
    auto seed
        = import(header + "\"株式会社山田商店\",\"東京都千代田区大手町1-2-3\",\"03-1234-5678\",\"https://e.jp/y\"\r\n",
                 QStringLiteral("seed.csv"));
    ASSERT_TRUE(seed->waitForFinished(60000));
    ASSERT_EQ(seed->exitCode(), 0) << seed->readAllStandardError().constData();

    for (int i = 0; i < kInstances; ++i) {
        const quint16 port = FreePort();
        auto instance = std::make_unique<QProcess>();
        instance->start(QStringLiteral(ORDELA_DIRECTORY_BINARY),
                        {QStringLiteral("--deploy"), writeDeploy(port), QStringLiteral("--quiet")});
        ASSERT_TRUE(instance->waitForStarted(10000));
        m_instances.push_back(std::move(instance));
        m_ports.push_back(port);
    }
    for (quint16 port : m_ports) {
        QElapsedTimer waited;
        waited.start();
        while (Lookup(port, "山田商店", "東京都千代田区大手町1").first != 200 && waited.elapsed() < 30000)
            QThread::msleep(100);
        EXPECT_EQ(Lookup(port, "山田商店", "東京都千代田区大手町1"),
                  std::make_pair(200, QByteArray("03-1234-5678,https://e.jp/y")))
            << "instance on port " << port;
    }

    // An import of many rows from a fourth process, while every instance keeps answering lookups of
    // the old entry and of the import's last row.
    QByteArray rows = header;
    for (int i = 0; i < kImportRows; ++i)
        rows += "\"新規商店" + QByteArray::number(i) + "\",\"大阪府大阪市北区梅田2-4-9\",\"06-0000-"
            + QByteArray::number(i) + "\",\"\"\r\n";
    const QByteArray last = "新規商店" + QByteArray::number(kImportRows - 1);
    const QByteArray lastAnswer = "06-0000-" + QByteArray::number(kImportRows - 1) + ",";
    auto bulk = import(rows, QStringLiteral("bulk.csv"));
    ASSERT_TRUE(bulk->waitForStarted(10000));
    int lookups = 0;
    int beforeTheCommit = 0;
    while (bulk->state() != QProcess::NotRunning) {
        const quint16 port = m_ports[size_t(lookups % kInstances)];
        ASSERT_EQ(Lookup(port, "山田商店", "東京都千代田区大手町1"),
                  std::make_pair(200, QByteArray("03-1234-5678,https://e.jp/y")));
        const auto [status, body] = Lookup(port, last, "大阪府大阪市北区梅田2");
        ASSERT_EQ(status, 200);
        // One transaction: nothing of the import, or all of it.
        ASSERT_TRUE(body == "nodata" || body == lastAnswer) << body.constData();
        beforeTheCommit += body == "nodata" ? 1 : 0;
        ++lookups;
        bulk->waitForFinished(20);
    }
    ASSERT_EQ(bulk->exitCode(), 0) << bulk->readAllStandardError().constData();
    EXPECT_TRUE(bulk->readAllStandardOutput().contains(QByteArray(QByteArray::number(kImportRows) + " added")));
    EXPECT_GT(beforeTheCommit, 0) << "the import ended before any lookup ran beside it";

    // Every instance answers from the new data at once: none holds a copy of its own.
    for (quint16 port : m_ports) {
        EXPECT_EQ(Lookup(port, last, "大阪府大阪市北区梅田2"), std::make_pair(200, lastAnswer)) << "port " << port;
        EXPECT_EQ(Lookup(port, "新規商店0", "大阪府大阪市北区梅田2"), std::make_pair(200, QByteArray("06-0000-0,")));
    }
    for (const auto& instance : m_instances)
        EXPECT_EQ(instance->state(), QProcess::Running);
}

} // namespace
