// SPDX-License-Identifier: MIT
// Company-name and address normalisers.
#include "text/Normalize.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <ostream>

namespace ordela {
namespace {

struct Case
{
    const char16_t* input;
    const char16_t* expected;
};

TEST(NormalizeCompanyName, RemovesLegalEntityWordsAndTrims)
{
    const Case cases[] = {
        {u"株式会社山田商店", u"山田商店"},
        {u"山田商店（株）", u"山田商店"},
        {u"(株)山田　商店", u"山田 商店"},
        {u"　株式会社　山田商店", u"山田商店"},
        {u"ABC株式会社DEF", u"ABCDEF"},
        {u"有限会社", u""},
        {u"株式(株)会社", u""}, // a later row sees what an earlier one joined
        {u"\t山田\n", u"山田"},
        {u"㈱山田商店", u"㈱山田商店"}, // only the exact forms go
        {u"(株）山田商店", u"(株）山田商店"},
        {u"山田１号", u"山田１号"}, // no width folding here
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.input).toStdString());
        EXPECT_EQ(NormalizeCompanyName(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
    }
}

TEST(NormalizeCompanyName, RemovesEachOfTheSeventeenWords)
{
    const QStringList words = {
        u"（有）"_qs,     u"（株）"_qs,       u"(有)"_qs,         u"(株)"_qs,         u"株式会社"_qs,
        u"有限会社"_qs,   u"合同会社"_qs,     u"協同組合"_qs,     u"税理士法人"_qs,   u"司法書士法人"_qs,
        u"弁護士法人"_qs, u"一般社団法人"_qs, u"一般財団法人"_qs, u"社会福祉法人"_qs, u"社会保険労務士法人"_qs,
        u"社労士法人"_qs, u"医療法人"_qs,
    };
    for (const QString& word : words) {
        SCOPED_TRACE(word.toStdString());
        EXPECT_EQ(NormalizeCompanyName(word + u"山田" + word + u"商店" + word), u"山田商店"_qs);
    }
}

TEST(AddressSearchHead, DropsPostalCodeAndCutsBehindTheFirstDigit)
{
    const Case cases[] = {
        {u"〒１００－０００４　東京都千代田区大手町1-2-3", u"東京都千代田区大手町1"},
        {u"東京都千代田区大手町", u"東京都千代田区大手町"},
        {u"3番地", u"3番地"},                // starts with a digit: stays whole
        {u"12番地山田ビル", u"ル"},          // two leading digits are taken for a postal code
        {u"1000004\t港区芝1-2", u"港区芝1"}, // the rest is trimmed
        {u"東京都 港区 芝5丁目", u"東京都港区芝5"},
        {u"+1港区", u"+1"}, // only two ASCII digits read as a postal code
        {u"１２３", u""},   // seven characters or fewer
        {u"1234567", u""},
        {u"〒1000004", u""},
        {u"3", u"3"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.input).toStdString());
        EXPECT_EQ(AddressSearchHead(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
    }
}

TEST(AddressesMatch, ComparesNormalisedAddresses)
{
    struct Row
    {
        const char16_t* a;
        const char16_t* b;
        bool expected;
    };
    const Row rows[] = {
        {u"東京都千代田区大手町1丁目2番3号", u"千代田区大手町1-2-3", true},
        {u"〒100-0004 東京都千代田区大手町一丁目2番3号", u"千代田区大手町1-2-3", true},
        {u"大阪府大阪市北区1-1", u"大阪府大阪市中央区1-1", false},
        {u"千代田区大手町1-2-3", u"千代田区大手町1-2-3", true},
        {u"港区芝5", u"東京都港区芝5-1-2", true}, // the shorter in the longer
        {u"", u"", false},
        {u"", u"港区芝5", false},
        {u"港区芝5", u"", false},
        {u"丁目", u"丁目", false}, // empty after the block rows
        {u"〒", u"〒", false},
        // Only the prefecture first in the table goes: 東京都, not 大阪府.
        {u"大阪府東京都港区1", u"府港区1", true},
        // The postal cut is made at the front even when the mark stands further inside.
        {u"東京都〒1000004 港区1", u"04", true},
        {u"東京都〒1000004 港区1", u"港区1", false},
        {u"大手町二十三番地", u"大手町2103", true},
        {u"大手町1番地", u"大手町1", true},
        {u"霞ヶ関1", u"霞ケ関1", true},
        {u"センター1", u"センタ-1", true},
        {u"町1番大字2", u"町1-2", true}, // 大字 goes before the 番 rows look
        {u"千代田区大手町1-2-3 山田ビル2F", u"千代田区大手町1-2-3", true},
        {u"千代田区(大手町)1", u"千代田区大手町1", true},
        {u"千代田区（大手町）1", u"千代田区大手町1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QString::fromUtf16(row.a).toStdString() + " / " + QString::fromUtf16(row.b).toStdString());
        EXPECT_EQ(AddressesMatch(QString::fromUtf16(row.a), QString::fromUtf16(row.b)), row.expected);
    }
}

// A separator behind the prefecture once left the text starting with a space, and the cut
// at the first space then kept nothing: such addresses never matched.
TEST(AddressesMatch, SpaceBehindThePrefectureStillMatches)
{
    const QString bare = u"千代田区大手町1-2-3"_qs;
    for (const QString& spaced : {u"東京都　千代田区大手町1-2-3"_qs, u"東京都 千代田区大手町1-2-3"_qs,
                                  u"　千代田区大手町1-2-3"_qs, u"〒100-0004 東京都　千代田区大手町1-2-3"_qs}) {
        SCOPED_TRACE(spaced.toStdString());
        EXPECT_TRUE(AddressesMatch(spaced, bare));
        EXPECT_TRUE(AddressesMatch(bare, spaced));
    }
    EXPECT_FALSE(AddressesMatch(u"東京都　港区芝5"_qs, bare));
}

TEST(Normalizers, AnyTextGivesAResult)
{
    const QString inputs[] = {
        QString(),
        u"   "_qs,
        u"\t\n\r"_qs,
        u"\u3000\u3000"_qs,
        QString(QChar(0xD800)),
        QString(QChar(0xDFFF)) + u"株式会社"_qs + QChar(0xD83D),
        u"〒"_qs,
        u"〒-"_qs,
        QString(1 << 20, u'x'),
        u"一十"_qs.repeated(1 << 19),
        u"〒1-"_qs.repeated(1 << 18),
        u"東京都 "_qs.repeated(1 << 18),
        u"12"_qs,
    };
    for (const QString& input : inputs) {
        SCOPED_TRACE(input.left(8).toStdString());
        EXPECT_LE(NormalizeCompanyName(input).size(), input.size());
        EXPECT_LE(AddressSearchHead(input).size(), input.size());
        EXPECT_FALSE(AddressesMatch(input, QString()));
        EXPECT_FALSE(AddressesMatch(QString(), input));
        AddressesMatch(input, input);
    }
    EXPECT_TRUE(AddressesMatch(u"一十"_qs.repeated(1 << 19), u"1"_qs));
}

} // namespace
} // namespace ordela
