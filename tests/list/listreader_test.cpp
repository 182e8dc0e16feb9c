// SPDX-License-Identifier: MIT
#include "list/ListReader.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ordela;

namespace {

// Lets a case spell its bytes in hex, such as a UTF-16 byte order mark followed by code units.
QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// Each string is shown between < and >, and any character outside 0x20 to 0x7E is shown as an
// escape. A failure then shows invisible characters. Because the whole escape is upper-cased,
// U+FEFF followed by A shows as <\UFEFFA>. A character beyond the BMP shows as its two surrogate
// units.
std::string show(const QStringList& list)
{
    std::string out = "[";
    for (const QString& s : list) {
        out += "<";
        for (QChar c : s) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7E)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper().toStdString();
            else
                out += char(c.unicode());
        }
        out += ">";
    }
    return out + "]";
}

// Builds the expected QStringList from the u16 literals of a case.
QStringList toList(const std::vector<std::u16string>& items)
{
    QStringList list;
    for (const auto& item : items)
        list.append(QStringView(item).toString()); // fromStdU16String would drop a leading U+FEFF
    return list;
}

// Temporary list files for one test.
class ListFiles : public testing::Test
{
protected:
    // Writes the file inside the test's temporary folder. A failed open is only a non-fatal
    // expectation, so the path is returned either way.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // QTemporaryDir removes the folder and its files when the fixture is destroyed.
    QTemporaryDir m_dir;
};

// All lines a reader gives, reading `bytes` in chunks of `chunkSize`.
QStringList readAll(const QByteArray& bytes, qsizetype chunkSize, qsizetype maxLineLength = kMaxListLineLength)
{
    // QBuffer needs a non-const byte array, so a copy is used and the caller's bytes stay
    // untouched.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    ListLineReader reader(chunkSize, maxLineLength);
    EXPECT_TRUE(reader.open(&buffer));
    QStringList lines;
    // nextLine returns false both at the end and on a read error, so hasError is checked after the
    // loop to tell the two apart.
    for (QString line; reader.nextLine(line);)
        lines.append(line);
    EXPECT_FALSE(reader.hasError());
    return lines;
}

// rule names the case in the test's name. bytes is the file content. lines are the expected lines
// after decoding and splitting.
struct ContentCase
{
    const char* rule;
    QByteArray bytes;
    std::vector<std::u16string> lines;
};

// gtest then prints a failing parameter by its rule instead of dumping its bytes.
void PrintTo(const ContentCase& c, std::ostream* os)
{
    *os << c.rule;
}

class ListContentTest : public ListFiles, public testing::WithParamInterface<ContentCase>
{};

// The whole-buffer functions, the whole-file read and the chunked reader must agree, whatever
// chunk boundaries cut through a character or a CR LF pair.
TEST_P(ListContentTest, EveryReaderGivesTheSameLines)
{
    // The expected lines are compared as rendered by show, so a mismatch shows escaped characters.
    const ContentCase& c = GetParam();
    const std::string expected = show(toList(c.lines));

    // The whole-buffer path decodes first and splits afterwards.
    EXPECT_EQ(show(SplitListText(DecodeListText(c.bytes))), expected);

    const ListReadResult whole = ReadListFile(write(QStringLiteral("list.csv"), c.bytes));
    EXPECT_TRUE(whole.ok) << whole.errorString.toStdString();
    EXPECT_EQ(show(whole.lines), expected);

    // Chunks of 1 to 7 bytes put a chunk boundary at every offset of a multi-byte character, a
    // UTF-16 unit or a CR LF pair. 64 bytes holds each case's input whole.
    for (qsizetype chunk : {1, 2, 3, 4, 5, 7, 64})
        EXPECT_EQ(show(readAll(c.bytes, chunk)), expected) << "chunk size " << chunk;
}

