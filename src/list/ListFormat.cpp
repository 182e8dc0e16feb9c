// SPDX-License-Identifier: MIT
#include "list/ListFormat.h"

#include "list/ListTextDecoder.h"

namespace ordela {

ListEncoding DetectListEncoding(QByteArrayView head, qsizetype* bomLength)
{
    ListEncoding encoding = ListEncoding::Cp932;
    qsizetype length = 0;
    if (head.startsWith("\xEF\xBB\xBF")) {
        encoding = ListEncoding::Utf8;
        length = 3;
    } else if (head.startsWith("\xFF\xFE")) {
        encoding = ListEncoding::Utf16LE;
        length = 2;
    } else if (head.startsWith("\xFE\xFF")) {
        encoding = ListEncoding::Utf16BE;
        length = 2;
    }
    if (bomLength)
        *bomLength = length;
    return encoding;
}

QString DecodeListText(QByteArrayView bytes)
{
    qsizetype bomLength = 0;
    ListTextDecoder decoder(DetectListEncoding(bytes, &bomLength));
    QString text;
    decoder.decode(bytes.sliced(bomLength), text);
    decoder.finish(text);
    return text;
}

QStringList SplitListText(QStringView text)
{
    QStringList lines;
    const qsizetype size = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.sliced(start, i - start).toString());
        if (c == u'\r' && i + 1 < size && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        lines.append(text.sliced(start).toString());
    return lines;
}

QStringList SplitListLine(QStringView line)
{
    QStringList fields;
    const qsizetype size = line.size();
    qsizetype i = 0;
    while (i < size) {
        if (line[i] == u'"') {
            // Quoted: up to the next quote that is not doubled, or to the end of the line.
            QString field;
            ++i;
            qsizetype runStart = i;
            while (i < size) {
                if (line[i] != u'"') {
                    ++i;
                    continue;
                }
                field += line.sliced(runStart, i - runStart);
                if (i + 1 < size && line[i + 1] == u'"') {
                    field += u'"';
                    i += 2;
                    runStart = i;
                    continue;
                }
                ++i; // the closing quote
                runStart = -1;
                break;
            }
            if (runStart >= 0)
                field += line.sliced(runStart, i - runStart);
            fields.append(field);
            // Whatever follows the closing quote up to the next comma is read as a field of its
            // own by the next round of the loop.
        } else {
            const qsizetype start = i;
            while (i < size && line[i] != u',')
                ++i;
            fields.append(line.sliced(start, i - start).toString());
        }
        if (i < size && line[i] == u',') {
            ++i;
            if (i == size)
                fields.append(QString()); // a comma at the end: one more, empty field
        }
    }
    return fields;
}

} // namespace ordela
