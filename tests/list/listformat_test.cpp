// SPDX-License-Identifier: MIT
#include "list/ListFormat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace ordela;

namespace {

// Builds the expected list from char16_t text, one QString per field, in the same order.
QStringList toList(const std::vector<std::u16string>& items)
{
    QStringList list;
    for (const auto& item : items)
        list.append(QStringView(item).toString()); // fromStdU16String would drop a leading U+FEFF
    return list;
}

// Both sides are compared as this text, with each field wrapped in angle brackets so empty fields
// and edge blanks show in a failure: {"a", ""} prints as [<a><>], unlike {"a"} as [<a>].
std::string show(const QStringList& list)
{
    std::string out = "[";
    for (const QString& s : list)
        out += "<" + s.toStdString() + ">";
    return out + "]";
}

struct SplitCase
{
    const char* rule;
    std::u16string line;
    std::vector<std::u16string> fields;
};

// Google Test prints a parameter with this, so a failing case is shown by its rule name alone.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.rule;
}

class SplitListLineTest : public testing::TestWithParam<SplitCase>
{};

TEST_P(SplitListLineTest, SplitsLikeTheGridAndTheRun)
{
    const SplitCase& c = GetParam();
    // SplitListLine's result and the expected fields both go through show, so the order, the count
    // and every character must match.
    EXPECT_EQ(show(SplitListLine(c.line)), show(toList(c.fields)));
}

// The rule text also names each instantiated test, so every rule must be a distinct identifier.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitListLineTest,
    testing::Values(SplitCase{"Plain", u"12,Foo (Inc),東京都港区1-2-3", {u"12", u"Foo (Inc)", u"東京都港区1-2-3"}},
                    SplitCase{"BlanksBelongToFields", u" a , b\t", {u" a ", u" b\t"}},
                    SplitCase{"QuotedCommaIsData", u"\"株式会社A,本社\",東京都", {u"株式会社A,本社", u"東京都"}},
                    SplitCase{"DoubledQuoteIsOneQuote", u"\"say \"\"hi\"\"\",x", {u"say \"hi\"", u"x"}},
                    SplitCase{"EmptyQuotedField", u"\"\",x", {u"", u"x"}},
                    SplitCase{"QuoteNotAtStartIsData", u"a\"b,c\"", {u"a\"b", u"c\""}},
                    SplitCase{"BlankBeforeQuoteMakesItData", u" \"a,b\"", {u" \"a", u"b\""}},
                    SplitCase{"UnclosedQuoteRunsToLineEnd", u"x,\"a\"\"b,c", {u"x", u"a\"b,c"}},
                    SplitCase{"LoneQuote", u"\"", {u""}},
                    SplitCase{"TextAfterClosingQuoteIsAFieldOfItsOwn", u"\"a\"b,c", {u"a", u"b", u"c"}},
                    SplitCase{"BlankAfterClosingQuoteIsAFieldOfItsOwn", u"\"a\" ,c", {u"a", u" ", u"c"}},
                    SplitCase{"QuotesAfterClosingQuoteAreData", u"\"a\"x\"y\",z", {u"a", u"x\"y\"", u"z"}},
                    SplitCase{"TwoQuotedFieldsWithoutComma", u"\"a\"\"b\"", {u"a\"b"}},
                    SplitCase{"TrailingCommaGivesEmptyLastField", u"a,", {u"a", u""}},
                    SplitCase{"QuotedThenTrailingComma", u"\"a\",", {u"a", u""}},
                    SplitCase{"OnlyCommaGivesTwoEmptyFields", u",", {u"", u""}},
                    SplitCase{"TwoCommasGiveThreeEmptyFields", u",,", {u"", u"", u""}},
                    SplitCase{"EmptyMiddleField", u"a,,b", {u"a", u"", u"b"}}, SplitCase{"OnlyBlank", u" ", {u" "}},
                    SplitCase{"EmptyLineHasNoFields", u"", {}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.rule); });

// The second argument receives the length in bytes of the byte order mark that was found.
TEST(ListFormat, DetectsTheEncodingFromTheByteOrderMarkOnly)
{
    // Starting at -1 shows that the first call writes it.
    qsizetype bom = -1;
    EXPECT_EQ(DetectListEncoding("\xEF\xBB\xBF"
                                 "a",
                                 &bom),
              ListEncoding::Utf8);
    EXPECT_EQ(bom, 3);
    EXPECT_EQ(DetectListEncoding("\xFF\xFE", &bom), ListEncoding::Utf16LE);
    EXPECT_EQ(bom, 2);
    // Bytes after the two-byte mark are not counted.
    EXPECT_EQ(DetectListEncoding("\xFE\xFF\x00", &bom), ListEncoding::Utf16BE);
    EXPECT_EQ(bom, 2);
    // UTF-8 text without a mark is still code page 932.
    EXPECT_EQ(DetectListEncoding("\xE3\x83\x86", &bom), ListEncoding::Cp932);
    EXPECT_EQ(bom, 0);
    // The first two bytes of the UTF-8 mark alone are not a mark and give code page 932; empty
    // input falls back the same way.
    EXPECT_EQ(DetectListEncoding("\xEF\xBB", &bom), ListEncoding::Cp932);
    EXPECT_EQ(DetectListEncoding("", &bom), ListEncoding::Cp932);
}

} // namespace
