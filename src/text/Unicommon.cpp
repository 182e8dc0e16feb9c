// SPDX-License-Identifier: MIT
// Common text helpers. Every function works on UTF-16 code units, so a lone surrogate is
// just another unit: nothing here decodes, and nothing reads past either end of a string.
#include "text/Unicommon.h"

#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ordela {

namespace {

// The only letters the replace-all rule compares without case: A-Z, a-z and their full-width forms.
// Locale-aware case folding would also equate e.g. U+212A KELVIN SIGN with "k"; tables never need that.
constexpr char16_t FoldLatinCase(char16_t c) noexcept
{
    if (c >= u'a' && c <= u'z')
        return char16_t(c - (u'a' - u'A'));
    if (c >= u'ａ' && c <= u'ｚ')
        return char16_t(c - (u'ａ' - u'Ａ'));
    return c;
}

constexpr bool IsLatinLetter(char16_t c) noexcept
{
    const char16_t upper = FoldLatinCase(c);
    return (upper >= u'A' && upper <= u'Z') || (upper >= u'Ａ' && upper <= u'Ｚ');
}

bool HasLatinLetter(QStringView text) noexcept
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return IsLatinLetter(c.unicode()); });
}

// First occurrence of `pattern` at or after `from`, -1 when there is none.
// Letter-free patterns (every table of the program) go through Qt's vectorised search.
qsizetype FindFrom(QStringView text, QStringView pattern, qsizetype from, bool foldCase) noexcept
{
    if (!foldCase)
        return text.indexOf(pattern, from, Qt::CaseSensitive);
    const qsizetype last = text.size() - pattern.size();
    const char16_t first = FoldLatinCase(pattern[0].unicode());
    for (qsizetype i = from; i <= last; ++i) {
        if (FoldLatinCase(text[i].unicode()) != first)
            continue;
        qsizetype k = 1;
        while (k < pattern.size() && FoldLatinCase(text[i + k].unicode()) == FoldLatinCase(pattern[k].unicode()))
            ++k;
        if (k == pattern.size())
            return i;
    }
    return -1;
}

// Rows 1-4 and 7-16 of the width-folding table map one unit to one unit, and their results
// are patterns of no other row, so one pass of this map equals those fourteen passes.
constexpr char16_t FoldWidthUnit(char16_t c) noexcept
{
    switch (c) {
    case u'\u3000':
        return u' ';
    case u'\uFF0D':
    case u'\u2010':
    case u'?':
        return u'-';
    default:
        break;
    }
    if (c >= u'０' && c <= u'９')
        return char16_t(u'0' + (c - u'０'));
    return c;
}

// Half-width katakana U+FF61..U+FF9F to full width, as the Japanese locale maps them.
constexpr char16_t kHalfKatakana[] = {
    u'。', u'「', u'」', u'、', u'・', u'ヲ', u'ァ', u'ィ',
    u'ゥ', u'ェ', u'ォ', u'ャ', u'ュ', u'ョ', u'ッ', // FF61..FF6F
    u'ー', u'ア', u'イ', u'ウ', u'エ', u'オ', u'カ', u'キ',
    u'ク', u'ケ', u'コ', u'サ', u'シ', u'ス', u'セ', u'ソ', // FF70..FF7F
    u'タ', u'チ', u'ツ', u'テ', u'ト', u'ナ', u'ニ', u'ヌ',
    u'ネ', u'ノ', u'ハ', u'ヒ', u'フ', u'ヘ', u'ホ', u'マ', // FF80..FF8F
    u'ミ', u'ム', u'メ', u'モ', u'ヤ', u'ユ', u'ヨ', u'ラ',
    u'リ', u'ル', u'レ', u'ロ', u'ワ', u'ン', u'゛', u'゜', // FF90..FF9F
};
static_assert(std::size(kHalfKatakana) == 0xFF9F - 0xFF61 + 1);

// The precomposed letter for a full-width katakana plus U+FF9E (voiced) or U+FF9F (semi-voiced),
// 0 where Unicode has none (then the mark stays a separate U+309B/U+309C).
constexpr char16_t Compose(char16_t letter, char16_t mark) noexcept
{
    const bool voiced = mark == u'\uFF9E';
    if (letter == u'ウ')
        return voiced ? u'ヴ' : 0;
    if (letter == u'ワ')
        return voiced ? u'ヷ' : 0;
    if (letter == u'ヲ')
        return voiced ? u'ヺ' : 0;
    // カ..ト: the voiced letter follows its plain one (ツ is one unit after ッ, hence the range).
    if ((letter >= u'カ' && letter <= u'チ' && (letter - u'カ') % 2 == 0) || letter == u'ツ' || letter == u'テ'
        || letter == u'ト')
        return voiced ? char16_t(letter + 1) : 0;
    // ハ..ホ: plain, voiced and semi-voiced side by side.
    if (letter >= u'ハ' && letter <= u'ホ' && (letter - u'ハ') % 3 == 0)
        return char16_t(letter + (voiced ? 1 : 2));
    return 0;
}