// A UTF-8 or UTF-16 byte order mark picks the decoding, and only the first mark is dropped. A
// second mark stays as U+FEFF text. Without a mark the bytes are read as code page 932, even valid
// UTF-8. Broken or cut sequences become U+FFFD, and an odd last byte of UTF-16 becomes one U+FFFD.
// A stray lead byte does not swallow the line break after it.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ListContentTest,
    testing::Values(ContentCase{"Utf8Bom",
                                "\xEF\xBB\xBF"
                                "a,\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\r\nb",
                                {u"a,テスト", u"b"}},
                    ContentCase{"Utf8BomOnly", "\xEF\xBB\xBF", {}},
                    ContentCase{"Utf8SecondMarkIsText",
                                "\xEF\xBB\xBF\xEF\xBB\xBF"
                                "A\n\xEF\xBB\xBF"
                                "B",
                                {u"\uFEFFA", u"\uFEFFB"}},
                    ContentCase{"Utf8BrokenSequence",
                                "\xEF\xBB\xBF"
                                "A\xE3\x81\nB",
                                {u"A\uFFFD\uFFFD", u"B"}},
                    ContentCase{"Utf8CutAtTheEnd",
                                "\xEF\xBB\xBF"
                                "A\xF0\x9F\x98",
                                {u"A\uFFFD\uFFFD\uFFFD"}},
                    ContentCase{"Utf8OutsideBmp", "\xEF\xBB\xBF\xF0\x9F\x98\x80,x", {u"\U0001F600,x"}},
                    ContentCase{"Utf16LE", hexBytes("FFFE41002C00C6300D000A004200"), {u"A,テ", u"B"}},
                    ContentCase{"Utf16BE", hexBytes("FEFF004130C6000D0042"), {u"Aテ", u"B"}},
                    ContentCase{"Utf16LESurrogatePair", hexBytes("FFFE3DD800DE0A00"), {u"\U0001F600"}},
                    ContentCase{"Utf16OddLastByteIsReplaced", hexBytes("FFFE410042"), {u"A\uFFFD"}},
                    ContentCase{"Utf16BomOnly", hexBytes("FEFF"), {}},
                    ContentCase{"Cp932WithoutMark", hexBytes("836583588367"), {u"テスト"}},
                    ContentCase{"Cp932TildePairIsFullWidthTilde", hexBytes("81600A817C"), {u"\uFF5E", u"\uFF0D"}},
                    ContentCase{"Utf8WithoutMarkIsReadAsCp932", "\xE3\x83\x86", {u"\u7E5D\u30FB"}},
                    ContentCase{"Cp932StrayLeadKeepsLineBreak", hexBytes("41830D0A42"), {u"A\u30FB", u"B"}},
                    ContentCase{"Cp932LeadAtTheEnd", hexBytes("4183"), {u"A\u30FB"}},
                    ContentCase{"ShortFiles", "A", {u"A"}},
                    ContentCase{"BinaryBytes",
                                hexBytes("00FF0D0A7F80A0"),
                                {std::u16string(u"\u0000\uF8F3", 2), u"\u007F\u0080\uF8F0"}}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.rule); });

// CR LF, LF and a lone CR each end a line. LF followed by CR is two breaks, and CR CR LF is a CR
// then a CR LF. A break at the very end adds no empty line, and an empty file gives none.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, ListContentTest,
    testing::Values(ContentCase{"CrLf", "a\r\nb\r\nc", {u"a", u"b", u"c"}}, ContentCase{"Lf", "a\nb", {u"a", u"b"}},
                    ContentCase{"Cr", "a\rb", {u"a", u"b"}},
                    ContentCase{"Mixed", "a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
                    ContentCase{"FinalBreakAddsNoLine", "a\r\n", {u"a"}},
                    ContentCase{"FinalCrAddsNoLine", "a\r", {u"a"}},
                    ContentCase{"ConsecutiveBreaksGiveEmptyLines", "a\n\n\r\n\rb", {u"a", u"", u"", u"", u"b"}},
                    ContentCase{"LfCrIsTwoBreaks", "a\n\rb", {u"a", u"", u"b"}},
                    ContentCase{"CrCrLf", "a\r\r\nb", {u"a", u"", u"b"}},
                    ContentCase{"OnlyBreaks", "\r\n\r\n", {u"", u""}}, ContentCase{"EmptyFile", "", {}}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.rule); });

