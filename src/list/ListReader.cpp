// SPDX-License-Identifier: MIT
#include "list/ListReader.h"

#include <QFileInfo>

#include <algorithm>

namespace ordela {

// Sizes below 1 become 1. A chunk size of 0 would make every read return 0 bytes, which fill takes
// for the end of the file.
ListLineReader::ListLineReader(qsizetype chunkSize, qsizetype maxLineLength)
    : m_chunkSize(std::max<qsizetype>(chunkSize, 1))
    , m_maxLineLength(std::max<qsizetype>(maxLineLength, 1))
{}

ListLineReader::~ListLineReader() = default;

// The path is kept for messages even when opening fails. The QFile made here is held in m_file and
// is then read through the device overload.
bool ListLineReader::open(const QString& path)
{
    m_path = path;
    m_errorString.clear();
    // A folder is refused before QFile is tried, with a message of its own.
    if (QFileInfo(path).isDir()) {
        m_errorString = QStringLiteral("Cannot open %1: it is a folder").arg(path);
        return false;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        m_errorString = QStringLiteral("Cannot open %1: %2").arg(path, file->errorString());
        return false;
    }
    m_file = std::move(file);
    return open(m_file.get());
}

// Only checks that the device is readable; nothing is read until the first nextLine or
// hasMoreLines.
bool ListLineReader::open(QIODevice* device)
{
    m_errorString.clear();
    if (!device || !device->isReadable()) {
        m_errorString = QStringLiteral("Cannot read %1: not open for reading").arg(source());
        return false;
    }
    m_device = device;
    return true;
}

QString ListLineReader::source() const
{
    return m_path.isEmpty() ? QStringLiteral("the list") : m_path;
}

// Reads one chunk and decodes it into m_text, replacing the old text and setting m_pos back to 0;
// callers fill only once m_text is used up. A read of 0 bytes is the end: the decoder is flushed
// and m_atEnd is set.
bool ListLineReader::fill()
{
    m_raw.resize(m_chunkSize);
    const qint64 count = m_device->read(m_raw.data(), m_chunkSize);
    if (count < 0) {
        m_errorString = QStringLiteral("Cannot read %1: %2").arg(source(), m_device->errorString());
        return false;
    }
    m_text.resize(0);
    m_pos = 0;
    const QByteArrayView bytes(m_raw.constData(), count);
    // Until three bytes have come in, chunks gather in m_head with no decoder and no text. With a
    // chunk size of 1, the first two fills return with m_text empty, and nextLine simply fills
    // again.
    if (!m_decoder) {
        m_head.append(bytes);
        // The count > 0 condition lets a file shorter than three bytes still choose its encoding
        // when its end is read. The decoder is then made and flushed in the same call.
        if (m_head.size() < 3 && count > 0)
            return true; // a byte-order mark needs up to three bytes
        qsizetype bomLength = 0;
        m_encoding = DetectListEncoding(m_head, &bomLength);
        m_decoder.emplace(m_encoding);
        m_decoder->decode(QByteArrayView(m_head).sliced(bomLength), m_text);
        m_head.clear();
    } else {
        m_decoder->decode(bytes, m_text);
    }
    if (count == 0) {
        m_decoder->finish(m_text);
        m_atEnd = true;
    }
    return true;
}

void ListLineReader::appendToLine(QStringView segment)
{
    // An empty segment does not mark a line as started, so a file ending right after a break gives
    // no extra empty line.
    if (segment.isEmpty())
        return;
    m_lineStarted = true;
    if (m_lineTruncated)
        return; // the rest of an overlong line is read but not kept
    // Example: limit 10, a line holding 8 and a segment of 5. Two characters are kept and the line
    // is marked truncated.
    const qsizetype room = m_maxLineLength - m_line.size();
    if (segment.size() <= room) {
        m_line += segment;
        return;
    }
    m_line += segment.first(room);
    // Never keep half of a surrogate pair at the cut.
    if (!m_line.isEmpty() && m_line.back().isHighSurrogate())
        m_line.chop(1);
    m_lineTruncated = true;
}

// Moves the line out and resets the per-line state. The truncation flag moves to m_lastTruncated,
// so lastLineTruncated describes the line just returned. It always returns true, so nextLine can
// return its result.
bool ListLineReader::takeLine(QString& line)
{
    line = std::move(m_line);
    m_line = QString();
    m_lastTruncated = m_lineTruncated;
    m_lineTruncated = false;
    m_lineStarted = false;
    ++m_lineCount;
    return true;
}

bool ListLineReader::nextLine(QString& line)
{
    if (!m_device || hasError())
        return false;
    for (;;) {
        const qsizetype size = m_text.size();
        if (m_pos < size) {
            const QChar* data = m_text.constData();
            // A CR at the very end of one chunk leaves m_skipLf set. An LF at the start of the
            // next chunk then completes the CR LF instead of making an empty line.
            if (m_skipLf) {
                m_skipLf = false;
                if (data[m_pos] == u'\n') {
                    ++m_pos;
                    continue;
                }
            }
            qsizetype end = m_pos;
            while (end < size && data[end] != u'\r' && data[end] != u'\n')
                ++end;
            appendToLine(QStringView(data + m_pos, end - m_pos));
            if (end < size) {
                m_skipLf = data[end] == u'\r';
                m_pos = end + 1;
                return takeLine(line);
            }
            // No break in this chunk: its tail is kept in the line, and the loop fills again.
            m_pos = size;
            continue;
        }
        if (m_atEnd) {
            // The last line has no break after it.
            if (m_lineStarted)
                return takeLine(line);
            return false;
        }
        if (!fill())
            return false;
    }
}

// Looks ahead without taking a line. It may fill and may skip the LF of a pending CR LF, which
// nextLine would skip anyway. Any character left counts, even a lone break, which nextLine returns
// as an empty line.
bool ListLineReader::hasMoreLines()
{
    if (!m_device || hasError())
        return false;
    for (;;) {
        if (m_pos < m_text.size()) {
            if (m_skipLf && m_text[m_pos] == u'\n') {
                m_skipLf = false;
                ++m_pos;
                continue;
            }
            return true;
        }
        // At the end, only a started last line with no break after it remains.
        if (m_atEnd)
            return m_lineStarted;
        if (!fill())
            return false;
    }
}

namespace {

// A cut line would lose the fields after the cut (the address of a row with a huge company name)
// without a word: such a list is refused.
QString OverlongLineError(const QString& path, qint64 lineNumber)
{
    return QStringLiteral("line %1 of %2 is longer than %3 characters; such a list cannot be read")
        .arg(lineNumber)
        .arg(path)
        .arg(kMaxListLineLength);
}

} // namespace

// The same refusal for the window, with the same line number and limit.
QString OverlongListLineText(qint64 lineNumber)
{
    return QStringLiteral("%1行目が長すぎる（%2文字を超える）ため、企業情報リストファイルとして使用できません。")
        .arg(lineNumber)
        .arg(kMaxListLineLength);
}

namespace {

// The one read loop behind the run's list and the window's preview, so both split and refuse lines
// alike: at most `maxLines` lines, every line when it is negative.
ListPreview ReadListLines(const QString& path, qsizetype maxLines)
{
    ListPreview out;
    ListLineReader reader;
    if (!reader.open(path)) {
        out.errorString = reader.errorString();
        return out;
    }
    // The count is checked before nextLine, so once maxLines lines are read, no further line is
    // consumed and hasMoreLines can still see it.
    for (QString line; (maxLines < 0 || out.lines.size() < maxLines) && reader.nextLine(line);) {
        // One overlong line refuses the whole list. The lines read so far are dropped, and
        // lineCount, which counts from 1, is that line's number.
        if (reader.lastLineTruncated()) {
            out.lines.clear();
            out.overlongLine = reader.lineCount();
            out.errorString = OverlongLineError(path, out.overlongLine);
            return out;
        }
        out.lines.append(line);
    }
    // Only a bounded read looks for more lines. A read error during that look is caught just below
    // and empties the result.
    if (maxLines >= 0 && !reader.hasError())
        out.moreLines = reader.hasMoreLines();
    if (reader.hasError()) {
        out.lines.clear();
        out.moreLines = false;
        out.errorString = reader.errorString();
        return out;
    }
    out.ok = true;
    return out;
}

} // namespace

ListReadResult ReadListFile(const QString& path)
{
    ListPreview all = ReadListLines(path, -1);
    return ListReadResult{std::move(all.lines), std::move(all.errorString), all.ok, all.overlongLine};
}

ListPreview ReadListPreview(const QString& path, int maxLines)
{
    // A negative maxLines becomes 0, so a preview never turns into a read of the whole file.
    return ReadListLines(path, qMax(0, maxLines));
}

// Returns an empty string when nothing in `head` rules the file out.
QString UnusableListReason(QByteArrayView head)
{
    // Excel's two formats: a ZIP archive (.xlsx) and a compound document (.xls).
    if (head.startsWith("PK\x03\x04") || head.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
        return QStringLiteral(
            "Excelのブックのようです。Excelで「CSV（コンマ区切り）」の形式で保存し直してから選択してください。");
    // Text in UTF-16 has zero bytes; any other text has none.
    const bool utf16 = head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF");
    // A UTF-16 mark lets zero bytes through. Without one, any zero byte in the head refuses the
    // file.
    if (!utf16 && head.contains('\0'))
        return QStringLiteral("テキストのファイルではありません。CSV形式で保存したファイルを選択してください。");
    return QString();
}

} // namespace ordela
