// SPDX-License-Identifier: MIT
// Company-name and address normalisers. Every table is applied row by row with ReplaceAll,
// so a row sees what the rows before it made (removing 「大字」 can join 「番」 and a digit).
#include "text/Normalize.h"

#include "text/Unicommon.h"

#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ordela {

namespace {

using Row = std::pair<QStringView, QStringView>;

constexpr std::array<Row, 17> kLegalEntityWords = {{
    {u"（有）", u""},
    {u"（株）", u""},
    {u"(有)", u""},
    {u"(株)", u""},
    {u"株式会社", u""},
    {u"有限会社", u""},
    {u"合同会社", u""},
    {u"協同組合", u""},
    {u"税理士法人", u""},
    {u"司法書士法人", u""},
    {u"弁護士法人", u""},
    {u"一般社団法人", u""},
    {u"一般財団法人", u""},
    {u"社会福祉法人", u""},
    {u"社会保険労務士法人", u""},
    {u"社労士法人", u""},
    {u"医療法人", u""},
}};

constexpr std::array<QStringView, 4> kHeadRemovals = {u"\u3000", u" ", u"〒", u"-"};

constexpr std::array<Row, 7> kBrackets = {{
    {u"\u3000", u" "},
    {u"[", u""},
    {u"]", u""},
    {u"\\", u""},
    {u"\"", u""},
    {u"(", u""},
    {u")", u""},
}};

// JIS X 0401 order: when an address names two prefectures, the one earlier here is removed.
constexpr std::array<QStringView, 47> kPrefectures = {
    u"北海道", u"青森県", u"岩手県", u"宮城県",   u"秋田県", u"山形県",   u"福島県", u"茨城県", u"栃木県", u"群馬県",
    u"埼玉県", u"千葉県", u"東京都", u"神奈川県", u"新潟県", u"富山県",   u"石川県", u"福井県", u"山梨県", u"長野県",
    u"岐阜県", u"静岡県", u"愛知県", u"三重県",   u"滋賀県", u"京都府",   u"大阪府", u"兵庫県", u"奈良県", u"和歌山県",
    u"鳥取県", u"島根県", u"岡山県", u"広島県",   u"山口県", u"徳島県",   u"香川県", u"愛媛県", u"高知県", u"福岡県",
    u"佐賀県", u"長崎県", u"熊本県", u"大分県",   u"宮崎県", u"鹿児島県", u"沖縄県",
};

// Kanji numerals become digits one by one (「二十三」 -> 「2103」); both sides of a
// comparison go through the same rows, so such forms still compare equal.
constexpr std::array<Row, 28> kBlockNotation = {{
    {u"丁目", u"-"}, {u"番地", u"-"}, {u"?", u"-"},    {u"ー", u"-"},   {u"―", u"-"},    {u"‐", u"-"},
    {u"大字", u""},  {u"小字", u""},  {u"番1", u"-1"}, {u"番2", u"-2"}, {u"番3", u"-3"}, {u"番4", u"-4"},
    {u"番5", u"-5"}, {u"番6", u"-6"}, {u"番7", u"-7"}, {u"番8", u"-8"}, {u"番9", u"-9"}, {u"一", u"1"},
    {u"二", u"2"},   {u"三", u"3"},   {u"四", u"4"},   {u"五", u"5"},   {u"六", u"6"},   {u"七", u"7"},
    {u"八", u"8"},   {u"九", u"9"},   {u"十", u"10"},  {u"ヶ", u"ケ"},
}};

// One bit per unit value modulo 64: a row whose first unit has no bit cannot occur. Every
// table here only removes text or inserts units that start none of its rows (spaces, "-",
// digits, ケ), so what is absent before a table stays absent while its rows are applied.
std::uint64_t UnitBits(QStringView text) noexcept
{
    std::uint64_t bits = 0;
    for (QChar c : text)
        bits |= std::uint64_t(1) << (c.unicode() & 63u);
    return bits;
}

template <std::size_t N> QString ApplyRows(QString text, const std::array<Row, N>& rows)
{
    const std::uint64_t present = UnitBits(text);
    for (const Row& row : rows) {
        if (present & (std::uint64_t(1) << (row.first.front().unicode() & 63u)))
            text = ReplaceAll(text, row.first, row.second);
    }
    return text;
}

bool IsAsciiDigit(QChar c) noexcept
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

// The first prefecture of the table that occurs in `text`, or an empty view. Every name ends
// in 道, 都, 府 or 県, so only the few places holding one of those are tried.
QStringView FindPrefecture(QStringView text)
{
    QVarLengthArray<qsizetype, 8> ends;
    for (qsizetype i = 2; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'県' || c == u'都' || c == u'府' || c == u'道')
            ends.append(i);
    }
    if (ends.isEmpty())
        return {};
    for (QStringView name : kPrefectures) {
        for (qsizetype end : ends) {
            const qsizetype begin = end + 1 - name.size();
            if (begin >= 0 && text[end] == name.back() && text.sliced(begin, name.size()) == name)
                return name;
        }
    }
    return {};
}

