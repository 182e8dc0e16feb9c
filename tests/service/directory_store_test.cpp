// SPDX-License-Identifier: MIT
// The same cases on both stores: SQLite always, PostgreSQL when ORDELA_TEST_PG_URI is set.
#include "service/DirectoryImport.h"
#include "service/DirectoryStore.h"
#include "service/PostgresDirectoryStore.h"
#include "text/Cp932.h"
#include "text/Normalize.h"
#include "support/TestApplication.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sqlite3.h>

using namespace ordela;
using namespace ordela::test;

namespace {

// A connection of the test's own beside the store's, for what the store does not show.
QSqlDatabase OpenPostgres(const QString& uri, const QString& name)
{
    const QUrl url(uri);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(url.host());
    db.setPort(url.port(5432));
    db.setUserName(url.userName());
    db.setPassword(url.password());
    db.setDatabaseName(url.path().mid(1));
    db.open();
    return db;
}

void DropPostgresTable(const QString& uri)
{
    {
        QSqlDatabase db = OpenPostgres(uri, QStringLiteral("test-drop"));
        ASSERT_TRUE(db.isOpen());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("DROP TABLE IF EXISTS directory_entry")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-drop"));
}

// An import on another thread, and whether it was seen waiting for the database before it ended.
struct OtherImport
{
    std::mutex mutex;
    std::condition_variable changed;
    qint64 backendPid = 0; // PostgreSQL: its server process
    bool waiting = false;  // its transaction found another one in its way
    bool finished = false;
    ImportResult result;

    void set(bool OtherImport::*flag)
    {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};

// SQLite calls this, instead of sleeping its busy timeout, when the database is locked.
int TellAndWait(void* context, int attempts)
{
    if (attempts == 0)
        static_cast<OtherImport*>(context)->set(&OtherImport::waiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return attempts < 12000 ? 1 : 0; // a minute, then SQLITE_BUSY
}

// Runs an import of `path` on its own connection, as a second process would, and makes its waiting
// for a lock visible: SQLite's busy handler for that connection, PostgreSQL's server process id.
void RunOtherImport(OtherImport& other, const QString& location, const QString& path)
{
    const QString name = QStringLiteral("test-store-other");
    DirectoryStoreOpen opened = OpenDirectoryStore(location, name);
    if (!opened.store) {
        other.result.errorString = opened.errorString;
        other.set(&OtherImport::finished);
        return;
    }
    QSqlDatabase db = QSqlDatabase::database(name, false);
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        sqlite3_busy_handler(*static_cast<sqlite3* const*>(handle.constData()), TellAndWait, &other);
    } else {
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT pg_backend_pid()")) && query.next()) {
            std::lock_guard lock(other.mutex);
            other.backendPid = query.value(0).toLongLong();
        }
    }
    db = QSqlDatabase();
    other.changed.notify_all();
    other.result = ImportDirectoryFile(path, *opened.store, 2000);
    other.set(&OtherImport::finished);
}

// True once the other import waits for a lock; false when it ends first or takes over a minute.
bool SeenWaiting(OtherImport& other, const QString& location)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::unique_lock lock(other.mutex);
    if (!IsPostgresLocation(location)) {
        other.changed.wait_until(lock, deadline, [&] { return other.waiting || other.finished; });
        return other.waiting && !other.finished;
    }
    other.changed.wait_until(lock, deadline, [&] { return other.backendPid != 0 || other.finished; });
    const qint64 pid = other.backendPid;
    lock.unlock();
    bool waiting = false;
    {
        QSqlDatabase db = OpenPostgres(location, QStringLiteral("test-locks"));
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT count(*) FROM pg_locks WHERE pid = ? AND NOT granted"));
        query.addBindValue(pid);
        while (pid != 0 && !waiting && std::chrono::steady_clock::now() < deadline) {
            lock.lock();
            const bool finished = other.finished;
            lock.unlock();
            if (finished || !query.exec() || !query.next())
                break;
            waiting = query.value(0).toInt() > 0;
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-locks"));
    lock.lock();
    return waiting && !other.finished;
}

class DirectoryStoreTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        EnsureApp();
        ASSERT_TRUE(m_dir.isValid());
        QString location;
        if (QByteArrayView(GetParam()) == "postgres") {
            location = qEnvironmentVariable("ORDELA_TEST_PG_URI");
            if (location.isEmpty())
                GTEST_SKIP() << "ORDELA_TEST_PG_URI is not set; start one with scripts/pg-test-server.sh";
            DropPostgresTable(location);
        } else {
            location = m_dir.filePath(QStringLiteral("directory.sqlite"));
        }
        m_location = location;
        DirectoryStoreOpen opened = OpenDirectoryStore(location, QStringLiteral("test-store"));
        ASSERT_TRUE(opened.store) << opened.errorString.toStdString();
        m_store = std::move(opened.store);
        ASSERT_TRUE(m_store->ensureSchema()) << m_store->errorString().toStdString();
    }

    QString writeFile(const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("import-%1.csv").arg(++m_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    ImportResult import(const QByteArray& bytes, qint64 at = 1000)
    {
        return ImportDirectoryFile(writeFile(bytes), *m_store, at);
    }

    QString find(const QString& company, const QString& head)
    {
        const DirectoryLookup lookup = m_store->lookup(company, head);
        EXPECT_FALSE(lookup.failed) << m_store->errorString().toStdString();
        return lookup.hit ? lookup.hit->phone + u',' + lookup.hit->sourceUrl : QStringLiteral("nodata");
    }

    QTemporaryDir m_dir;
    QString m_location;
    std::unique_ptr<DirectoryStore> m_store;
    int m_files = 0;
};

// The program's own result file: code page 932, CR LF, all quoted, key column, debug column.
QByteArray ResultFile(QStringView text)
{
    return EncodeCp932(text);
}

TEST_P(DirectoryStoreTest, lookupMatchesNameKeyAndAddressNewestFirst)
{
    const ImportResult first = import(
        ResultFile(
            u"\"キーNo.\",\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
            u"\"1\",\"株式会社山田商店\",\"〒100-0004 "
            u"東京都千代田区大手町一丁目2番3号\",\"03-1111-1111\",\"https://a.jp/?x=1&y=2\",\"98\"\r\n"
            u"\"2\",\"山田商店\",\"大阪府大阪市北区1-1\",\"06-2222-2222\",\"\",\"\"\r\n"
            u"\"3\",\"O'Brien\"\"; DROP TABLE directory_entry;--\",\"東京都港区1-1\",\"03-3333-3333\",\"u\"\r\n"),
        1000);
    ASSERT_TRUE(first.ok) << first.errorString.toStdString();
    EXPECT_EQ(first.summary.added, 3);

    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("東京都千代田区大手町1")),
              u"03-1111-1111,https://a.jp/?x=1&y=2");
    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("大阪府大阪市北区1")), u"06-2222-2222,");
    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("京都府京都市1")), u"nodata");
    EXPECT_EQ(find(QStringLiteral("株式会社山田商店"), QStringLiteral("東京都千代田区大手町1")), u"nodata");
    EXPECT_EQ(find(QStringLiteral("O'Brien\"; DROP TABLE directory_entry;--"), QStringLiteral("東京都港区1")),
              u"03-3333-3333,u");

    // A later import with a new number for the same company and place wins.
    const ImportResult second = import("company,address,phone,url\n"
                                       "(株)山田商店,千代田区大手町1-2-3,03-9999-9999,https://b.jp/\n",
                                       2000);
    ASSERT_TRUE(second.ok) << second.errorString.toStdString();
    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("東京都千代田区大手町1")), u"03-9999-9999,https://b.jp/");
}