// Writes the full-width form of `text` to `out` (room for text.size() units); returns its length.
qsizetype MapFullWidth(QStringView text, char16_t* out) noexcept
{
    qsizetype n = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x21 && c <= 0x7E) {
            out[n++] = char16_t(c + 0xFEE0);
        } else if (c == u' ') {
            out[n++] = u'\u3000';
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            const char16_t full = kHalfKatakana[c - 0xFF61];
            if (i + 1 < size) {
                const char16_t next = text[i + 1].unicode();
                if (next == 0xFF9E || next == 0xFF9F) {
                    if (const char16_t composed = Compose(full, next)) {
                        out[n++] = composed;
                        ++i;
                        continue;
                    }
                }
            }
            out[n++] = full;
        } else {
            out[n++] = c;
        }
    }
    return n;
}

} // namespace

QString ReplaceAll(const QString& text, QStringView pattern, QStringView replacement)
{
    if (pattern.isEmpty() || text.size() < pattern.size())
        return text;
    const QStringView view(text);
    const bool foldCase = HasLatinLetter(pattern);
    qsizetype hit = FindFrom(view, pattern, 0, foldCase);
    if (hit < 0)
        return text;

    QString result;
    result.reserve(text.size() + (replacement.size() > pattern.size() ? text.size() / 4 + 8 : 0));
    qsizetype from = 0;
    do {
        result.append(view.sliced(from, hit - from));
        result.append(replacement);
        from = hit + pattern.size();
        hit = FindFrom(view, pattern, from, foldCase);
    } while (hit >= 0);
    result.append(view.sliced(from));
    return result;
}

QString TrimControl(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.sliced(begin, end - begin);
}

// 「１２３－４５６」 -> 「123-456」; 「a - b」 -> 「a-b」 (rows 5 and 6 each take one space).
QString FoldWidth(const QString& text)
{
    QString folded = text;
    const qsizetype size = folded.size();
    qsizetype i = 0;
    while (i < size && FoldWidthUnit(text[i].unicode()) == text[i].unicode())
        ++i;
    if (i < size) {
        QChar* out = folded.data(); // detaches once
        for (; i < size; ++i)
            out[i] = QChar(FoldWidthUnit(out[i].unicode()));
    }
    folded = ReplaceAll(folded, u"- ", u"-");
    return ReplaceAll(folded, u" -", u"-");
}

namespace {

// A captured page is cut into tens of thousands of short pieces. Finding each delimiter with
// its own search costs a mispredicted branch per piece, so the positions of a whole chunk are
// collected first: per 8-unit block one compare, one table lookup and one store.
constexpr qsizetype kScanChunk = 4096;

struct BitOffsets
{
    std::uint16_t offsets[8];
};

// For each 8-bit mask, the indices of its set bits, lowest first, and how many there are.
constexpr auto kBitOffsets = [] {
    std::array<BitOffsets, 256> rows{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned n = 0;
        for (std::uint16_t bit = 0; bit < 8; ++bit) {
            if (mask & (1u << bit))
                rows[mask].offsets[n++] = bit;
        }
    }
    return rows;
}();

constexpr auto kBitCounts = [] {
    std::array<std::uint8_t, 256> counts{};
    for (unsigned mask = 0; mask < 256; ++mask)
        counts[mask] = std::uint8_t(std::popcount(mask));
    return counts;
}();

// Writes the offsets of every `unit` among the first `size` (at most kScanChunk) units of
// `data` to `out`, which has room for `size` entries; returns how many there are.
qsizetype CollectUnit(const char16_t* data, qsizetype size, char16_t unit, std::uint16_t* out) noexcept
{
    qsizetype n = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    // n never passes i, so the 8-entry store at out + n stays inside the first i + 8 entries.
    const __m128i needle = _mm_set1_epi16(short(unit));
    for (; i + 8 <= size; i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i equal = _mm_packs_epi16(_mm_cmpeq_epi16(block, needle), _mm_setzero_si128());
        const unsigned mask = unsigned(_mm_movemask_epi8(equal)) & 0xFFu;
        const __m128i offsets = _mm_add_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBitOffsets[mask].offsets)), _mm_set1_epi16(short(i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), offsets);
        n += kBitCounts[mask];
    }
