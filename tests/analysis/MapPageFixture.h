// SPDX-License-Identifier: MIT
// Map search pages laid out the way the map site carries its result list: thousands of filler
// pieces, then telephone entries whose pieces are backslash-escaped array literals, all joined
// with commas and enclosed in the capture's quotes. Header-only, shared by tests and benchmarks.
#pragma once

#include <QString>
#include <QStringList>

namespace ordela::fixture {

/// [[\"03-1234-5678\"  (a phone piece: the number must start with 0)
inline QString PhonePiece(const QString& phone)
{
    return u"[[\\\"" + phone + u"\\\"";
}

/// [[\"山田商店\"
inline QString NamePiece(const QString& name)
{
    return u"[[\\\"" + name + u"\\\"";
}

/// [\"東京都港区芝公園4-2-8\"]
inline QString AddressPiece(const QString& address)
{
    return u"[\\\"" + address + u"\\\"]";
}

/// Pieces of none of the three kinds, as the page's scripts and data hold them.
inline QString FillerPiece(qsizetype index)
{
    static const QString kinds[] = {
        QStringLiteral("null"),
        QStringLiteral("[1"),
        QStringLiteral("0.5]"),
        QStringLiteral("\\\"0ahUKEwiTq9mQ\\\""),
        QStringLiteral("[[null"),
        QStringLiteral("\\\"ja\\\"]"),
        QStringLiteral("function(a){return a}"),
        QStringLiteral("[\\\"abc\\\"]"),
    };
    return kinds[index % (sizeof kinds / sizeof kinds[0])];
}

class MapPageBuilder
{
public:
    /// Starts with `fillers` filler pieces (4000 puts the next piece at the first scanned index).
    explicit MapPageBuilder(qsizetype fillers = 4000) { filler(fillers); }

    MapPageBuilder& filler(qsizetype count)
    {
        for (qsizetype i = 0; i < count; ++i)
            m_pieces.append(FillerPiece(m_pieces.size()));
        return *this;
    }
    MapPageBuilder& piece(const QString& piece)
    {
        m_pieces.append(piece);
        return *this;
    }
    /// Phone, name and address pieces in a row, as a result list entry carries them.
    MapPageBuilder& entry(const QString& phone, const QString& name, const QString& address)
    {
        return piece(PhonePiece(phone)).piece(NamePiece(name)).piece(AddressPiece(address));
    }

    qsizetype size() const { return m_pieces.size(); }
    const QStringList& pieces() const { return m_pieces; }
    /// The decoded capture: the pieces joined with commas, in the JSON string's quotes.
    QString page() const { return u'"' + m_pieces.join(u',') + u'"'; }

private:
    QStringList m_pieces;
};

/// The place page's telephone button, as the site writes it.
inline QString PlacePhoneButton(const QString& label)
{
    return u"<button aria-label=\"電話番号: " + label + u" \" data-item-id=\"phone:tel:0312345678\">";
}

/// What the browser's encodeURI makes of a text (UTF-8, upper-case escapes; ASCII letters, digits
/// and ;,/?:@&=+$-_.!~*'()# pass). Only for text without unpaired surrogates.
inline QString EncodeUriLikeBrowser(const QString& text)
{
    static const QByteArray kPass = QByteArrayLiteral(";,/?:@&=+$-_.!~*'()#");
    const QByteArray utf8 = text.toUtf8();
    QString out;
    out.reserve(utf8.size() * 2);
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (const char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
        if (alnum || (b < 0x80 && kPass.contains(char(b)))) {
            out += QChar(b);
        } else {
            out += u'%';
            out += QChar(kHex[b >> 4]);
            out += QChar(kHex[b & 0x0F]);
        }
    }
    return out;
}

/// The capture script's JSON value for a page whose HTML is `html`.
inline QString JsonCapture(const QString& html)
{
    return u'"' + EncodeUriLikeBrowser(html) + u'"';
}

} // namespace ordela::fixture
