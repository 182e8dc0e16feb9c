// SPDX-License-Identifier: MIT
#include "text/Cp932.h"

#include "text/Hex.h"

#include <QFile>
#include <QtGlobal>

#include <array>
#include <memory>

// Q_INIT_RESOURCE must be called outside any namespace. The tables are compiled into this static
// library; registering them here makes sure they are there whichever program links us.
static void initCp932Resources()
{
    Q_INIT_RESOURCE(cp932_tables);
}

namespace ordela {
namespace {

constexpr char16_t kDefaultUnicode = u'\u30FB'; // "・", what Windows reads for an unknown byte or pair
constexpr quint16 kDefaultByte = 0x3F;          // "?", what Windows writes for an unknown unit

// Flat lookup tables built once from the two TSV files. Encoding: one entry per UTF-16 code unit,
// a value below 0x100 is one byte, anything else lead << 8 | trail. Decoding: one entry per
// single byte, and one per lead/trail pair for the lead bytes that the table lists.
struct Tables
{
    std::array<quint16, 0x10000> encode;
    std::array<char16_t, 0x100> single;
    std::array<bool, 0x100> isLead{};
    std::array<char16_t, 0x10000> pair;
};

// "8160" -> 0x8160; -1 for anything but 2 or 4 hex digits.
int parseHex(QByteArrayView text)
{
    if (text.size() != 2 && text.size() != 4)
        return -1;
    int value = 0;
    for (char c : text) {
        const int digit = HexValue(c);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// "U+FF5E" -> 0xFF5E
int parseCodeUnit(QByteArrayView text)
{
    if (text.size() != 6 || !text.startsWith("U+"))
        return -1;
    return parseHex(text.sliced(2));
}

// Calls handle(unit, bytesValue, bytesLength) for each data row of a table in the resources.
template <typename Handler> void forEachRow(const QString& resource, bool unicodeFirst, Handler handle)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("code page 932 table %s is missing from the build", qPrintable(resource));
    const QByteArray data = file.readAll();
    bool header = true;
    int rows = 0;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        QByteArrayView line = QByteArrayView(data).sliced(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (header || line.isEmpty()) {
            header = false;
            continue;
        }
        const qsizetype tab = line.indexOf('\t');
        if (tab < 0)
            qFatal("code page 932 table %s: row without tab", qPrintable(resource));
        const QByteArrayView unicodeText = unicodeFirst ? line.first(tab) : line.sliced(tab + 1);
        const QByteArrayView bytesText = unicodeFirst ? line.sliced(tab + 1) : line.first(tab);
        const int unit = parseCodeUnit(unicodeText);
        const int bytes = parseHex(bytesText);
        if (unit < 0 || bytes < 0)
            qFatal("code page 932 table %s: unreadable row", qPrintable(resource));
        handle(char16_t(unit), quint16(bytes), int(bytesText.size() / 2));
        ++rows;
    }
    if (rows == 0)
        qFatal("code page 932 table %s is empty", qPrintable(resource));
}

std::unique_ptr<const Tables> loadTables()
{
    initCp932Resources();
    auto tables = std::make_unique<Tables>();
    tables->encode.fill(kDefaultByte);
    tables->single.fill(kDefaultUnicode);
    tables->pair.fill(kDefaultUnicode);

    forEachRow(QStringLiteral(":/ordela/cp932-encode.tsv"), true,
               [&](char16_t unit, quint16 bytes, int) { tables->encode[unit] = bytes; });
    forEachRow(QStringLiteral(":/ordela/cp932-decode.tsv"), false, [&](char16_t unit, quint16 bytes, int length) {
        if (length == 1) {
            tables->single[bytes] = unit;
        } else {
            tables->isLead[bytes >> 8] = true;
            tables->pair[bytes] = unit;
        }
    });
    return tables;
}

const Tables& tables()
{
    static const std::unique_ptr<const Tables> instance = loadTables();
    return *instance;
}

// Bytes that may follow a lead byte. A lead byte followed by anything else (a control code,
// a comma, a quote, a line break) is a broken pair: the lead alone reads as U+30FB and the next
// byte is read on its own, so a stray lead byte never swallows a field or line separator.
bool isTrailByte(uchar b)
{
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

// Decodes bytes[0, end) into out; when keepLastLead is set a lead byte as the very last byte is
// left undecoded. Returns the number of bytes used.
qsizetype decodeInto(QByteArrayView bytes, QString& out, bool keepLastLead)
{
    const Tables& t = tables();
    const auto* in = reinterpret_cast<const uchar*>(bytes.data());
    const qsizetype size = bytes.size();
    const qsizetype start = out.size();
    out.resize(start + size);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + start;
    char16_t* const dstBegin = dst;

    qsizetype i = 0;
    while (i < size) {
        const uchar b = in[i];
        if (!t.isLead[b]) {
            *dst++ = t.single[b];
            ++i;
        } else if (i + 1 < size) {
            const uchar trail = in[i + 1];
            if (isTrailByte(trail)) {
                *dst++ = t.pair[quint16(b << 8 | trail)];
                i += 2;
            } else {
                *dst++ = kDefaultUnicode;
                ++i;
            }
        } else {
            if (keepLastLead)
                break;
            // A lead byte at the very end has lost its trail byte: it reads as U+30FB.
            *dst++ = kDefaultUnicode;
            ++i;
        }
    }
    out.truncate(start + (dst - dstBegin));
    return i;
}

} // namespace

QByteArray EncodeCp932(QStringView text)
{
    const Tables& t = tables();
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    char* dst = out.data();
    for (const QChar c : text) {
        const quint16 value = t.encode[c.unicode()];
        if (value > 0xFF)
            *dst++ = char(value >> 8);
        *dst++ = char(value & 0xFF);
    }
    out.truncate(dst - out.constData());
    return out;
}

QString DecodeCp932(QByteArrayView bytes)
{
    QString out;
    decodeInto(bytes, out, false);
    return out;
}

qsizetype DecodeCp932Partial(QByteArrayView bytes, QString& out)
{
    return decodeInto(bytes, out, true);
}

qsizetype FindUnclearCp932(QByteArrayView bytes, qsizetype* length)
{
    const Tables& t = tables();
    const auto* in = reinterpret_cast<const uchar*>(bytes.data());
    const qsizetype size = bytes.size();
    const auto unclear = [](char16_t c) { return c == kDefaultUnicode || (c >= 0xE000 && c <= 0xF8FF); };
    for (qsizetype i = 0; i < size;) {
        const uchar b = in[i];
        qsizetype n = 1;
        bool bad = false;
        if (!t.isLead[b]) {
            bad = unclear(t.single[b]);
        } else if (i + 1 < size && isTrailByte(in[i + 1])) {
            n = 2;
            const quint16 pair = quint16(b << 8 | in[i + 1]);
            bad = unclear(t.pair[pair]) && pair != 0x8145; // 81 45 is the middle dot itself
        } else {
            bad = true;
        }
        if (bad) {
            if (length)
                *length = n;
            return i;
        }
        i += n;
    }
    return -1;
}

} // namespace ordela
