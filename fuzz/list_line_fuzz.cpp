// SPDX-License-Identifier: MIT
// Company list bytes: decoding (UTF-8 and code page 932), line splitting and field splitting.
// Besides not crashing, the chunked line reader must give exactly the lines of the whole-buffer
// functions, whatever chunk size cuts through characters and CR LF pairs, each line cut at the
// longest kept length as the reader cuts it.
//
// The input's last byte is not part of the list but says how it is read, so that the first bytes
// stay free for the byte-order mark: bits 0-3 the chunk size, bits 4-6 the longest kept line,
// bit 7 whether hasMoreLines() is asked before every line.
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "text/Cp932.h"

#include <QBuffer>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace ordela;

namespace {

void splitEveryLine(const QString& text)
{
    for (const QString& line : SplitListText(text)) {
        const QStringList fields = SplitListLine(line);
        // Splitting drops only separators and quotes, it never invents text.
        qsizetype total = 0;
        for (const QString& field : fields)
            total += field.size();
        if (total > line.size() || (line.isEmpty() != fields.isEmpty()))
            std::abort();
    }
}

struct Reading
{
    qsizetype chunk;
    qsizetype maxLineLength;
    bool askForMore;
};

Reading ReadingOf(uint8_t control)
{
    static constexpr std::array<qsizetype, 16> kChunks{1,  2,  3,  4,  5,   6,   7,    8,
                                                       11, 16, 31, 64, 100, 257, 4096, kListChunkSize};
    static constexpr std::array<qsizetype, 8> kLineLengths{1, 2, 3, 4, 7, 16, 100, kMaxListLineLength};
    return {kChunks[control & 0x0F], kLineLengths[(control >> 4) & 0x07], (control & 0x80) != 0};
}

// A line as the reader keeps it: at most `maxLength` units, never half a surrogate pair at the cut.
QString Kept(const QString& line, qsizetype maxLength)
{
    if (line.size() <= maxLength)
        return line;
    QString kept = line.first(maxLength);
    if (kept.back().isHighSurrogate())
        kept.chop(1);
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Reading how = ReadingOf(data[size - 1]);
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size - 1));

    splitEveryLine(QString::fromUtf8(bytes));
    splitEveryLine(DecodeCp932(bytes));

    // The list file path: byte-order mark detection, then the reader in chunks.
    const QStringList whole = SplitListText(DecodeListText(bytes));
    QByteArray copy = bytes.toByteArray();
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    ListLineReader reader(how.chunk, how.maxLineLength);
    if (!reader.open(&buffer))
        std::abort();
    qsizetype index = 0;
    for (;;) {
        const bool more = how.askForMore ? reader.hasMoreLines() : true;
        QString line;
        const bool read = reader.nextLine(line);
        if (how.askForMore && more != read)
            std::abort(); // hasMoreLines() promised what nextLine() did not give, or the reverse
        if (!read)
            break;
        if (index >= whole.size() || line != Kept(whole.at(index), how.maxLineLength)
            || reader.lastLineTruncated() != (whole.at(index).size() > how.maxLineLength))
            std::abort();
        ++index;
    }
    if (reader.hasError() || index != whole.size() || reader.lineCount() != index)
        std::abort();

    // Whatever code page 932 reads, it writes back to bytes that read the same. The one exception
    // in Windows' tables: 9F E0 reads as "ü" U+00FC, which writes as its best fit "u".
    QString text = DecodeCp932(bytes);
    const QString again = DecodeCp932(EncodeCp932(text));
    text.replace(QChar(0x00FC), QLatin1Char('u'));
    if (again != text)
        std::abort();
    return 0;
}