TEST_P(DirectoryStoreTest, reimportChangesNothingAndNewUrlUpdates)
{
    const QByteArray file = "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
                            "\"山田商店\",\"東京都港区1-1\",\"03-1\",\"https://a.jp/\"\r\n"
                            "\"番号なし\",\"東京都港区2-2\",\"\",\"\"\r\n"
                            "\"\",\"東京都港区3-3\",\"03-3\",\"\"\r\n"
                            "\"長すぎ\",\"東京都港区4-4\",\"03-12345678901234567\",\"\"\r\n"
                            "\r\n";
    const ImportResult first = import(file);
    ASSERT_TRUE(first.ok) << first.errorString.toStdString();
    EXPECT_EQ(first.summary.added, 1);
    EXPECT_EQ(first.summary.skippedNoPhone, 1);
    EXPECT_EQ(first.summary.skippedUnusable, 2);

    const ImportResult again = import(file, 5000);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.summary.added, 0);
    EXPECT_EQ(again.summary.updated, 0);
    EXPECT_EQ(again.summary.unchanged, 1);

    QByteArray changed = file;
    changed.replace("https://a.jp/", "https://a.jp/new&x=1");
    const ImportResult update = import(changed, 6000);
    ASSERT_TRUE(update.ok);
    EXPECT_EQ(update.summary.updated, 1);
    EXPECT_EQ(update.summary.added, 0);
    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("東京都港区1")), u"03-1,https://a.jp/new&x=1");
}

