// SPDX-License-Identifier: MIT
// Company list bytes: decoding (UTF-8 and code page 932), line splitting and field splitting.
// Besides not crashing, the chunked line reader must give exactly the lines of the whole-buffer
// functions, whatever chunk size cuts through characters and CR LF pairs.
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "text/Cp932.h"

#include <QBuffer>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    splitEveryLine(QString::fromUtf8(bytes));
    splitEveryLine(DecodeCp932(bytes));

    // The list file path: byte-order mark detection, then the reader in small chunks.
    const QStringList expected = SplitListText(DecodeListText(bytes));
    QByteArray copy = bytes.toByteArray();
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const qsizetype chunk = size > 0 ? qsizetype(data[0] % 7) + 1 : 1;
    ListLineReader reader(chunk);
    if (!reader.open(&buffer))
        std::abort();
    QStringList lines;
    for (QString line; reader.nextLine(line);)
        lines.append(line);
    if (reader.hasError() || lines != expected)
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
