// SPDX-License-Identifier: MIT
#include "run/PageCapture.h"

#include "../analysis/MapPageFixture.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

TEST(PageCapture, emptyOrNullMeansTheCaptureFailed)
{
    // Only a bare empty string or a lowercase null counts as a failed capture. A quoted value,
    // even a quoted null, and an uppercase NULL are all results to decode.
    EXPECT_TRUE(CaptureFailed(u""));
    EXPECT_TRUE(CaptureFailed(u"null"));
    EXPECT_FALSE(CaptureFailed(u"\"\""));
    EXPECT_FALSE(CaptureFailed(u"\"null\""));
    EXPECT_FALSE(CaptureFailed(u"NULL"));
}

TEST(PageCapture, decodesEscapeRunsAsUtf8AndPlusAsSpace)
{
    // U+FFFD, used below as the expected output for every malformed input. A sequence cut short
    // gives one replacement, while bytes that can never form a valid character each give their
    // own, so %ED%A0%80 yields three.
    const QChar bad(QChar::ReplacementCharacter);
    const struct
    {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"quotes stay, runs decode, plus is a space", u"\"%E9%9B%BB+1%2B2\""_s, u"\"電 1+2\""_s},
        {"a decoded percent is not decoded again", u"%2541"_s, u"%41"_s},
        {"a percent without two hex digits passes", u"%G1%4%"_s, u"%G1%4%"_s},
        {"a sequence cut at the end", u"x%E3%81"_s, u"x"_s + bad},
        {"a sequence cut by a plain character", u"%E3%81x%82"_s, bad + u"x"_s + bad},
        {"a sequence cut by an ASCII byte", u"%E3%81%41"_s, bad + u"A"_s},
        {"bytes that never start UTF-8", u"%FF%80"_s, QString(2, bad)},
        {"an overlong form", u"%C0%AF"_s, QString(2, bad)},
        {"an encoded surrogate", u"%ED%A0%80"_s, QString(3, bad)},
        {"beyond U+10FFFF", u"%F4%90%80%80"_s, QString(4, bad)},
        {"four bytes make a surrogate pair", u"%F0%9F%98%80"_s, u"😀"_s},
        {"NUL characters pass and decode", u"a"_s + QChar(0) + u"%00b"_s, u"a"_s + QChar(0) + QChar(0) + u"b"_s},
        {"an unpaired surrogate becomes U+FFFD", u"a"_s + QChar(0xDC00) + u"😀"_s, u"a"_s + bad + u"😀"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeCapturedPage(c.in), c.out);
    }
}

TEST(PageCapture, largeBrokenCapturesDecodeInOnePass)
{
    // 4 << 20 is 4,194,304 cut pairs. Each pair decodes to one U+FFFD.
    const QString cut = u"%E3%81"_s.repeated(4 << 20); // 50 MB of UTF-16, every sequence cut short
    const QString decoded = DecodeCapturedPage(cut);
    // The length equals the replacement count, so no other character is left in the output.
    EXPECT_EQ(decoded.size(), 4 << 20);
    EXPECT_EQ(decoded.count(QChar(QChar::ReplacementCharacter)), 4 << 20);

    // 25 << 20 lone percent signs have no hex digits after them, so each passes through unchanged.
    const QString percents(25 << 20, u'%');
    EXPECT_EQ(DecodeCapturedPage(percents), percents);
}

TEST(PageCapture, browserEncodedPageComesBackEnclosedInQuotes)
{
    const QString html
        = u"<html><body aria-label=\"電話番号: 03-1234-5678 \">[[\\\"０３\\\",\\\"髙橋\\\"]] 1+2 ％ 😀</body></html>"_s;
    // Only the plus signs change. The backslashed quotes, the full-width percent and the emoji
    // come back as written, inside one added pair of quotes.
    QString expected = u'"' + html + u'"';
    expected.replace(u'+', u' ');
    EXPECT_EQ(DecodeCapturedPage(fixture::JsonCapture(html)), expected);
}

} // namespace
} // namespace ordela
