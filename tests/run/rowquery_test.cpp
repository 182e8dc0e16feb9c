// SPDX-License-Identifier: MIT
#include "run/RowQuery.h"
#include "settings/RunSettings.h"

#include "support/QtPrinters.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

struct RowCase
{
    const char* name;
    QString line;
    ColumnBindings columns;
    QString key;
    QString company;
    QString address;
    bool skipped;
};

TEST(RowQuery, cleansTheBoundFields)
{
    const ColumnBindings kca{0, 1, 2};
    const RowCase cases[] = {
        {"ASCII parentheses of the name become full-width", u"12,Foo (Inc),東京都港区1-2-3"_s, kca, u"12"_s,
         u"Foo （Inc）"_s, u"東京都港区1-2-3"_s, false},
        {"address parentheses become hyphens", u"1,A社,東京都(港区)"_s, kca, u"1"_s, u"A社"_s, u"東京都-港区-"_s,
         false},
        {"a quoted field keeps its comma and loses its quotes", u"\"7\",\"山田,商店\",東京都"_s, kca, u"7"_s,
         u"山田,商店"_s, u"東京都"_s, false},
        {"quotes, ? * + go from the name; the address is folded first", u" \"9\" ,?*+山田\"商店\",１２３－４５６?*"_s,
         kca, u"9"_s, u"山田商店"_s, u"123-456-"_s, false},
        {"trimming stops at the ideographic space", u"1,\t\u3000山田\u3000 ,\u3000東京都\u3000"_s, kca, u"1"_s,
         u"\u3000山田\u3000"_s, u"東京都"_s, false},
        {"an empty name skips the row", u"7,,東京都"_s, kca, u"7"_s, {}, u"東京都"_s, true},
        {"a blank line gives nothing and is skipped", u""_s, kca, {}, {}, {}, true},
        {"too few fields skip the row", u"7,A社"_s, kca, u"7"_s, u"A社"_s, {}, true},
        {"a key column beyond the fields leaves the key empty",
         u"A社,大阪府"_s,
         ColumnBindings{5, 0, 1},
         {},
         u"A社"_s,
         u"大阪府"_s,
         false},
        {"unbound columns give empty values", u"A社,大阪府"_s, ColumnBindings{-1, 0, -1}, {}, u"A社"_s, {}, true},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RowValues row = CleanRow(c.line, c.columns);
        EXPECT_EQ(row.currentKey, c.key);
        EXPECT_EQ(row.currentCompany, c.company);
        EXPECT_EQ(row.currentAddress, c.address);
        EXPECT_EQ(row.skipped(), c.skipped);
    }
}

TEST(RowQuery, wholeUrlEncoderEncodesOnlyTheQuery)
{
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {u"https://h/maps?hl=ja&q=山田 東京"_s, u"https://h/maps?hl=ja&q=%E5%B1%B1%E7%94%B0%20%E6%9D%B1%E4%BA%AC"_s},
        {u"https://h/a b/山?x"_s, u"https://h/a b/山?x"_s},
        {u"https://h/p"_s, u"https://h/p"_s},
        {u"h?%41%g1%4%"_s, u"h?%41%25g1%254%25"_s},
        {u"h?*<>%{}|\\^[]\"`"_s, u"h?%2A%3C%3E%25%7B%7D%7C%5C%5E%5B%5D%22%60"_s},
        {u"h?!$&'()+,-./:;=?@_~"_s, u"h?!$&'()+,-./:;=?@_~"_s},
        {u"h?a b#c d#"_s, u"h?a%20b#c d#"_s},
        {u"h?\t\u007F\u0080"_s, u"h?%09\u007F%C2%80"_s},
        {u"h?😀"_s + QChar(0xD800), u"h?%F0%9F%98%80%EF%BF%BD"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(EncodeWholeUrl(c.in), c.out);
    }
}

