// SPDX-License-Identifier: MIT
#include "text/Cp932.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace ordela;

namespace {

// Table-driven checks of the CP932 encoder, decoder, unclear-byte finder and partial decoder.
// Every case is a rule name, a UTF-16 string and bytes written in hex. Both sides of each
// comparison are turned into printable text, either spaced upper-case hex or U+XXXX units, so a
// failure shows which byte or unit differs. The encode and decode tables run as parameterised
// suites named after their rules. The finder is checked against an offset and a length per case,
// and a round trip and the streaming decoder close the file.
QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// Spaced, upper-cased hex, so a mismatch in EncodeCp932's output points at the differing byte
// instead of printing raw bytes.
std::string hexOf(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper().toStdString();
}

// Compares text unit by unit: each UTF-16 code unit becomes U+ and four hex digits, so control
// codes and lone surrogates stay visible in a failure.
std::string unitsOf(const QString& text)
{
    std::string out;
    for (QChar c : text)
        out += QStringLiteral("U+%1 ").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper().toStdString();
    return out;
}

// One encode row. bytes is read by hexBytes, and rule also becomes the instance name, so it must
// be unique in the table and usable as a gtest name.
struct EncodeCase
{
    const char* rule;
    std::u16string text;
    const char* bytes; // hex
};

// Lets gtest print a failing parameter by its rule instead of dumping the struct's bytes.
void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.rule;
}

class EncodeCp932Test : public testing::TestWithParam<EncodeCase>
{};

TEST_P(EncodeCp932Test, WritesWhatWindowsWrites)
{
    const EncodeCase& c = GetParam();
    EXPECT_EQ(hexOf(EncodeCp932(QStringView(c.text))), hexOf(hexBytes(c.bytes)));
}

// The name generator gives each instance its rule. ControlCodesStayInPlace passes the length 4
// because its literal ends in U+0000, and the pointer-only u16string constructor would stop before
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeCp932Test,
    testing::Values(
        EncodeCase{"Ascii", u"A,b\"1", "412C622231"},
        EncodeCase{"ControlCodesStayInPlace", std::u16string(u"\u001A\u001C\u007F\u0000", 4), "1A1C7F00"},
        EncodeCase{"Kana", u"テスト", "836583588367"}, EncodeCase{"HalfWidthKatakana", u"\uFF71\uFF9F", "B1DF"},
        EncodeCase{"IbmExtensionWinsOverNecSelected", u"\u9AD9", "FBFC"}, EncodeCase{"BestFitCent", u"\u00A2", "8191"},
        EncodeCase{"BestFitYenIsBackslashByte", u"\u00A5", "5C"}, EncodeCase{"BestFitAccentDropped", u"\u00E9", "65"},
        EncodeCase{"WaveDashIsUnmapped", u"\u301C", "3F"}, EncodeCase{"MinusSignIsUnmapped", u"\u2212", "3F"},
        EncodeCase{"FullWidthTilde", u"\uFF5E", "8160"}, EncodeCase{"FullWidthHyphenMinus", u"\uFF0D", "817C"},
        EncodeCase{"NecRow13CircledOne", u"\u2460", "8740"},
        EncodeCase{"PrivateUseToUserDefinedArea", u"\uE000\uE757", "F040F9FC"},
        EncodeCase{"OutsideBmpIsTwoQuestionMarks", u"a\U0001F600b", "613F3F62"},
        EncodeCase{"LoneSurrogate", u"\xD800", "3F"}, EncodeCase{"Empty", u"", ""}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.rule); });

// EncodeCase with the direction reversed: the hex bytes are the input and the UTF-16 text is the
// expected result.
struct DecodeCase
{
    const char* rule;
    const char* bytes; // hex
    std::u16string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.rule;
}

class DecodeCp932Test : public testing::TestWithParam<DecodeCase>
{};

TEST_P(DecodeCp932Test, ReadsWhatWindowsReads)
{
    const DecodeCase& c = GetParam();
    // QStringView(...).toString() turns the u16string into a QString, so both sides pass through
    // unitsOf.
    EXPECT_EQ(unitsOf(DecodeCp932(hexBytes(c.bytes))), unitsOf(QStringView(c.text).toString()));
}

