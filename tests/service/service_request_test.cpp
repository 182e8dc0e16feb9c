// SPDX-License-Identifier: MIT
#include "analysis/AccessCode.h"
#include "service/DirectoryResponder.h"
#include "service/DirectoryStore.h"
#include "service/LogOutput.h"
#include "service/RequestLog.h"
#include "service/SearchRequest.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cerrno>
#include <memory>
#include <thread>

#include <poll.h>
#include <unistd.h>

using namespace ordela;

namespace {

struct QueryCase
{
    const char* raw;
    const char* error; // empty: accepted
    const char16_t* company = u"";
    const char16_t* head = u"";
};

class ParseSearchQueryTest : public ::testing::TestWithParam<QueryCase>
{};

TEST_P(ParseSearchQueryTest, acceptsOrRefuses)
{
    const QueryCase& c = GetParam();
    const SearchQueryParse parse = ParseSearchQuery(QByteArrayView(c.raw));
    if (*c.error == 0) {
        ASSERT_TRUE(parse.query) << parse.errorString.toStdString();
        EXPECT_EQ(parse.query->companyKey, QString::fromUtf16(c.company));
        EXPECT_EQ(parse.query->addressHead, QString::fromUtf16(c.head));
        EXPECT_EQ(parse.query->mode, u"t");
    } else {
        EXPECT_FALSE(parse.query);
        EXPECT_TRUE(parse.errorString.contains(QString::fromUtf8(c.error))) << parse.errorString.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSearchQueryTest,
    ::testing::Values(
        QueryCase{"id=%E6%9D%B1%E4%BA%AC1&n=%E5%B1%B1%E7%94%B0&m=t&c=x", "", u"山田", u"東京1"},
        // What a browser sends when handed the unencoded URL: raw UTF-8 bytes.
        QueryCase{"id=\xE6\x9D\xB1\xE4\xBA\xAC"
                  "1&n=\xE5\xB1\xB1\xE7\x94\xB0&m=t&c=x",
                  "", u"山田", u"東京1"},
        QueryCase{"c=x&m=t&n=A+B%20C&id=h", "", u"A B C", u"h"},
        // An unencoded '&' in a name cuts it; the tail without '=' is ignored.
        QueryCase{"id=h&n=A&B&m=t&c=x", "", u"A", u"h"},
        QueryCase{"id=h&n=%27%3B%20DROP%20TABLE%20x%3B--&m=t&c=x", "", u"'; DROP TABLE x;--", u"h"},
        QueryCase{"id=&n=&m=t&c=x", "", u"", u""}, QueryCase{"id=h&n=a&m=t", "\"c\" is missing"},
        QueryCase{"", "\"id\" is missing"}, QueryCase{"id=h&id=h&n=a&m=t&c=x", "\"id\" is repeated"},
        QueryCase{"id=h&=a&n=a&m=t&c=x", "without a name"}, QueryCase{"id=h&n=%E6%9D&m=t&c=x", "not UTF-8"},
        QueryCase{"id=h&n=\x93\x8C&m=t&c=x", "not UTF-8"}, QueryCase{"id=h&n=100%&m=t&c=x", "broken percent"},
        QueryCase{"id=h&n=%G1&m=t&c=x", "broken percent"}, QueryCase{"id=h&n=%4&m=t&c=x", "broken percent"}));

TEST(ConstantTimeEquals, comparesWholeTexts)
{
    EXPECT_TRUE(ConstantTimeEquals("ab:cd", "ab:cd"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_FALSE(ConstantTimeEquals("ab:cd", "ab:ce"));
    EXPECT_FALSE(ConstantTimeEquals("ab:cd", QByteArrayView("ab:cd\0", 6)));
    EXPECT_FALSE(ConstantTimeEquals("ab:cd", "ab:c"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    EXPECT_FALSE(ConstantTimeEquals(QByteArrayView("a\0b", 3), QByteArrayView("a\0c", 3)));
}

TEST(CheckBasicAuthorization, acceptsExactlyTheCredentials)
{
    const QString user = QStringLiteral("ab");
    const QString password = QStringLiteral("c:d");
    const QByteArray good = QByteArray("Basic " + QByteArray("ab:c:d").toBase64());
    EXPECT_TRUE(CheckBasicAuthorization(good, user, password));
    EXPECT_TRUE(CheckBasicAuthorization(QByteArray("basic   " + QByteArray("ab:c:d").toBase64()), user, password));
    EXPECT_FALSE(CheckBasicAuthorization(QByteArray("Basic " + QByteArray("ab:c:e").toBase64()), user, password));
    EXPECT_FALSE(CheckBasicAuthorization(QByteArray("Basic " + QByteArray("ab:c:d ").toBase64()), user, password));
    EXPECT_FALSE(CheckBasicAuthorization(QByteArray("Bearer " + QByteArray("ab:c:d").toBase64()), user, password));
    EXPECT_FALSE(CheckBasicAuthorization("Basic !!!", user, password));
    EXPECT_FALSE(CheckBasicAuthorization("", user, password));
    EXPECT_FALSE(CheckBasicAuthorization(QByteArray("Basic " + QByteArray(":").toBase64()), QString(),
                                         QString(QStringLiteral("x"))));
}

// A store that answers from a fixed entry, to check the responder without a database.
class FixedStore final : public DirectoryStore
{
public:
    bool ensureSchema() override { return true; }
    DirectoryLookup lookup(const QString& companyKey, const QString& addressHead) override
    {
        ++lookups;
        DirectoryLookup result;
        result.failed = failing;
        if (companyKey == u"山田商店" && addressHead == u"東京都千代田区大手町1")
            result.hit = DirectoryHit{QStringLiteral("03-1234-5678"), QStringLiteral("https://e.jp/?a=1&b=2")};
        return result;
    }
    bool beginImport() override { return true; }
    UpsertOutcome upsert(const DirectoryEntry&, qint64) override { return UpsertOutcome::Failed; }
    bool commitImport() override { return true; }
    void rollbackImport() override {}
    QString errorString() const override { return {}; }

    int lookups = 0;
    bool failing = false;
};

class ResponderTest : public ::testing::Test
{
protected:
    HttpReply ask(const QByteArray& query, const QByteArray& method = "GET", bool withAuth = true)
    {
        HttpRequestHead head{method, "/api/brenlist/search.php?" + query,
                             withAuth ? "Basic " + QByteArray("ab:cd").toBase64() : QByteArray()};
        return responder.answer(head);
    }
    QByteArray code(QDate date) const { return ComputeDailyAccessCode(QStringLiteral("salt01"), date).toLatin1(); }

    QDate today{2024, 3, 9};
    FixedStore store;
    DirectoryResponder responder{
        ServiceCredentials{QStringLiteral("ab"), QStringLiteral("cd"), QStringLiteral("salt01")}, store,
        [this] { return today; }};
};

TEST_F(ResponderTest, answersHitNodataAndErrorByAccessCode)
{
    const QByteArray hit = "id=東京都千代田区大手町1&n=山田商店&m=t&c=";
    EXPECT_EQ(ask(hit + code(today)).body, "03-1234-5678,https://e.jp/?a=1&b=2");
    EXPECT_EQ(ask("id=x1&n=y&m=t&c=" + code(today)).body, "nodata");
    // Yesterday's code, an upper-case code and no code at all are all wrong today.
    EXPECT_EQ(ask(hit + code(today.addDays(-1))).body, "error");
    EXPECT_EQ(ask(hit + code(today).toUpper()).body, "error");
    EXPECT_EQ(ask(hit).body, "error");
    today = today.addDays(1);
    EXPECT_EQ(ask(hit + code(today)).body, "03-1234-5678,https://e.jp/?a=1&b=2");
    // Nothing to look for: no query of the store.
    const int before = store.lookups;
    EXPECT_EQ(ask("id=&n=山田商店&m=t&c=" + code(today)).body, "nodata");
    EXPECT_EQ(store.lookups, before);
}

TEST_F(ResponderTest, refusesWithoutCredentialsAndElsewhere)
{
    const HttpReply challenge = ask("id=a1&n=b&m=t&c=" + code(today), "GET", false);
    EXPECT_EQ(challenge.status, 401);
    EXPECT_TRUE(challenge.challenge);
    EXPECT_TRUE(challenge.body.isEmpty());
    EXPECT_EQ(store.lookups, 0);

    EXPECT_EQ(responder.answer({"GET", "/api/brenlist/other.php?id=a", {}}).status, 404);
    EXPECT_EQ(ask("id=a1", "POST").status, 405);
    EXPECT_EQ(ask("id=a1", "HEAD").status, 400);
    EXPECT_EQ(ask("id=a1&n=b&m=x&c=" + code(today)).status, 400);
}

TEST_F(ResponderTest, errorBodiesNeverHoldAComma)
{
    // The program reads whatever stands before a comma as a telephone number.
    for (const QByteArray& query : {QByteArray("id=h&id=h"), QByteArray("n=%ZZ"), QByteArray("id=a,b&n=%FF&m=t&c=x")}) {
        const HttpReply reply = ask(query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(reply.body.contains(',')) << reply.body.constData();
    }
    store.failing = true;
    const HttpReply failed = ask("id=a1&n=b&m=t&c=" + code(today));
    EXPECT_EQ(failed.status, 503);
    EXPECT_FALSE(failed.body.contains(','));
}

// Everything a pipe holds until its write end is closed.
QByteArray ReadToEnd(int fd)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

bool ReadableWithin(int fd, int ms)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, ms) == 1;
}

// The log gathers lines and hands over whole batches: nothing reaches the output before a flush or
// a full batch, and then every line is complete and holds no query.
TEST(RequestLog, writesWholeLinesInBatchesWithoutTheQuery)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    QByteArray written;
    const qsizetype fullBatch = RequestLog::kBatchBytes / 64 + 1; // the lines below are longer than 64 bytes
    {
        LogOutput output(fds[1]);
        RequestLog log(&output);
        log.write(200, "GET", "/api/brenlist/search.php?id=a&n=b&m=t&c=secretcode", 1234, "127.0.0.1");
        log.write(401, "GET\n", "/x y", 5, "");
        EXPECT_FALSE(ReadableWithin(fds[0], 100));
        log.flush();
        ASSERT_TRUE(ReadableWithin(fds[0], 10000));
        char first[4096];
        const ssize_t n = ::read(fds[0], first, sizeof first);
        ASSERT_GT(n, 0);
        written.append(first, n);
        EXPECT_EQ(written.count('\n'), 2);
        for (qsizetype i = 0; i < fullBatch; ++i)
            log.write(200, "GET", "/api/brenlist/search.php", 10, "127.0.0.1");
        EXPECT_TRUE(ReadableWithin(fds[0], 10000)); // without a flush
        log.write(404, "GET", "/last", 10, "127.0.0.1");
    } // the log's end hands over what is left, and the output's end writes it
    ::close(fds[1]);
    written += ReadToEnd(fds[0]);
    ::close(fds[0]);
    const QList<QByteArray> lines = written.split('\n');
    ASSERT_EQ(lines.size(), 2 + fullBatch + 2);
    EXPECT_TRUE(lines.last().isEmpty());
    const QRegularExpression shape(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \d{3} )"));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(shape.match(QString::fromLatin1(lines.at(i))).hasMatch()) << lines.at(i).constData();
    EXPECT_TRUE(lines.at(0).endsWith(" 200 GET /api/brenlist/search.php 1.23ms 127.0.0.1")) << lines.at(0).constData();
    EXPECT_TRUE(lines.at(1).endsWith(" 401 GET? /x%20y 0.01ms -")) << lines.at(1).constData();
    EXPECT_TRUE(lines.at(lines.size() - 2).endsWith(" 404 GET /last 0.01ms 127.0.0.1"));
    EXPECT_FALSE(written.contains("secretcode"));
}

// An output that nobody reads: handing over never waits, what does not fit is dropped and counted,
// and once a reader comes every line that was kept arrives whole, with the count of the others.
TEST(LogOutput, anUnreadOutputNeverHoldsUpTheLog)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    constexpr qint64 kLines = 20000; // about 1.5 MB: far beyond the pipe and the queue below
    auto output = std::make_unique<LogOutput>(fds[1], 256 * 1024);
    {
        RequestLog log(output.get());
        for (qint64 i = 0; i < kLines; ++i) {
            log.write(200, "GET", "/api/brenlist/search.php", i, "127.0.0.1");
            if (i % 100 == 99)
                log.flush();
        }
    }
    QByteArray written;
    std::thread reader([&] { written = ReadToEnd(fds[0]); });
    output.reset(); // drains into the reader
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    qint64 logged = 0;
    qint64 dropped = 0;
    const QRegularExpression notice(QStringLiteral(R"( log: (\d+) lines dropped: the output did not keep up$)"));
    for (const QByteArray& line : written.split('\n')) {
        if (line.endsWith(" 127.0.0.1")) {
            ++logged;
        } else if (const auto m = notice.match(QString::fromLatin1(line)); m.hasMatch()) {
            dropped += m.captured(1).toLongLong();
        } else {
            EXPECT_TRUE(line.isEmpty()) << line.constData();
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(logged, 1000);
    EXPECT_EQ(logged + dropped, kLines);
    EXPECT_TRUE(written.endsWith('\n'));
}

// An output that never moves again does not keep the service from ending.
TEST(LogOutput, endsWhenTheOutputStaysStuck)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        LogOutput output(fds[1]);
        RequestLog log(&output);
        for (int i = 0; i < 5000; ++i) // beyond what the pipe holds
            log.write(200, "GET", "/api/brenlist/search.php", i, "127.0.0.1");
    } // gives up after its drain timeout; a hang here fails the test by its time limit
    ::close(fds[1]);
    const QByteArray written = ReadToEnd(fds[0]);
    ::close(fds[0]);
    EXPECT_GE(written.size(), 60000); // it wrote while it could
}

} // namespace
