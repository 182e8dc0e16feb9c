// SPDX-License-Identifier: MIT
#include "run/RowQuery.h"

#include "analysis/OutsideServices.h"
#include "list/ListFormat.h"
#include "settings/RunSettings.h"
#include "text/Normalize.h"
#include "text/Unicommon.h"

namespace ordela {

namespace {

QString FieldAt(const QStringList& fields, int column)
{
    // A negative (unbound) column or one past the line's fields gives the empty text.
    return column >= 0 && column < fields.size() ? fields.at(column) : QString();
}

bool IsHexDigit(QChar c) noexcept
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool PassesUnencoded(char16_t c) noexcept
{
    // Space, control characters and every non-ASCII unit are encoded. '%' is in the list, yet an
    // escape such as "%41" still passes, because EncodeWholeUrl tests for an escape before it
    // calls this function.
    if (c < 0x21 || c > 0x7F)
        return false;
    switch (c) {
    case u'*':
    case u'<':
    case u'>':
    case u'#':
    case u'%':
    case u'{':
    case u'}':
    case u'|':
    case u'\\':
    case u'^':
    case u'[':
    case u']':
    case u'"':
    case u'`':
        return false;
    default:
        return true;
    }
}

void AppendPercentByte(QString& out, uchar byte)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    out += u'%';
    // The high nibble gives the first digit: 0xE9 gives "%E9".
    out += QChar(kHex[byte >> 4]);
    out += QChar(kHex[byte & 0x0F]);
}

void AppendPercentUtf8(QString& out, char32_t c)
{
    if (c < 0x80) {
        AppendPercentByte(out, uchar(c));
    } else if (c < 0x800) {
        AppendPercentByte(out, uchar(0xC0 | (c >> 6)));
        AppendPercentByte(out, uchar(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // 電 (U+96FB) lies below 0x10000 and takes three bytes: 0xE0|0x9 = E9, 0x80|0x1B = 9B and
        // 0x80|0x3B = BB, giving "%E9%9B%BB".
        AppendPercentByte(out, uchar(0xE0 | (c >> 12)));
        AppendPercentByte(out, uchar(0x80 | ((c >> 6) & 0x3F)));
        AppendPercentByte(out, uchar(0x80 | (c & 0x3F)));
    } else {
        AppendPercentByte(out, uchar(0xF0 | (c >> 18)));
        AppendPercentByte(out, uchar(0x80 | ((c >> 12) & 0x3F)));
        AppendPercentByte(out, uchar(0x80 | ((c >> 6) & 0x3F)));
        AppendPercentByte(out, uchar(0x80 | (c & 0x3F)));
    }
}

// The whole-URL encoder reads "&" and "=" as the query's own delimiters, cuts at "#" and takes
// "%XX" as an escape made already; encoding these four first keeps a name or an address whole.
QString ProtectQueryValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'%':
            // "%" becomes "%25" so that "50%" cannot merge with the following text into an escape.
            // The "%25", "%26", "%3D" and "%23" made here then pass the whole-URL encoder as
            // escapes already made: "A&B=1" gives "A%26B%3D1".
            out += u"%25";
            break;
        case u'&':
            out += u"%26";
            break;
        case u'=':
            out += u"%3D";
            break;
        case u'#':
            out += u"%23";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// scheme://host[:port] of a base setting, without user information, path, query or fragment.
QString Origin(const QUrl& base)
{
    // Only the scheme and the authority are taken, with the user information removed, so any path,
    // query or credentials in the setting never reach the map query.
    return base.scheme() + u"://" + base.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded);
}

QString PercentEncoded(const QString& value)
{
    // toPercentEncoding() encodes as UTF-8 and leaves only unreserved ASCII, so fromLatin1 loses
    // nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl UrlFromText(const QString& text)
{
    // The text is percent-encoded already, so its UTF-8 bytes are read as an encoded URL.
    return QUrl::fromEncoded(text.toUtf8(), QUrl::TolerantMode);
}

// The characters the company and the address field both lose: one list, so the two cannot drift.
QString WithoutDroppedChars(QString text)
{
    for (const char16_t c : {u'"', u'?', u'*', u'+'})
        text.remove(QChar(c));
    return text;
}

} // namespace

QString CleanKeyField(const QString& field)
{
    QString key = field;
    key.remove(u'"');
    return TrimControl(key);
}

QString CleanCompanyField(const QString& field)
{
    QString company = WithoutDroppedChars(field);
    company.replace(u'(', u'（');
    company.replace(u')', u'）');
    return TrimControl(company);
}

QString CleanAddressField(const QString& field)
{
    // Width is folded first, so the removals and replacements below also act on any character
    // FoldWidth turns into one of those characters.
    QString address = WithoutDroppedChars(FoldWidth(field));
    address.replace(u'(', u'-');
    address.replace(u')', u'-');
    return TrimControl(address);
}

RowValues CleanRow(QStringView line, const ColumnBindings& columns)
{
    const QStringList fields = SplitListLine(line);
    RowValues row;
    // The key is cleaned only when its column is bound and within the line; otherwise it stays
    // empty. Company and address get the same check through FieldAt.
    if (columns.keyColumn >= 0 && columns.keyColumn < fields.size())
        row.currentKey = CleanKeyField(fields.at(columns.keyColumn));
    row.currentCompany = CleanCompanyField(FieldAt(fields, columns.companyColumn));
    row.currentAddress = CleanAddressField(FieldAt(fields, columns.addressColumn));
    return row;
}

QueryTexts MakeQueryTexts(const RowValues& row)
{
    return QueryTexts{NormalizeCompanyName(row.currentCompany), AddressSearchHead(row.currentAddress)};
}

QString EncodeWholeUrl(QStringView url)
{
    const qsizetype questionMark = url.indexOf(u'?');
    // Only the query is encoded; a URL without "?" is returned as it is. A "#" is looked for only
    // after the "?", so one before it stays in the part that passes.
    if (questionMark < 0)
        return url.toString();
    QStringView query = url.sliced(questionMark + 1);
    QStringView fragment;
    const qsizetype hash = query.indexOf(u'#');
    if (hash >= 0) {
        fragment = query.sliced(hash);
        query = query.first(hash);
    }

    QString out;
    out.reserve(url.size() + query.size() * 2);
    out += url.first(questionMark + 1);
    for (qsizetype i = 0; i < query.size(); ++i) {
        const char16_t c = query[i].unicode();
        if (c == u'%' && i + 2 < query.size() && IsHexDigit(query[i + 1]) && IsHexDigit(query[i + 2])) {
            // An escape passes as three units: i += 2 together with the loop's ++i steps past all
            // three.
            out += query.sliced(i, 3);
            i += 2;
        } else if (PassesUnencoded(c)) {
            out += QChar(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < query.size() && query[i + 1].isLowSurrogate()) {
            // A surrogate pair becomes one code point of four UTF-8 bytes. A lone surrogate is
            // written as U+FFFD, "%EF%BF%BD".
            AppendPercentUtf8(out, QChar::surrogateToUcs4(c, query[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(c)) {
            AppendPercentUtf8(out, QChar::ReplacementCharacter); // a lone surrogate has no UTF-8 form
        } else {
            AppendPercentUtf8(out, c);
        }
    }
    out += fragment;
    return out;
}

QString MapQueryText(const QUrl& mapBaseUrl, const QueryTexts& texts)
{
    // For company "A&B" and head "港区", the query reads "q=A%26B 港区" before encoding;
    // EncodeWholeUrl then turns the space into %20 and the kanji into UTF-8 escapes, while %26
    // passes.
    const QString url = Origin(mapBaseUrl) + kMapSearchPath + u'?' + kMapLanguageQuery + u'&' + kMapSearchKey + u'='
        + ProtectQueryValue(texts.normalizedCompany) + u' ' + ProtectQueryValue(texts.addressHead);
    return EncodeWholeUrl(url);
}

QUrl BuildMapQueryUrl(const QUrl& mapBaseUrl, const QueryTexts& texts)
{
    return UrlFromText(MapQueryText(mapBaseUrl, texts));
}

QString ServiceQueryText(const RunSettings& deploy, const QueryTexts& texts, const QString& dailyAccessCode,
                         int plainServiceUrl)
{
    QString url = deploy.serviceBaseUrl.scheme() + u"://";
    if (plainServiceUrl == 0)
        url += PercentEncoded(deploy.serviceUser) + u':' + PercentEncoded(deploy.servicePassword) + u'@';
    url += deploy.serviceBaseUrl.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded) + kServicePath;
    // Each value is encoded on its own, so the text is a complete encoded URL and is not passed
    // through EncodeWholeUrl.
    url += u'?' + kServiceKeyAddress + u'=' + PercentEncoded(texts.addressHead);
    url += u'&' + kServiceKeyCompany + u'=' + PercentEncoded(texts.normalizedCompany);
    url += u'&' + kServiceKeyMode + u'=' + kServiceModeValue;
    url += u'&' + kServiceKeyCode + u'=' + PercentEncoded(dailyAccessCode);
    return url;
}

QUrl BuildServiceQueryUrl(const RunSettings& deploy, const QueryTexts& texts, const QString& dailyAccessCode,
                          int plainServiceUrl)
{
    return UrlFromText(ServiceQueryText(deploy, texts, dailyAccessCode, plainServiceUrl));
}

} // namespace ordela