TEST_P(DirectoryStoreTest, malformedFileImportsNothing)
{
    ASSERT_TRUE(import("company,address,phone,url\nKeep,東京都港区1-1,03-1,u\n").ok);
    const QByteArray good = "company,address,phone,url\nNew,東京都港区5-5,03-5,u\n";
    const QByteArray cp932Good = EncodeCp932(u"company,address,phone,url\r\nNew,東京都港区5-5,03-5,u\r\n");
    const struct
    {
        QByteArray bytes;
        const char* message;
    } cases[] = {
        {good + "Broken,\"東京都港区6-6,03-6,u\n", "not closed"},
        {good + "Trailing,\"東京都\"港区,03-6,u\n", "not closed"},
        {good + "Short,東京都港区6-6\n", "has 2 fields"},
        {"会社名,住所,代表者\nA,B,C\n", "no column 電話番号"},
        {"company,company,address,phone\n", "twice"},
        {good + QByteArray("New2,\x00\x01\x02,03-7,u\n", 16), "NUL"},
        {"\xEF\xBB\xBF" + good + "Bad,\xFF\xFE,03-8,u\n", "not valid UTF-8"},
        {"", "empty"},
        // Neither UTF-8 nor code page 932: Windows would read "・" or a private-use character.
        {cp932Good + "Bad,\x85\x40,03-8,u\r\n", "line 3 holds the bytes 85 40"},
        {cp932Good + "Bad,\x81\xAD,03-8,u\r\n", "line 3 holds the bytes 81 AD"},
        {cp932Good + "Bad,\xF0\x40,03-8,u\r\n", "line 3 holds the bytes F0 40"},
        {cp932Good + "Bad,\x83\x65\xA0,03-8,u\r\n", "line 3 holds the bytes A0"},
    };
    for (const auto& c : cases) {
        const ImportResult result = import(c.bytes);
        EXPECT_FALSE(result.ok) << c.message;
        EXPECT_TRUE(result.errorString.contains(QString::fromUtf8(c.message))) << result.errorString.toStdString();
        EXPECT_TRUE(result.errorString.contains(u"nothing was imported"));
        EXPECT_EQ(find(QStringLiteral("New"), QStringLiteral("東京都港区5")), u"nodata") << c.message;
    }
    EXPECT_EQ(find(QStringLiteral("Keep"), QStringLiteral("東京都港区1")), u"03-1,u");
}

