// SPDX-License-Identifier: MIT
#include "service/SearchRequest.h"

#include "text/Hex.h"

#include <QStringDecoder>

#include <algorithm>

namespace ordela {
namespace {

// [rfc3986] 2.1 Percent-Encoding, with the form rule that '+' stands for a space.
std::optional<QByteArray> PercentDecode(QByteArrayView raw)
{
    // Decoding never makes the text longer (three escape bytes become one, every other byte stays
    // one), so this reserve is enough.
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape needs two more bytes at i+1 and i+2. For "a%4", size 3 and i 1, so 3 >= 3
            // refuses it.
            if (i + 2 >= raw.size())
                return std::nullopt;
            const int high = HexValue(raw[i + 1]);
            const int low = HexValue(raw[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // For "%C3", this gives 12*16+3 = 195, the byte 0xC3. The i += 2 skips both hex
            // digits, and the loop's ++i moves past the last one. "%2B" therefore yields a literal
            // '+', not a space.
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QString> DecodeUtf8Strict(const QByteArray& bytes)
{
    // The whole value is decoded in one call; any invalid UTF-8 sequence sets hasError(), and the
    // text is then discarded.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

// The four slots line up with kKeys: an empty optional means the key has not been seen yet, which
// is how a repeated key and a missing key are both detected.
SearchQueryParse ParseSearchQuery(QByteArrayView rawQuery)
{
    SearchQueryParse result;
    // values[k] holds the decoded text of kKeys[k], so the final SearchQuery can be built by
    // position.
    std::optional<QString> values[4];
    static constexpr QByteArrayView kKeys[4] = {"id", "n", "m", "c"};

    qsizetype start = 0;
    // The "<=" makes the text after the last '&' count as a pair. For an empty query, start 0 <= 0
    // gives one empty pair, and the result is a "missing" error for "id". For "id=1&", the final
    // pass starts at 5 == size and gives an empty pair, which is skipped.
    while (start <= rawQuery.size()) {
        qsizetype end = rawQuery.indexOf('&', start);
        if (end < 0)
            end = rawQuery.size();
        const QByteArrayView pair = rawQuery.sliced(start, end - start);
        start = end + 1;
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            continue; // the tail of a value that held an unencoded '&'
        // A pair such as "=x" is refused, not skipped, because it cannot belong to any of the four
        // keys.
        if (equals == 0) {
            result.errorString = QStringLiteral("a key without a name");
            return result;
        }
        const QByteArrayView key = pair.first(equals);
        int index = -1;
        // The loop has no break; since the keys are distinct, at most one of them matches.
        for (int k = 0; k < 4; ++k) {
            if (key == kKeys[k])
                index = k;
        }
        if (index < 0)
            continue;
        const QString keyName = QString::fromLatin1(kKeys[index]);
        // Repetition is checked before the value is decoded, so "id=1&id=%G" reports the repeat,
        // not the broken escape.
        if (values[index]) {
            result.errorString = QStringLiteral("the key \"%1\" is repeated").arg(keyName);
            return result;
        }
        // The value is everything after the first '=', so "c=a=b" gives the access code "a=b".
        const std::optional<QByteArray> bytes = PercentDecode(pair.sliced(equals + 1));
        if (!bytes) {
            result.errorString = QStringLiteral("the value of \"%1\" has a broken percent escape").arg(keyName);
            return result;
        }
        std::optional<QString> text = DecodeUtf8Strict(*bytes);
        if (!text) {
            result.errorString = QStringLiteral("the value of \"%1\" is not UTF-8").arg(keyName);
            return result;
        }
        values[index] = std::move(*text);
    }
    // Keys are checked in kKeys order, so with several missing keys the first of id, n, m, c is
    // named.
    for (int k = 0; k < 4; ++k) {
        if (!values[k]) {
            result.errorString = QStringLiteral("the key \"%1\" is missing").arg(QString::fromLatin1(kKeys[k]));
            return result;
        }
    }
    // The positional order matches the fields: addressHead, companyKey, mode, accessCode.
    result.query = SearchQuery{*values[0], *values[1], *values[2], *values[3]};
    return result;
}

bool ConstantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept
{
    // Walk the longer text in full so that neither the first difference nor the shorter length
    // shows in the time taken.
    const qsizetype length = std::max(a.size(), b.size());
    // A length mismatch marks a difference at once. For example, "ab" against "ab\0" would match
    // under the zero padding below, but this start of 1 still makes the result false.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (qsizetype i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

bool CheckBasicAuthorization(QByteArrayView authorization, const QString& user, const QString& password)
{
    // Surrounding whitespace is dropped. The scheme is lowered before the comparison, so "BASIC"
    // and "Basic" both pass; a value with no space is refused.
    const QByteArrayView value = authorization.trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space <= 0 || value.first(space).toByteArray().toLower() != "basic")
        return false;
    // With AbortOnBase64DecodingErrors, invalid Base64 yields a failed result rather than partial
    // bytes.
    const auto decoded = QByteArray::fromBase64Encoding(value.sliced(space + 1).trimmed().toByteArray(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    // The expected bytes are "user:password" in UTF-8, compared in full against the decoded
    // credentials.
    const QByteArray expected = user.toUtf8() + ':' + password.toUtf8();
    return ConstantTimeEquals(*decoded, expected);
}

} // namespace ordela