TEST(ListLineReader, CutsAnOverlongLineAndGoesOnAfterIt)
{
    QByteArray copy = "0123456789ABCDEF\nnext\nab\xF0\x9F\x98\x80"
                      "cd";
    // The mark makes the bytes read as UTF-8 rather than code page 932.
    copy.prepend("\xEF\xBB\xBF");
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    // The reader uses chunks of 4 bytes and a limit of 3 characters per line.
    ListLineReader reader(4, 3);
    ASSERT_TRUE(reader.open(&buffer));
    QString line;
    ASSERT_TRUE(reader.nextLine(line));
    // The overlong line keeps its first 3 characters and the rest is skipped up to the next break.
    // lastLineTruncated reports the cut.
    EXPECT_EQ(line, u"012");
    EXPECT_TRUE(reader.lastLineTruncated());
    ASSERT_TRUE(reader.nextLine(line));
    EXPECT_EQ(line, u"nex");
    ASSERT_TRUE(reader.nextLine(line));
    // "ab" plus the emoji would be 4 UTF-16 units. A cut at 3 would fall between the two halves of
    // the pair, so the lone high half is dropped as well.
    EXPECT_EQ(line, u"ab") << "half a surrogate pair is not kept";
    EXPECT_FALSE(reader.nextLine(line));
    EXPECT_FALSE(reader.hasError());
    // lineCount counts the lines given, truncated ones included.
    EXPECT_EQ(reader.lineCount(), 3);
}

TEST(ListLineReader, HasMoreLinesLooksPastACrLfSplitAcrossChunks)
{
    // With chunks of 1 to 3 bytes the CR and LF of "ab\r\n" can arrive in different reads.
    // hasMoreLines must read past the pending LF instead of taking it for another line.
    for (qsizetype chunk : {1, 2, 3}) {
        QByteArray copy = "ab\r\n";
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        ListLineReader reader(chunk);
        ASSERT_TRUE(reader.open(&buffer));
        EXPECT_TRUE(reader.hasMoreLines());
        QString line;
        ASSERT_TRUE(reader.nextLine(line));
        EXPECT_EQ(line, u"ab");
        EXPECT_FALSE(reader.hasMoreLines()) << "chunk size " << chunk;
    }
}

// A device that fails after its first read, like a file on a vanished network share.
class FailingDevice final : public QBuffer
{
public:
    using QBuffer::QBuffer;

protected:
    // The first read is served from the buffer. Every later read sets the error string and returns
    // -1.
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_reads++ > 0) {
            setErrorString(QStringLiteral("device gone"));
            return -1;
        }
        return QBuffer::readData(data, maxSize);
    }

private:
    int m_reads = 0;
};

TEST(ListLineReader, ReportsAReadErrorInsteadOfAnEarlyEnd)
{
    // With 8-byte chunks, the first read holds "first" and its break, and the second line needs a
    // further read, which fails.
    QByteArray content = "first\nsecond line that does not fit";
    FailingDevice device(&content);
    device.open(QIODevice::ReadOnly);
    ListLineReader reader(8);
    ASSERT_TRUE(reader.open(&device));
    QString line;
    ASSERT_TRUE(reader.nextLine(line));
    EXPECT_EQ(line, u"first");
    // The failing read ends nextLine with hasError set. The part of the second line read so far is
    // not given out as a last line.
    EXPECT_FALSE(reader.nextLine(line));
    EXPECT_TRUE(reader.hasError());
    EXPECT_TRUE(reader.errorString().contains(u"device gone")) << reader.errorString().toStdString();
}

using ReadListFileTest = ListFiles;

