// SPDX-License-Identifier: MIT
#include "list/ListTextDecoder.h"

#include "text/Cp932.h"

namespace ordela {
namespace {

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence that the
// following bytes could still complete. Only a lead byte (C0..FF) in the last three bytes can
// start such a sequence; continuation bytes before it belong to earlier characters.
qsizetype completeUtf8Prefix(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = size - 1; i >= 0 && i >= size - 3; --i) {
        const auto b = uchar(bytes[i]);
        if ((b & 0xC0) == 0x80)
            continue;
        if (b >= 0xC0) {
            const qsizetype needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (size - i < needed)
                return i;
        }
        break;
    }
    return size;
}

// Appends the UTF-16 code units of an even number of bytes.
void appendUtf16(QByteArrayView bytes, bool bigEndian, QString& out)
{
    const auto* in = reinterpret_cast<const uchar*>(bytes.data());
    const qsizetype units = bytes.size() / 2;
    const qsizetype start = out.size();
    out.resize(start + units);
    auto* dst = reinterpret_cast<char16_t*>(out.data()) + start;
    for (qsizetype i = 0; i < units; ++i, in += 2)
        dst[i] = bigEndian ? char16_t(in[0] << 8 | in[1]) : char16_t(in[1] << 8 | in[0]);
}

bool isHighSurrogateAt(QByteArrayView bytes, qsizetype offset, bool bigEndian)
{
    const auto hi = uchar(bytes[offset + (bigEndian ? 0 : 1)]);
    return hi >= 0xD8 && hi <= 0xDB;
}

} // namespace

qsizetype ListTextDecoder::decodeComplete(QByteArrayView bytes, QString& out)
{
    switch (m_encoding) {
    case ListEncoding::Utf8: {
        const qsizetype used = completeUtf8Prefix(bytes);
        out += QString(m_utf8(bytes.first(used)));
        return used;
    }
    case ListEncoding::Utf16LE:
    case ListEncoding::Utf16BE: {
        const bool bigEndian = m_encoding == ListEncoding::Utf16BE;
        qsizetype used = bytes.size() & ~qsizetype(1);
        // A high surrogate at the end waits for its low half.
        if (used >= 2 && isHighSurrogateAt(bytes, used - 2, bigEndian))
            used -= 2;
        appendUtf16(bytes.first(used), bigEndian, out);
        return used;
    }
    case ListEncoding::Cp932:
        return DecodeCp932Partial(bytes, out);
    }
    Q_UNREACHABLE();
}

void ListTextDecoder::decode(QByteArrayView bytes, QString& out)
{
    if (m_pending.isEmpty()) {
        const qsizetype used = decodeComplete(bytes, out);
        m_pending = bytes.sliced(used).toByteArray();
        return;
    }
    m_pending.append(bytes);
    const qsizetype used = decodeComplete(m_pending, out);
    m_pending.remove(0, used);
}

void ListTextDecoder::finish(QString& out)
{
    if (m_pending.isEmpty())
        return;
    switch (m_encoding) {
    case ListEncoding::Utf8:
        out += QString(m_utf8(m_pending)); // an incomplete sequence reads as U+FFFD
        break;
    case ListEncoding::Utf16LE:
    case ListEncoding::Utf16BE:
        // A lone high surrogate stays as it is, as it would inside the text; an odd byte has lost
        // its other half and reads as U+FFFD rather than vanishing unnoticed.
        appendUtf16(m_pending, m_encoding == ListEncoding::Utf16BE, out);
        if (m_pending.size() % 2 != 0)
            out += QChar::ReplacementCharacter;
        break;
    case ListEncoding::Cp932:
        out += DecodeCp932(m_pending);
        break;
    }
    m_pending.clear();
}

} // namespace ordela
