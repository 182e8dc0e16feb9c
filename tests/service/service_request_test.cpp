// SPDX-License-Identifier: MIT
#include "analysis/AccessCode.h"
#include "service/DirectoryResponder.h"
#include "service/DirectoryStore.h"
#include "service/RequestLog.h"
#include "service/SearchRequest.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdio>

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
{
};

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
        QueryCase{ "id=%E6%9D%B1%E4%BA%AC1&n=%E5%B1%B1%E7%94%B0&m=t&c=x", "", u"山田", u"東京1" },
        // What a browser sends when handed the unencoded URL: raw UTF-8 bytes.
        QueryCase{ "id=\xE6\x9D\xB1\xE4\xBA\xAC" "1&n=\xE5\xB1\xB1\xE7\x94\xB0&m=t&c=x", "", u"山田", u"東京1" },
        QueryCase{ "c=x&m=t&n=A+B%20C&id=h", "", u"A B C", u"h" },
        // An unencoded '&' in a name cuts it; the tail without '=' is ignored.
        QueryCase{ "id=h&n=A&B&m=t&c=x", "", u"A", u"h" },
        QueryCase{ "id=h&n=%27%3B%20DROP%20TABLE%20x%3B--&m=t&c=x", "", u"'; DROP TABLE x;--", u"h" },
        QueryCase{ "id=&n=&m=t&c=x", "", u"", u"" },
        QueryCase{ "id=h&n=a&m=t", "\"c\" is missing" },
        QueryCase{ "", "\"id\" is missing" },
        QueryCase{ "id=h&id=h&n=a&m=t&c=x", "\"id\" is repeated" },
        QueryCase{ "id=h&=a&n=a&m=t&c=x", "without a name" },
        QueryCase{ "id=h&n=%E6%9D&m=t&c=x", "not UTF-8" },
        QueryCase{ "id=h&n=\x93\x8C&m=t&c=x", "not UTF-8" },
        QueryCase{ "id=h&n=100%&m=t&c=x", "broken percent" },
        QueryCase{ "id=h&n=%G1&m=t&c=x", "broken percent" },
        QueryCase{ "id=h&n=%4&m=t&c=x", "broken percent" }));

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
    EXPECT_FALSE(CheckBasicAuthorization(QByteArray("Basic " + QByteArray(":").toBase64()), QString(), QString(QStringLiteral("x"))));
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
            result.hit = DirectoryHit{ QStringLiteral("03-1234-5678"), QStringLiteral("https://e.jp/?a=1&b=2") };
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
        HttpRequestHead head{ method, "/api/brenlist/search.php?" + query,
                              withAuth ? "Basic " + QByteArray("ab:cd").toBase64() : QByteArray() };
        return responder.answer(head);
    }
    QByteArray code(QDate date) const { return ComputeDailyAccessCode(QStringLiteral("salt01"), date).toLatin1(); }

    QDate today{ 2024, 3, 9 };
    FixedStore store;
    DirectoryResponder responder{ ServiceCredentials{ QStringLiteral("ab"), QStringLiteral("cd"), QStringLiteral("salt01") }, store, [this] { return today; } };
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

    EXPECT_EQ(responder.answer({ "GET", "/api/brenlist/other.php?id=a", {} }).status, 404);
    EXPECT_EQ(ask("id=a1", "POST").status, 405);
    EXPECT_EQ(ask("id=a1", "HEAD").status, 400);
    EXPECT_EQ(ask("id=a1&n=b&m=x&c=" + code(today)).status, 400);
}

TEST_F(ResponderTest, errorBodiesNeverHoldAComma)
{
    // The program reads whatever stands before a comma as a telephone number.
    for (const QByteArray& query : { QByteArray("id=h&id=h"), QByteArray("n=%ZZ"), QByteArray("id=a,b&n=%FF&m=t&c=x") }) {
        const HttpReply reply = ask(query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(reply.body.contains(',')) << reply.body.constData();
    }
    store.failing = true;
    const HttpReply failed = ask("id=a1&n=b&m=t&c=" + code(today));
    EXPECT_EQ(failed.status, 503);
    EXPECT_FALSE(failed.body.contains(','));
}

// The log gathers lines and writes whole batches: nothing reaches the output before a flush or
// a full batch, and then every line is complete and holds no query.
TEST(RequestLog, writesWholeLinesInBatchesWithoutTheQuery)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const auto written = [out] {
        std::fflush(out);
        QByteArray bytes(std::size_t(std::ftell(out)), '\0');
        std::rewind(out);
        bytes.resize(qsizetype(std::fread(bytes.data(), 1, size_t(bytes.size()), out)));
        std::fseek(out, 0, SEEK_END);
        return bytes;
    };
    {
        RequestLog log(out);
        log.write(200, "GET", "/api/brenlist/search.php?id=a&n=b&m=t&c=secretcode", 1234, "127.0.0.1");
        log.write(401, "GET\n", "/x y", 5, "");
        EXPECT_TRUE(written().isEmpty());
        log.flush();
        const QList<QByteArray> lines = written().split('\n');
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines.at(2).isEmpty());
        const QRegularExpression shape(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )"));
        EXPECT_TRUE(shape.match(QString::fromLatin1(lines.at(0))).hasMatch()) << lines.at(0).constData();
        EXPECT_TRUE(lines.at(0).endsWith(" 200 GET /api/brenlist/search.php 1.23ms 127.0.0.1")) << lines.at(0).constData();
        EXPECT_TRUE(lines.at(1).endsWith(" 401 GET? /x%20y 0.01ms -")) << lines.at(1).constData();
        EXPECT_FALSE(written().contains("secretcode"));

        // A full batch goes out by itself, as whole lines.
        const QByteArray before = written();
        for (int i = 0; i < 1000 && written().size() == before.size(); ++i)
            log.write(200, "GET", "/api/brenlist/search.php", 10, "127.0.0.1");
        const QByteArray after = written();
        EXPECT_GT(after.size(), before.size() + RequestLog::kBatchBytes / 2);
        EXPECT_TRUE(after.endsWith('\n'));
        log.write(404, "GET", "/last", 10, "127.0.0.1");
    } // the log's end writes what is left
    EXPECT_TRUE(written().endsWith(" 404 GET /last 0.01ms 127.0.0.1\n"));
    std::fclose(out);
}

} // namespace
