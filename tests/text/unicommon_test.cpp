// SPDX-License-Identifier: MIT
// Width folding, splitting, full-width mapping and name similarity.
#include "text/Unicommon.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cmath>
#include <iterator>
#include <ostream>
#include <utility>

namespace ordela {
namespace {

// Checks the text helpers in two ways: hand-picked rows for each helper, and, for width folding,
// splitting and name similarity, thousands of seeded random texts compared against a literal
// reference written in this file. The small alphabets make patterns and their neighbours collide
// often, and the fixed seeds make every failing round replay the same way. The full-width mapping
// is also compared with Unicode's NFKC form for every half-width katakana letter, alone and with
// either sound mark.
struct Case
{
    const char16_t* input;
    const char16_t* expected;
};

// Random text over a small alphabet, so that patterns and their neighbours meet often.
QString RandomText(QRandomGenerator& random, QStringView alphabet, int maxLength)
{
    QString text;
    // bounded(maxLength + 1) yields 0 to maxLength inclusive, so the empty text is drawn too.
    const int length = int(random.bounded(maxLength + 1));
    // Each unit is drawn uniformly by index. All the alphabets used here are single BMP units, so
    // no surrogate pair is ever split.
    for (int i = 0; i < length; ++i)
        text.append(alphabet[random.bounded(int(alphabet.size()))]);
    return text;
}

TEST(FoldWidth, FoldsDigitsSpacesAndDashes)
{
    const Case cases[] = {
        {u"１２３－４５６", u"123-456"},
        {u"０９", u"09"},
        {u"Ａ（）―ー", u"Ａ（）―ー"}, // letters, parentheses and long dashes stay
        {u"a - b", u"a-b"},
        {u"a  -  b", u"a - b"}, // rows 5 and 6 take one space each
        {u"1?2", u"1-2"},
        {u"1‐2　3", u"1-2 3"},
        {u"１　－　２", u"1-2"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.input).toStdString());
        EXPECT_EQ(FoldWidth(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
    }
}

TEST(FoldWidth, EqualsTheSixteenRowsAppliedInOrder)
{
    static constexpr std::pair<QStringView, QStringView> rows[] = {
        {u"\u3000", u" "}, {u"－", u"-"}, {u"‐", u"-"},  {u"?", u"-"},  {u"- ", u"-"}, {u" -", u"-"},
        {u"１", u"1"},     {u"２", u"2"}, {u"３", u"3"}, {u"４", u"4"}, {u"５", u"5"}, {u"６", u"6"},
        {u"７", u"7"},     {u"８", u"8"}, {u"９", u"9"}, {u"０", u"0"},
    };
    // Fixed seed, so a failing round reproduces exactly.
    QRandomGenerator random(20240611);
    for (int round = 0; round < 3000; ++round) {
        // The alphabet mixes characters the rows fold with ones they leave alone (9, a, 山), in
        // texts of 0 to 12 units.
        const QString text = RandomText(random, u"\u3000 -－‐?１０9a山", 12);
        QString expected = text;
        for (const auto& [pattern, replacement] : rows)
            expected = ReplaceAll(expected, pattern, replacement);
        // ASSERT stops at the first differing text, and that text is streamed with the failure.
        ASSERT_EQ(FoldWidth(text), expected) << text.toStdString();
    }
}

TEST(ReplaceAll, OnePassLeftToRightIgnoringLatinCase)
{
    struct Row
    {
        const char16_t* text;
        const char16_t* pattern;
        const char16_t* replacement;
        const char16_t* expected;
    };
    // Latin case folds within ASCII and within full-width letters separately: ａＢ matches Ａｂ but
    // not aB. An empty pattern, or one longer than the text, leaves the text as it is.
    const Row rows[] = {
        {u"aaa", u"aa", u"b", u"ba"},  // non-overlapping, from the left
        {u"aa", u"a", u"aa", u"aaaa"}, // inserted text is not scanned again
        {u"xAbyaBzab", u"ab", u"-", u"x-y-z-"},
        {u"ＡｂaB", u"ａＢ", u"=", u"=aB"},   // full-width letters fold among themselves only
        {u"K\u212A", u"k", u"-", u"-\u212A"}, // no locale folding beyond Latin letters
        {u"山田山田", u"山田", u"", u""},
        {u"abc", u"", u"x", u"abc"},
        {u"ab", u"abc", u"x", u"ab"},
        {u"", u"a", u"x", u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QString::fromUtf16(row.text).toStdString());
        EXPECT_EQ(ReplaceAll(QString::fromUtf16(row.text), QStringView(row.pattern), QStringView(row.replacement)),
                  QString::fromUtf16(row.expected));
    }
}

TEST(TrimControl, RemovesUnitsUpToSpaceButNotTheIdeographicSpace)
{
    // The explicit length 10 keeps the embedded U+0000 in the string. Every unit at or below
    // U+0020 is removed from both ends, so the leading tab, CR, LF, space and U+0001 go, and so do
    // the trailing NUL and space.
    EXPECT_EQ(TrimControl(QString::fromUtf16(u"\t\r\n \u0001a b\u0000 ", 10)), u"a b"_qs);
    EXPECT_EQ(TrimControl(u"\u3000a\u3000"_qs), u"\u3000a\u3000"_qs);
    EXPECT_EQ(TrimControl(u" \t\n "_qs), QString());
    EXPECT_EQ(TrimControl(QString()), QString());
}

// The cut written out literally: search the rest, append the piece before the delimiter.
QStringList SplitByTheBook(const QString& text, const QString& delimiter)
{
    QStringList list;
    const qsizetype len = text.size();
    // With skip = delimiter length - 1, i += p + skip moves i past the whole delimiter.
    const qsizetype skip = delimiter.size() - 1;
    if (len == 0)
        return list;
    // i is a 1-based position, so rest starts at the 0-based index i - 1.
    qsizetype i = 1;
    while (true) {
        const QString rest = text.mid(i - 1);
        // p is the 1-based position of the delimiter in rest, or 0 when it is absent. An empty
        // delimiter counts as absent, so the whole rest is appended.
        const qsizetype p = delimiter.isEmpty() ? 0 : rest.indexOf(delimiter) + 1;
        if (p == 0) {
            list.append(rest);
            return list;
        }
        // p == 1 means the delimiter starts right at i, so the empty piece before it is dropped.
        if (p > 1)
            list.append(text.mid(i - 1, p - 1));
        // Trace for ",a,,b," with ",": i=1 p=1 → i=2; rest "a,,b," p=2 appends "a", i=4; rest
        // ",b," p=1 → i=5; rest "b," p=2 appends "b", i=7 > 6 returns. A delimiter at the very end
        // adds no empty piece.
        i += p + skip;
        if (i > len)
            return list;
    }
}

TEST(SplitText, AppendsOnlyNonEmptyPieces)
{
    struct Row
    {
        QString text;
        QString delimiter;
        QStringList expected;
    };
    // With ",,", "a,,,b" cuts at the first two commas, and the third comma starts the next piece,
    // giving "a" and ",b".
    const Row rows[] = {
        {u",a,,b,"_qs, u","_qs, {u"a"_qs, u"b"_qs}},
        {u"abc"_qs, u","_qs, {u"abc"_qs}},
        {QString(), u","_qs, {}},
        {u",,,"_qs, u","_qs, {}},
        {u"a<>b<><>c"_qs, u"<>"_qs, {u"a"_qs, u"b"_qs, u"c"_qs}},
        {u"a,,,b"_qs, u",,"_qs, {u"a"_qs, u",b"_qs}},
        {u"ab"_qs, u"abc"_qs, {u"ab"_qs}}, // delimiter longer than the text
        {u"ab"_qs, QString(), {u"ab"_qs}}, // an empty delimiter is never found
        {u"ab"_qs, u"ab"_qs, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString() + " / " + row.delimiter.toStdString());
        // The list starts with "kept" to show that SplitText appends to what the caller passed
        // instead of replacing it.
        QStringList list{u"kept"_qs};
        SplitText(row.text, row.delimiter, list);
        EXPECT_EQ(list, QStringList{u"kept"_qs} + row.expected);
    }
}

TEST(SplitText, EqualsTheLiteralCutOnRandomTexts)
{
    const QString delimiters[] = {u","_qs, u",,"_qs, u",;"_qs, u";,;"_qs};
    QRandomGenerator random(7);
    for (int round = 0; round < 3000; ++round) {
        const QString text = RandomText(random, u",;a", 14);
        // Cycles through the four delimiters, so each gets 750 of the 3000 rounds.
        const QString& delimiter = delimiters[round % std::size(delimiters)];
        QStringList list;
        SplitText(text, delimiter, list);
        ASSERT_EQ(list, SplitByTheBook(text, delimiter)) << text.toStdString();
    }
}

TEST(SplitText, HandlesAMegabyteWithAndWithoutDelimiters)
{
    // A megabyte without the delimiter comes back as a single piece equal to the input.
    const QString plain(1 << 20, u'x');
    QStringList list;
    SplitText(plain, u","_qs, list);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.front(), plain);

    QString commas = u"ab,"_qs.repeated(1 << 18);
    commas.append(QChar(0xD800)); // a lone surrogate is only a unit
    list.clear();
    SplitText(commas, u","_qs, list);
    // 2^18 "ab" pieces plus the final surrogate. The comma just before the surrogate leaves no
    // empty piece.
    ASSERT_EQ(list.size(), (1 << 18) + 1);
    EXPECT_EQ(list.back(), QString(QChar(0xD800)));
}

TEST(ToFullWidth, MapsAsciiSpaceAndHalfWidthKatakana)
{
    // A half-width letter followed by a sound mark becomes one precomposed letter where one exists
    // (ｶﾞ → ガ, ｳﾞ → ヴ). Tabs and characters already full width pass through.
    const Case cases[] = {
        {u"Abc 1~!", u"Ａｂｃ　１～！"},
        {u"\\\"", u"＼＂"},
        {u"ｶﾞｽ ﾊﾟﾝ", u"ガス　パン"},
        {u"ｳﾞｧ", u"ヴァ"},
        {u"ﾄﾞﾄﾎﾟﾎﾞ", u"ドトポボ"},
        {u"ｱﾞｶﾟ", u"ア゛カ゜"}, // no precomposed letter: mapped one by one
        {u"ﾞﾟ", u"゛゜"},
        {u"｡｢｣､･ｰ", u"。「」、・ー"},
        {u"山田\t\u3000ａ", u"山田\t\u3000ａ"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.input).toStdString());
        EXPECT_EQ(ToFullWidth(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
    }
    // A lone low surrogate is returned unchanged.
    EXPECT_EQ(ToFullWidth(QString(QChar(0xDC00))), QString(QChar(0xDC00)));
}

// Unicode's compatibility mapping agrees with the Japanese locale on half-width katakana,
// except that it writes the sound marks as combining characters.
QString CompatibilityForm(const QString& text)
{
    // NFKC composes ｶﾞ into ガ but leaves a mark with no precomposed partner as U+3099 or U+309A.
    // The replaces turn those into the spacing marks ゛ and ゜ that ToFullWidth writes.
    QString form = text.normalized(QString::NormalizationForm_KC);
    form.replace(QChar(0x3099), QChar(0x309B));
    form.replace(QChar(0x309A), QChar(0x309C));
    return form;
}

TEST(ToFullWidth, AgreesWithTheCompatibilityFormForEveryHalfWidthLetterAndMark)
{
    // U+FF61 to U+FF9F is 63 units, each tried alone and followed by each mark: 189 texts.
    for (char16_t letter = 0xFF61; letter <= 0xFF9F; ++letter) {
        for (const QString& tail : {QString(), QString(QChar(0xFF9E)), QString(QChar(0xFF9F))}) {
            const QString text = QChar(letter) + tail;
            SCOPED_TRACE(text.toStdString());
            EXPECT_EQ(ToFullWidth(text), CompatibilityForm(text));
        }
    }
}

TEST(NameSimilarity, ScoresSharedCharactersOfTheShorterName)
{
    struct Row
    {
        const char16_t* a;
        const char16_t* b;
        int expected;
    };
    // Rounding shows in the rows: 山田商 gives 3 × 33.33 = 99.99, which truncates to 99, while seven
    // characters give 7 × 14.29 = 100.03, which is 100. X山田 scores 2 × 33.33 = 66.66, which is 66.
    const Row rows[] = {
        {u"", u"山田", 0},
        {u"山田", u"", 0},
        {u"", u"", 0},
        {u"山田商", u"山田商", 99},
        {u"山田商店本社北", u"山田商店本社北", 100},
        {u"ABC", u"ＡＢＣ商事", 0},   // a shared Latin letter ends the computation
        {u"山田a", u"ａ山田商店", 0}, // also in the other case
        {u"X山田", u"山田商店", 66},  // an absent letter adds nothing
        {u"山山", u"山田", 50},       // a found character is used up
        {u"田山", u"山田", 100},
        {u"ｶﾞｽ", u"ガス会社", 100},     // both sides mapped to full width first
        {u"山田 商", u"山田　商", 100}, // the space maps to U+3000
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QString::fromUtf16(row.a).toStdString() + " / " + QString::fromUtf16(row.b).toStdString());
        EXPECT_EQ(NameSimilarity(QString::fromUtf16(row.a), QString::fromUtf16(row.b)), row.expected);
    }
}

// The score written out literally, character by character of the shorter mapped name.
int SimilarityByTheBook(const QString& a, const QString& b)
{
    const QString fa = ToFullWidth(a);
    const QString fb = ToFullWidth(b);
    if (fa.isEmpty() || fb.isEmpty())
        return 0;
    // The shorter mapped name is scanned. On equal lengths fa is scanned.
    const QString s = fa.size() <= fb.size() ? fa : fb;
    QString t = fa.size() <= fb.size() ? fb : fa;
    // step is 100 / length rounded to two decimals: length 3 gives trunc(3333.33 + 0.5) / 100 =
    // 33.33.
    const double step = std::trunc(10000.0 / double(s.size()) + 0.5) / 100.0;
    double score = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        // A full-width Latin letter found anywhere in the other name makes the whole score 0. One
        // that is not found is skipped without adding a step.
        if ((u >= u'Ａ' && u <= u'Ｚ') || (u >= u'ａ' && u <= u'ｚ')) {
            if (t.contains(c))
                return 0;
            continue;
        }
        const qsizetype at = t.indexOf(c);
        if (at >= 0) {
            // The match is removed, so each character of t can be counted only once.
            t.remove(at, 1);
            score += step;
        }
    }
    // int() truncates, so 66.66 becomes 66.
    return int(score);
}

TEST(NameSimilarity, EqualsTheLiteralScanOnRandomNames)
{
    QRandomGenerator random(99);
    for (int round = 0; round < 5000; ++round) {
        // Names of up to 9 and 12 units mixing kanji, full-width and ASCII letters, a digit, a
        // space and half-width kana with a mark, so the Latin, found, absent and mapping branches
        // all occur.
        const QString a = RandomText(random, u"山田商店Ａaｂ1 ｶﾞ", 9);
        const QString b = RandomText(random, u"山田商店Ａaｂ1 ｶﾞ", 12);
        ASSERT_EQ(NameSimilarity(a, b), SimilarityByTheBook(a, b)) << a.toStdString() << " / " << b.toStdString();
    }
}

TEST(NameSimilarity, StaysInRangeForHugeNames)
{
    // 2^20 units of one kanji: the step becomes tiny and many are summed, yet the result must stay
    // within 0 to 100.
    const QString huge(1 << 20, u'山');
    const int score = NameSimilarity(huge, huge);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 100);
    // Fifteen thousand steps of 0.01 add up to 150: the score is held at 100.
    const QString long15000(15000, u'田');
    EXPECT_EQ(NameSimilarity(long15000, long15000), 100);
}

} // namespace
} // namespace ordela