#endif
    for (; i < size; ++i) {
        out[n] = std::uint16_t(i);
        n += data[i] == unit ? 1 : 0;
    }
    return n;
}

} // namespace

// 「,a,,b,」 at "," appends 「a」 and 「b」: empty pieces are never appended.
void SplitText(const QString& text, const QString& delimiter, QStringList& list)
{
    const qsizetype len = text.size();
    const qsizetype dlen = delimiter.size();
    if (len == 0)
        return;
    const QChar* data = text.constData();
    qsizetype from = 0; // first unit of the piece being read
    auto takeUpTo = [&](qsizetype end) {
        if (end > from)
            list.append(QString(data + from, end - from));
    };

    if (dlen == 1) {
        const char16_t* units = reinterpret_cast<const char16_t*>(data);
        const char16_t unit = delimiter.front().unicode();
        // Counting first (a loop the compiler vectorises) lets the list grow once: growing it
        // step by step costs more than the count.
        qsizetype delimiters = 0;
        for (qsizetype i = 0; i < len; ++i)
            delimiters += units[i] == unit ? 1 : 0;
        // At most one piece more than there are delimiters, and no more than other units.
        const qsizetype pieces = std::min(delimiters + 1, len - delimiters);
        if (delimiters > 0 && pieces > 0)
            list.reserve(list.size() + pieces);
        std::uint16_t offsets[kScanChunk];
        for (qsizetype chunk = 0; chunk < len; chunk += kScanChunk) {
            const qsizetype size = std::min(kScanChunk, len - chunk);
            const qsizetype count = CollectUnit(units + chunk, size, unit, offsets);
            for (qsizetype k = 0; k < count; ++k) {
                const qsizetype hit = chunk + offsets[k];
                takeUpTo(hit);
                from = hit + 1;
            }
        }
    } else if (dlen > 1) {
        // An empty delimiter is never found; a longer one is searched behind the last one.
        const QStringView view(text);
        for (qsizetype hit = view.indexOf(delimiter); hit >= 0; hit = view.indexOf(delimiter, from)) {
            takeUpTo(hit);
            from = hit + dlen;
            if (from >= len)
                break;
        }
    }

    if (from == 0)
        list.append(text); // no delimiter at all: the piece shares the text's buffer
    else if (from < len)
        takeUpTo(len);
}

QString ToFullWidth(const QString& text)
{
    if (text.isEmpty())
        return text;
    QString mapped(text.size(), Qt::Uninitialized);
    const qsizetype n = MapFullWidth(text, reinterpret_cast<char16_t*>(mapped.data()));
    mapped.truncate(n);
    return mapped;
}

// 「X山田」 vs 「山田商店」 -> 66: Ｘ is absent and adds nothing, 山 and 田 add 33.33 each.
int NameSimilarity(const QString& a, const QString& b)
{
    // Each found character takes the first not yet taken occurrence in the longer text, and
    // full-width letters are never taken, so the outcome depends only on the two multisets:
    // 0 when they share a Latin letter, otherwise one step per shared unit. Sorting both
    // keeps a long page piece from costing length times length.
    QVarLengthArray<char16_t, 128> s(a.size());
    QVarLengthArray<char16_t, 128> t(b.size());
    s.resize(MapFullWidth(a, s.data()));
    t.resize(MapFullWidth(b, t.data()));
    if (s.isEmpty() || t.isEmpty())
        return 0;
    const qsizetype n = std::min(s.size(), t.size());

    std::sort(s.begin(), s.end());
    std::sort(t.begin(), t.end());
    qsizetype found = 0;
    for (qsizetype i = 0, j = 0; i < s.size() && j < t.size();) {
        if (s[i] < t[j]) {
            ++i;
        } else if (t[j] < s[i]) {
            ++j;
        } else {
            if (IsLatinLetter(s[i]))
                return 0;
            ++found;
            ++i;
            ++j;
        }
    }

    // The step in hundredths is rounded half up: 33.33 for three units, 14.29 for seven.
    const double step = std::trunc(10000.0 / double(n) + 0.5) / 100.0;
    double score = 0.0;
    for (qsizetype k = 0; k < found; ++k)
        score += step; // added one by one, as the per-character scan does
    // Rounded steps of a very long name can add up past 100; the score stays in its range.
    return std::min(100, int(score));
}

} // namespace ordela