// The last rows show that an unfinished or unknown lead yields one U+30FB and that the byte after
// a lone lead, whether line break, comma or letter, is still read on its own.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCp932Test,
    testing::Values(DecodeCase{"Ascii", "412C22", u"A,\""}, DecodeCase{"Kana", "836583588367", u"テスト"},
                    DecodeCase{"TildePairIsFullWidthTilde", "8160", u"\uFF5E"},
                    DecodeCase{"HyphenPairIsFullWidthHyphenMinus", "817C", u"\uFF0D"},
                    DecodeCase{"HalfWidthKatakanaSingleBytes", "A1B1DF", u"\uFF61\uFF71\uFF9F"},
                    DecodeCase{"NecSelectedIbmDuplicate", "EEE0", u"\u9AD9"},
                    DecodeCase{"UserDefinedArea", "F040", u"\uE000"},
                    DecodeCase{"SingleBytesOutsideJis", "80A0FDFEFF", u"\u0080\uF8F0\uF8F1\uF8F2\uF8F3"},
                    DecodeCase{"UnknownPairIsDefaultCharacter", "81AD", u"\u30FB"},
                    DecodeCase{"UnknownPairKeepsFollowingText", "81AE41", u"\u30FBA"},
                    DecodeCase{"LeadBeforeLineBreakKeepsTheBreak", "810D0A", u"\u30FB\r\n"},
                    DecodeCase{"LeadBeforeCommaKeepsTheComma", "E02C41", u"\u30FB,A"},
                    DecodeCase{"LeadAtTheEnd", "4181", u"A\u30FB"},
                    DecodeCase{"ControlCodesStayInPlace", "1A1C7F", u"\u001A\u001C\u007F"},
                    DecodeCase{"Empty", "", u""}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.rule); });

// What an import must refuse rather than store as "・" or as a private-use character.
TEST(Cp932, FindsBytesThatDoNotReadAsText)
{
    // Each case gives the offset of the first unclear byte, or -1 when every byte reads as text.
    const struct
    {
        const char* rule;
        const char* bytes; // hex
        qsizetype offset;
        qsizetype length;
    } cases[] = {
        {"Text", "41836583588367", -1, 0},
        {"MiddleDotItself", "8145", -1, 0},
        {"NecAndIbmExtensions", "8740FBFC", -1, 0},
        {"HalfWidthKatakana", "B1DF", -1, 0},
        {"PairTheTableDoesNotList", "4181AD", 1, 2},
        {"PairTheTableListsAsDefaultCharacter", "8540", 0, 2},
        {"UserDefinedArea", "8365F040", 2, 2},
        {"UserDefinedAreaEnd", "F9FC", 0, 2},
        {"SingleBytePrivateUse", "41A0", 1, 1},
        {"LeadBeforeComma", "E02C41", 0, 1},
        {"LeadAtTheEnd", "4181", 1, 1},
        {"Empty", "", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        qsizetype length = 0;
        // The finder returns the offset and writes the span's length through the pointer. That
        // length is compared only when an offset is expected.
        EXPECT_EQ(FindUnclearCp932(hexBytes(c.bytes), &length), c.offset);
        if (c.offset >= 0) {
            EXPECT_EQ(length, c.length);
        }
    }
}

// Encodes one character and decodes the bytes. Equality means the pair the encoder picks is the
// one the decoder maps back, for the tilde, hyphen-minus, circled one, extension kanji and the
// last private-use character from the tables above.
TEST(Cp932, EveryEncodedCharacterOfTheDecodeTableRoundTrips)
{
    // Characters that Windows writes as a pair read back as themselves.
    for (const char16_t c : {u'\uFF5E', u'\uFF0D', u'\u2460', u'\u3231', u'\u9AD9', u'\u3042', u'\uE757'}) {
        const QString text(QChar{c});
        EXPECT_EQ(DecodeCp932(EncodeCp932(text)), text) << unitsOf(text);
    }
}

// DecodeCp932Partial returns how many bytes it consumed. The caller keeps the rest for the next
// chunk, so only a lead byte whose trail has not yet arrived may stay unconsumed.
TEST(Cp932, PartialDecodeKeepsBackOnlyAFinalLeadByte)
{
    QString out;
    // Two bytes given, one consumed: the A is written and the final lead byte is held back for the
    // next call.
    EXPECT_EQ(DecodeCp932Partial(hexBytes("4183"), out), 1);
    EXPECT_EQ(out, QStringLiteral("A"));

    out.clear();
    // 83 65 is complete; the trailing 65 belongs to it, nothing is kept back.
    EXPECT_EQ(DecodeCp932Partial(hexBytes("8365"), out), 2);
    EXPECT_EQ(out, QStringLiteral("テ"));

    out.clear();
    // A lead byte followed by a byte that cannot trail is not kept back.
    EXPECT_EQ(DecodeCp932Partial(hexBytes("810A"), out), 2);
    EXPECT_EQ(unitsOf(out), unitsOf(QStringLiteral("\u30FB\n")));
}

} // namespace