TEST(RowQuery, mapQueryFromTheBaseSetting)
{
    const QueryTexts texts{u"山田商店"_s, u"東京都港区芝公園4"_s};
    EXPECT_EQ(MapQueryText(QUrl(u"https://www.google.co.jp"_s), texts),
              u"https://www.google.co.jp/maps?hl=ja&q=%E5%B1%B1%E7%94%B0%E5%95%86%E5%BA%97"
              u"%20%E6%9D%B1%E4%BA%AC%E9%83%BD%E6%B8%AF%E5%8C%BA%E8%8A%9D%E5%85%AC%E5%9C%924"_s);
    EXPECT_EQ(MapQueryText(QUrl(u"http://127.0.0.1:8080/ignored?x#y"_s), QueryTexts{u"A"_s, u"B1"_s}),
              u"http://127.0.0.1:8080/maps?hl=ja&q=A%20B1"_s);
}

// A name or an address holding the query's own delimiters searches for exactly that text.
TEST(RowQuery, mapQueryKeepsAmpersandEqualsHashAndPercentInsideTheValue)
{
    const QueryTexts texts{u"A&B=C#1 100%"_s, u"東京都1%41"_s};
    const QString text = MapQueryText(QUrl(u"https://www.google.co.jp"_s), texts);
    EXPECT_EQ(text,
              u"https://www.google.co.jp/maps?hl=ja&q=A%26B%3DC%231%20100%25%20%E6%9D%B1%E4%BA%AC%E9%83%BD1%2541"_s);

    const QUrl url = BuildMapQueryUrl(QUrl(u"https://www.google.co.jp"_s), texts);
    EXPECT_EQ(url.toEncoded(), text.toLatin1());
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
    EXPECT_EQ(query.queryItemValue(u"hl"_s), u"ja"_s);
    EXPECT_EQ(query.queryItemValue(u"q"_s, QUrl::FullyDecoded), texts.normalizedCompany + u' ' + texts.addressHead);
}

class ServiceQuery : public ::testing::Test
{
protected:
    RunSettings deploy;
    void SetUp() override
    {
        deploy.serviceBaseUrl = QUrl(u"http://127.0.0.1:8931"_s);
        deploy.serviceUser = u"ab"_s;
        deploy.servicePassword = u"c@"_s;
    }
};

TEST_F(ServiceQuery, credentialsOnlyInTheFirstForm)
{
    const QueryTexts texts{u"山田"_s, u"東京都1"_s};
    EXPECT_EQ(ServiceQueryText(deploy, texts, u"0123abcd"_s, 0),
              u"http://ab:c%40@127.0.0.1:8931/api/brenlist/search.php"
              u"?id=%E6%9D%B1%E4%BA%AC%E9%83%BD1&n=%E5%B1%B1%E7%94%B0&m=t&c=0123abcd"_s);
    EXPECT_EQ(ServiceQueryText(deploy, texts, u"0123abcd"_s, 1),
              u"http://127.0.0.1:8931/api/brenlist/search.php"
              u"?id=%E6%9D%B1%E4%BA%AC%E9%83%BD1&n=%E5%B1%B1%E7%94%B0&m=t&c=0123abcd"_s);

    const QUrl url = BuildServiceQueryUrl(deploy, texts, u"0123abcd"_s, 0);
    EXPECT_EQ(url.userName(), u"ab"_s);
    EXPECT_EQ(url.password(), u"c@"_s);
    EXPECT_EQ(url.host(), u"127.0.0.1"_s);
    EXPECT_EQ(url.port(), 8931);
}

// A company name can no longer add or change a key of the request.
TEST_F(ServiceQuery, valuesCannotChangeTheRequestsForm)
{
    const QueryTexts texts{u"山田&c=evil&m=x #1+2%"_s, u"東京都?id=1/2"_s};
    const QUrl url = BuildServiceQueryUrl(deploy, texts, u"code"_s, 1);
    EXPECT_EQ(url.path(), u"/api/brenlist/search.php"_s);
    EXPECT_TRUE(url.fragment().isNull());
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    const QList<std::pair<QString, QString>> expected
        = {{u"id"_s, texts.addressHead}, {u"n"_s, texts.normalizedCompany}, {u"m"_s, u"t"_s}, {u"c"_s, u"code"_s}};
    EXPECT_EQ(items, expected);
}

} // namespace
} // namespace ordela