QString NormalizeAddress(const QString& address)
{
    QString text = ApplyRows(FoldWidth(TrimControl(address)), kBrackets);

    // The postal cut is always made at the front: the mark, seven digits, the optional hyphen
    // and one separator.
    if (text.contains(u'〒')) {
        const bool hyphen = QStringView(text).left(10).contains(u'-');
        const qsizetype cut = hyphen ? 10 : 9;
        text = text.size() > cut ? TrimControl(text.sliced(cut)) : QString();
    }

    const QStringView prefecture = FindPrefecture(text);
    if (!prefecture.isEmpty())
        text = ReplaceAll(text, prefecture, {});
    // A separator behind the prefecture (「東京都　千代田区…」) would otherwise lead the text,
    // and the cut at the first space below would keep nothing of the address.
    text = TrimControl(text);

    if (text.endsWith(u"丁目") || text.endsWith(u"番地"))
        text.chop(2);
    text = ApplyRows(std::move(text), kBlockNotation);
    if (text.endsWith(u'号') || text.endsWith(u'番'))
        text.chop(1);

    const qsizetype space = text.indexOf(u' ');
    if (space >= 0)
        text.truncate(space);
    return text;
}

} // namespace

// 「株式会社山田商店」 and 「山田商店（株）」 -> 「山田商店」; 「㈱」 and 「(株）」 stay.
QString NormalizeCompanyName(const QString& name)
{
    QString text = ApplyRows(name, kLegalEntityWords);
    text = ReplaceAll(text, u"\u3000", u" ");
    return TrimControl(text);
}

// 「〒１００－０００４　東京都千代田区大手町1-2-3」 -> 「東京都千代田区大手町1」.
QString AddressSearchHead(const QString& address)
{
    QString text = FoldWidth(address);
    for (QStringView pattern : kHeadRemovals)
        text = ReplaceAll(text, pattern, {});

    // Two leading digits are taken for a seven-digit postal code whose hyphen is gone, even
    // when they are not one (「12番地山田ビル」 loses 「12番地山田ビ」).
    if (text.size() >= 2 && IsAsciiDigit(text[0]) && IsAsciiDigit(text[1]))
        text = text.size() > 7 ? TrimControl(text.sliced(7)) : QString();

    // Cut behind the first digit, unless the text starts with it (「3番地」 stays whole).
    const auto digit = std::find_if(text.cbegin(), text.cend(), IsAsciiDigit);
    if (digit != text.cend() && digit != text.cbegin())
        text.truncate(digit - text.cbegin() + 1);
    return text;
}

// 「東京都千代田区大手町1丁目2番3号」 matches 「千代田区大手町1-2-3」.
bool AddressesMatch(const QString& a, const QString& b)
{
    const QString first = NormalizeAddress(a);
    const QString second = NormalizeAddress(b);
    if (first.isEmpty() || second.isEmpty())
        return false;
    if (first.size() > second.size())
        return first.contains(second);
    return second.contains(first);
}

} // namespace ordela