// A line beyond the limit would lose its later fields (a row's address behind a huge company name):
// the whole list is refused with the line's number, by the run and by the preview alike; a line of
// exactly the limit is read whole.
TEST_F(ReadListFileTest, RefusesAHugeLineWithItsNumber)
{
    QByteArray bytes(kMaxListLineLength + 1000, 'x');
    bytes.prepend("a,b\r\n");
    bytes.append(",東京都港区\r\nlast");
    const QString path = write(QStringLiteral("huge.csv"), bytes);
    const ListReadResult result = ReadListFile(path);
    EXPECT_FALSE(result.ok);
    // The refusal gives no lines at all, not even the line before the long one.
    EXPECT_TRUE(result.lines.isEmpty());
    EXPECT_EQ(result.overlongLine, 2);
    EXPECT_TRUE(result.errorString.contains(u"line 2 of " + path)) << result.errorString.toStdString();
    const ListPreview preview = ReadListPreview(path, 8);
    EXPECT_FALSE(preview.ok);
    EXPECT_EQ(preview.overlongLine, 2);
    EXPECT_TRUE(OverlongListLineText(2).startsWith(u"2行目が長すぎる"));

    // Beyond the preview's lines, only the run sees it.
    EXPECT_TRUE(ReadListPreview(path, 1).ok);

    // The line holds exactly the limit in ASCII bytes. Without a mark these read as code page 932,
    // one character per byte, so the decoded line has exactly the limit's length.
    QByteArray exact(kMaxListLineLength, 'y');
    exact.prepend("a,b\r\n");
    const ListReadResult whole = ReadListFile(write(QStringLiteral("exact.csv"), exact));
    ASSERT_TRUE(whole.ok) << whole.errorString.toStdString();
    ASSERT_EQ(whole.lines.size(), 2);
    EXPECT_EQ(whole.lines[1].size(), kMaxListLineLength);
}

TEST_F(ReadListFileTest, ReadsAPathOutsideCodePage932)
{
    // The name holds characters that code page 932 cannot express, so the file must be opened by
    // its Unicode path.
    const QString path = write(QStringLiteral("リスト_\U0001F600_ü€.csv"), "a,b\n");
    const ListReadResult result = ReadListFile(path);
    EXPECT_TRUE(result.ok) << result.errorString.toStdString();
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("a,b")});
    EXPECT_TRUE(ReadListPreview(path).ok);
}

// needsNonRoot marks cases that fail only for a user without root rights. makePath builds the
// failing path in the fixture's folder and may write files through the fixture.
struct OpenFailure
{
    const char* rule;
    bool needsNonRoot;
    QString (*makePath)(ListFiles& files, const QTemporaryDir& dir);
};

void PrintTo(const OpenFailure& c, std::ostream* os)
{
    *os << c.rule;
}

class OpenFailureTest : public ListFiles, public testing::WithParamInterface<OpenFailure>
{
public:
    // write is protected, so the makePath lambdas cast the fixture to this class to reach it.
    QString writeFile(const QString& name, const QByteArray& bytes) { return write(name, bytes); }
};