// Without a byte-order mark the whole file decides: UTF-8 when all of it is, even if its first
// 64 KiB are plain ASCII; code page 932 otherwise, with its middle dot and NEC characters.
TEST_P(DirectoryStoreTest, encodingIsDecidedByTheWholeFile)
{
    const QByteArray header = "company,address,phone,url\n";
    const struct
    {
        const char* name;
        QByteArray bytes;
        QString company;
        QString phone;
    } cases[] = {
        {"UTF-8 from the first row", header + "山田商店,東京都港区1-1,03-1,u\n", QStringLiteral("山田商店"),
         QStringLiteral("03-1")},
        {"UTF-8 after 88 KB of ASCII",
         header + QByteArray("Acme,Tokyo 1-1,03-0,u\n").repeated(4000) + "鈴木商店,東京都港区1-1,03-2,u\n",
         QStringLiteral("鈴木商店"), QStringLiteral("03-2")},
        {"code page 932", EncodeCp932(u"company,address,phone,url\r\n佐藤・商店①,東京都港区1-1,03-3,u\r\n"),
         QStringLiteral("佐藤・商店①"), QStringLiteral("03-3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImportResult result = import(c.bytes);
        ASSERT_TRUE(result.ok) << result.errorString.toStdString();
        EXPECT_EQ(find(NormalizeCompanyName(c.company), QStringLiteral("東京都港区1")), c.phone + u",u");
    }
}

// Two imports of overlapping files at once: the second waits for the first instead of failing on
// the rows that both add; both complete and the later one's entries win.
TEST_P(DirectoryStoreTest, concurrentImportsOfOverlappingFilesBothComplete)
{
    // The first import holds its transaction open with its rows added.
    ASSERT_TRUE(m_store->beginImport()) << m_store->errorString().toStdString();
    const DirectoryEntry shared{QStringLiteral("山田商店"), QStringLiteral("東京都港区1-1"), QStringLiteral("03-1"),
                                QStringLiteral("https://a.jp/")};
    const DirectoryEntry older{QStringLiteral("鈴木商店"), QStringLiteral("東京都港区2-2"), QStringLiteral("03-2"), {}};
    ASSERT_EQ(m_store->upsert(shared, 1000), UpsertOutcome::Added);
    ASSERT_EQ(m_store->upsert(older, 1000), UpsertOutcome::Added);

    const QString second = writeFile("company,address,phone,url\n"
                                     "山田商店,東京都港区1-1,03-1,https://b.jp/\n"
                                     "鈴木商店,東京都港区2-2,03-9,u\n"
                                     "佐藤商店,東京都港区3-3,03-3,u\n");
    OtherImport other;
    // A store belongs to the thread that opened it.
    std::thread thread([&] { RunOtherImport(other, m_location, second); });
    const bool waited = SeenWaiting(other, m_location);
    const bool committed = m_store->commitImport();
    thread.join();
    EXPECT_TRUE(waited) << "the second import did not wait for the first one's transaction";
    ASSERT_TRUE(committed) << m_store->errorString().toStdString();
    const ImportResult& secondResult = other.result;
    ASSERT_TRUE(secondResult.ok) << secondResult.errorString.toStdString();
    EXPECT_EQ(secondResult.summary.added, 2);
    EXPECT_EQ(secondResult.summary.updated, 1);
    EXPECT_EQ(find(QStringLiteral("山田商店"), QStringLiteral("東京都港区1")), u"03-1,https://b.jp/");
    EXPECT_EQ(find(QStringLiteral("鈴木商店"), QStringLiteral("東京都港区2")), u"03-9,u");
    EXPECT_EQ(find(QStringLiteral("佐藤商店"), QStringLiteral("東京都港区3")), u"03-3,u");
}

// The write-ahead log takes every page an import writes; it is emptied when the import ends,
// also while the service has the database open.
TEST(SqliteDirectoryStore, importEmptiesTheWriteAheadLog)
{
    EnsureApp();
    QTemporaryDir dir;
    const QString location = dir.filePath(QStringLiteral("directory.sqlite"));
    DirectoryStoreOpen serving = OpenDirectoryStore(location, QStringLiteral("test-wal-serving"));
    ASSERT_TRUE(serving.store && serving.store->ensureSchema());
    EXPECT_FALSE(serving.store->lookup(QStringLiteral("x"), QStringLiteral("y")).failed);
    DirectoryStoreOpen importing = OpenDirectoryStore(location, QStringLiteral("test-wal-import"));
    ASSERT_TRUE(importing.store);
    QFile csv(dir.filePath(QStringLiteral("rows.csv")));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("company,address,phone,url\n");
    for (int i = 0; i < 2000; ++i)
        csv.write(QStringLiteral("会社%1,東京都港区%1-1,03-%1,https://e.jp/%1\n").arg(i).toUtf8());
    csv.close();
    const ImportResult result = ImportDirectoryFile(csv.fileName(), *importing.store, 1);
    ASSERT_TRUE(result.ok) << result.errorString.toStdString();
    EXPECT_EQ(result.summary.added, 2000);
    EXPECT_EQ(QFileInfo(location + u"-wal").size(), 0);
    EXPECT_EQ(serving.store->lookup(QStringLiteral("会社7"), QStringLiteral("東京都港区7")).hit->phone, u"03-7");
}

INSTANTIATE_TEST_SUITE_P(Stores, DirectoryStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace

// libpq's messages as a service started before its database meets them: those that pass by
// themselves against those that need the settings mended.
TEST(PostgresDirectoryStore, failuresThatPassByThemselves)
{
    const struct
    {
        const char* message;
        bool mayPass;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running on that "
         "host and accepting TCP/IP connections?",
         true},
        {"connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL:  the database system is starting up",
         true},
        {"FATAL:  the database system is not yet accepting connections\nDETAIL:  Consistent recovery state has not "
         "been yet reached.",
         true},
        {"FATAL:  the database system is shutting down", true},
        {"connection to server at \"db\" (10.0.0.5), port 5432 failed: timeout expired", true},
        {"connection to server at \"db\" (10.0.0.5), port 5432 failed: No route to host", true},
        {"could not translate host name \"db\" to address: Temporary failure in name resolution", true},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
         "\"u\"",
         false},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"nodb\" does not exist", false},
        {"could not translate host name \"dbb\" to address: Name or service not known", false},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  no pg_hba.conf entry for host \"127.0.0.1\"",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ordela::PostgresFailureMayPass(QString::fromUtf8(c.message)), c.mayPass) << c.message;
}
