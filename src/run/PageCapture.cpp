// SPDX-License-Identifier: MIT
#include "run/PageCapture.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ordela {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

constexpr int HexValue(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The byte of the "%XX" escape at p, or -1 when p does not start one.
inline int EscapeAt(const char16_t* p, const char16_t* end) noexcept
{
    if (end - p < 3 || p[0] != u'%')
        return -1;
    const int high = HexValue(p[1]);
    const int low = HexValue(p[2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Decodes one UTF-8 sequence whose lead byte came from the escape before p; continuation bytes are
// taken only from escapes that follow directly. Well-formed ranges after Unicode's table 3-7; an
// ill-formed start gives one U+FFFD and leaves the offending escape for the next round.
inline void DecodeSequence(int lead, const char16_t*& p, const char16_t* end, char16_t*& out) noexcept
{
    int need = 0;
    char32_t cp = 0;
    int low = 0x80;
    int high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = char32_t(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = char32_t(lead & 0x0F);
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = char32_t(lead & 0x07);
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        *out++ = kReplacement;
        return;
    }
    while (need > 0) {
        const int next = EscapeAt(p, end);
        if (next < low || next > high)
            break;
        cp = (cp << 6) | char32_t(next & 0x3F);
        p += 3;
        low = 0x80;
        high = 0xBF;
        --need;
    }
    if (need > 0) {
        *out++ = kReplacement;
    } else if (cp >= 0x10000) {
        *out++ = QChar::highSurrogate(cp);
        *out++ = QChar::lowSurrogate(cp);
    } else {
        *out++ = char16_t(cp);
    }
}

} // namespace

bool CaptureFailed(QStringView resultAsJson)
{
    return resultAsJson.isEmpty() || resultAsJson == u"null";
}

QString DecodeCapturedPage(QStringView resultAsJson)
{
    // Every escape or character gives at most as many UTF-16 units as it takes in the input.
    QString page(resultAsJson.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(page.data());
    const char16_t* p = resultAsJson.utf16();
    const char16_t* const end = p + resultAsJson.size();
    while (p < end) {
#if defined(__SSE2__)
        // Most of a page is markup that passes as it is: copy it eight units at a time up to the
        // next "%", "+" or surrogate.
        const __m128i percent = _mm_set1_epi16(u'%');
        const __m128i plus = _mm_set1_epi16(u'+');
        const __m128i surrogateMask = _mm_set1_epi16(short(0xF800));
        const __m128i surrogateBits = _mm_set1_epi16(short(0xD800));
        while (end - p >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i special
                = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, percent), _mm_cmpeq_epi16(units, plus)),
                               _mm_cmpeq_epi16(_mm_and_si128(units, surrogateMask), surrogateBits));
            if (_mm_movemask_epi8(special) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), units);
            p += 8;
            out += 8;
        }
        if (p >= end)
            break;
#endif
        const char16_t c = *p;
        if (c == u'%') {
            const int byte = EscapeAt(p, end);
            if (byte < 0) {
                *out++ = c;
                ++p;
            } else {
                p += 3;
                if (byte < 0x80)
                    *out++ = char16_t(byte);
                else
                    DecodeSequence(byte, p, end, out);
            }
        } else if (c == u'+') {
            *out++ = u' ';
            ++p;
        } else if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && end - p >= 2 && QChar::isLowSurrogate(p[1])) {
                *out++ = c;
                *out++ = p[1];
                p += 2;
            } else {
                *out++ = kReplacement;
                ++p;
            }
        } else {
            *out++ = c;
            ++p;
        }
    }
    page.truncate(out - reinterpret_cast<const char16_t*>(page.constData()));
    if (page.size() < resultAsJson.size() / 2)
        page.squeeze(); // a page of mostly Japanese text shrinks to about a third
    return page;
}

} // namespace ordela