TEST_P(OpenFailureTest, IsNotOkAndNamesTheFile)
{
    // Root reads files despite missing permission bits, so the permission case would not fail.
    if (GetParam().needsNonRoot && geteuid() == 0)
        GTEST_SKIP() << "root reads files without read permission";
    const QString path = GetParam().makePath(*this, m_dir);

    const ListReadResult whole = ReadListFile(path);
    EXPECT_FALSE(whole.ok);
    EXPECT_TRUE(whole.lines.isEmpty());
    // The whole-file read names the path in its error. The preview only has to give some error
    // text.
    EXPECT_TRUE(whole.errorString.contains(path)) << whole.errorString.toStdString();

    const ListPreview preview = ReadListPreview(path);
    EXPECT_FALSE(preview.ok);
    EXPECT_TRUE(preview.lines.isEmpty());
    EXPECT_FALSE(preview.errorString.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    testing::Values(OpenFailure{"Missing", false,
                                [](ListFiles&, const QTemporaryDir& dir) { return dir.filePath(u"none.csv"_qs); }},
                    OpenFailure{"DeletedAfterChoosing", false,
                                [](ListFiles& files, const QTemporaryDir&) {
                                    const QString path
                                        = static_cast<OpenFailureTest&>(files).writeFile(u"gone.csv"_qs, "a\n");
                                    QFile::remove(path);
                                    return path;
                                }},
                    OpenFailure{"Folder", false,
                                [](ListFiles&, const QTemporaryDir& dir) {
                                    QDir(dir.path()).mkdir(u"folder.csv"_qs);
                                    return dir.filePath(u"folder.csv"_qs);
                                }},
                    OpenFailure{"NoReadPermission", true,
                                [](ListFiles& files, const QTemporaryDir&) {
                                    const QString path
                                        = static_cast<OpenFailureTest&>(files).writeFile(u"locked.csv"_qs, "a\n");
                                    // Only the owner's write bit is left, so nobody without root
                                    // rights can read the file.
                                    QFile::setPermissions(path, QFileDevice::WriteOwner);
                                    return path;
                                }}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.rule); });

using ReadListPreviewTest = ListFiles;

// lineCount is the number of preview lines expected, and moreLines tells whether a line follows
// them.
struct PreviewCase
{
    const char* rule;
    QByteArray bytes;
    int lineCount;
    bool moreLines;
};

// numberedLines(3) gives "1,Co\r\n2,Co\r\n3,Co\r\n". The end argument picks the break.
QByteArray numberedLines(int count, const char* end = "\r\n")
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += QByteArray::number(i) + ",Co" + end;
    return bytes;
}

TEST_F(ReadListPreviewTest, ReadsTheFirstTenLinesAndTellsWhetherMoreFollow)
{
    // The default preview holds ten lines. moreLines is true when any line follows the tenth, even
    // an empty one or one without a break. A break after the tenth line alone adds no line, and
    // chopped(2) removes the final CR LF.
    const std::vector<PreviewCase> cases = {
        {"TwelveLines", numberedLines(12), 10, true},
        {"ElevenLinesLastWithoutBreak", numberedLines(10) + "11", 10, true},
        {"EleventhLineEmpty", numberedLines(10) + "\r\n", 10, true},
        {"TenLinesFinalBreak", numberedLines(10), 10, false},
        {"TenLinesNoFinalBreak", numberedLines(10).chopped(2), 10, false},
        {"EightLines", numberedLines(8, "\n"), 8, false},
        {"ThreeLines", numberedLines(3), 3, false},
        {"Empty", "", 0, false},
    };
    for (const PreviewCase& c : cases) {
        const ListPreview preview = ReadListPreview(write(QString::fromLatin1(c.rule), c.bytes));
        ASSERT_TRUE(preview.ok) << c.rule;
        EXPECT_EQ(preview.lines.size(), c.lineCount) << c.rule;
        EXPECT_EQ(preview.moreLines, c.moreLines) << c.rule;
        if (!preview.lines.isEmpty()) {
            EXPECT_EQ(preview.lines.first(), u"1,Co") << c.rule;
            // The last line's number equals the count, so the lines come in file order with none
            // skipped.
            EXPECT_EQ(preview.lines.last(), QString::number(c.lineCount) + u",Co") << c.rule;
        }
    }
}

TEST_F(ReadListPreviewTest, HonoursTheLineLimitAsked)
{
    // With a limit of 2, three of the five lines remain, so moreLines is true.
    const ListPreview preview = ReadListPreview(write(u"list.csv"_qs, numberedLines(5)), 2);
    ASSERT_TRUE(preview.ok);
    EXPECT_EQ(preview.lines, (QStringList{u"1,Co"_qs, u"2,Co"_qs}));
    EXPECT_TRUE(preview.moreLines);
}

} // namespace
