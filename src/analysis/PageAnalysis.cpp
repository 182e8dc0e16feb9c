// SPDX-License-Identifier: MIT
#include "analysis/PageAnalysis.h"

#include "analysis/OutsideServices.h"
#include "analysis/PagePieces.h"
#include "text/Cp932.h"
#include "text/Normalize.h"
#include "text/Unicommon.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace ordela {

namespace {

constexpr qsizetype kAddressWindow = 40;  // pieces after the phone piece
constexpr qsizetype kNameWindow = 10;     // pieces before the address piece, never piece 0
// Counted for each phone entry that finds an address piece, whether or not it matches; the third
// such entry ends the scan, and the page then goes to AnalysePlacePage.
constexpr int kMaxAddressComparisons = 2; // per page
// Strictly greater: a score of exactly 80 is not the same company.
constexpr int kNameSimilarityNeeded = 80; // a score above this is the same company
// A trimmed label text longer than this leaves all the findings empty.
constexpr qsizetype kMaxPlacePhoneLength = 19;

constexpr auto kPatternOptions
    = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// Each pattern is compiled once, on first use, as a function-local static. Unanchored, so
// "123-4567-89012" still matches, as "123-4567-8901".
const QRegularExpression& PhonePattern()
{
    static const QRegularExpression re(QStringLiteral("[0-9]{2,4}-[0-9]{2,4}-[0-9]{3,4}"), kPatternOptions);
    return re;
}

const QRegularExpression& AddressPattern()
{
    // One of these characters anywhere in the piece is enough; it is searched in the untrimmed
    // piece.
    static const QRegularExpression re(QStringLiteral("市|区|町|村|丁|都|道|府|県|〒"), kPatternOptions);
    return re;
}

const QRegularExpression& PlaceLabelStart()
{
    // Escaped, so the label's quote and colon are matched as plain text.
    static const QRegularExpression re(QRegularExpression::escape(kPlacePhoneLabel), kPatternOptions);
    return re;
}

const QRegularExpression& PlaceLabelEnd()
{
    static const QRegularExpression re(QRegularExpression::escape(kPlacePhoneLabelEnd), kPatternOptions);
    return re;
}

// Skips every leading code unit up to U+0020, blanks and control characters alike; trailing ones
// stay.
QStringView TrimmedStart(QStringView text) noexcept
{
    qsizetype i = 0;
    while (i < text.size() && text[i].unicode() <= 0x20)
        ++i;
    return text.sliced(i);
}

bool IsPhonePiece(QStringView piece) noexcept
{
    return TrimmedStart(piece).startsWith(kPhonePieceMarker);
}

bool IsNamePiece(QStringView piece) noexcept
{
    return piece.startsWith(kNamePieceMarker); // untrimmed, unlike the other two kinds
}

bool IsAddressPiece(QStringView piece)
{
    return TrimmedStart(piece).startsWith(kAddressPieceMarker) && AddressPattern().match(piece).hasMatch();
}

// Keeps the verdict in the window's slot, so the overlapping address windows of neighbouring phone
// entries test each piece once. has(index) must have been true, or the slot holds another piece.
bool IsAddressPiece(PieceWindow& pieces, qsizetype index)
{
    PieceWindow::Flag flag = pieces.flag(index);
    if (flag == PieceWindow::Unknown) {
        flag = IsAddressPiece(pieces.at(index)) ? PieceWindow::Yes : PieceWindow::No;
        pieces.setFlag(index, flag);
    }
    return flag == PieceWindow::Yes;
}

// The address piece still carries its escaped quotes, brackets and "\n" escapes; strip them (every
// "n" goes, escaped or not), drop a leading postal code and what a "?" starts, then look for the head.
bool AddressContainsHead(const QString& addressText, const QString& addressHead)
{
    // An empty head would be contained in any text.
    if (addressHead.isEmpty())
        return false;
    QString text = addressText;
    text.remove(u'\\');
    text.remove(u'"');
    text.remove(u'[');
    text.remove(u']');
    text = ReplaceAll(text, u"n", u"");
    // With a postal mark, everything up to the first space goes: "〒100-0001 東京都…" leaves "東京都…".
    // With no space, the text stays whole.
    if (text.contains(u'〒')) {
        const qsizetype space = text.indexOf(u' ');
        if (space >= 0)
            text = text.sliced(space + 1);
    }
    // Everything from the first "?" on is dropped: "東京都千代田区?x" leaves "東京都千代田区".
    const qsizetype question = text.indexOf(u'?');
    if (question >= 0)
        text.truncate(question);
    return FoldWidth(text).contains(addressHead);
}

bool NameMatches(QStringView namePiece, const QString& company)
{
    // An empty company would be a substring of every piece.
    if (company.isEmpty())
        return false;
    if (namePiece.contains(company))
        return true;
    QString name = namePiece.toString();
    name = ReplaceAll(name, u"[", u"");
    name = ReplaceAll(name, u"]", u"");
    // Runs before the lone backslash goes; the other way round, an escaped line break would leave
    // a stray "n" in the name.
    name = ReplaceAll(name, u"\\n", u"");
    name = ReplaceAll(name, u"\\", u"");
    name = ReplaceAll(name, u"\"", u"");
    return NameSimilarity(name, company) > kNameSimilarityNeeded;
}

} // namespace

QString WritePieceLog(const QString& filePath, QStringView capturedPage)
{
    QFile file(filePath);
    // Truncate replaces an existing log; when opening fails, the path and Qt's error text are
    // returned.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return filePath + u": " + file.errorString();
    QByteArray buffer;
    // Pieces are encoded into one buffer and written in chunks of 64 KiB or more, not one write
    // per piece.
    constexpr qsizetype kFlushAt = 64 * 1024;
    bool ok = true;
    PieceSplitter splitter(capturedPage);
    QStringView piece;
    while (ok && splitter.next(piece)) {
        buffer += EncodeCp932(piece);
        buffer += "\r\n";
        if (buffer.size() >= kFlushAt) {
            // A short write counts as a failure and ends the loop.
            ok = file.write(buffer) == buffer.size();
            buffer.clear();
        }
    }
    if (ok && !buffer.isEmpty())
        ok = file.write(buffer) == buffer.size();
    // Flushing QFile's own buffer lets a late write error still be reported.
    if (ok)
        ok = file.flush();
    if (!ok)
        return filePath + u": " + file.errorString();
    return {};
}

QStringView FindPlacePhoneLabel(QStringView capturedPage)
{
    const QRegularExpressionMatch start = PlaceLabelStart().match(capturedPage);
    if (!start.hasMatch())
        return {};
    // ".+?" takes at least one character before the label's end. The pattern counts code
    // points: a character outside the BMP is two code units, and a search started between them
    // finds nothing.
    qsizetype from = start.capturedEnd(0);
    // A label start at the very end of the page leaves no character for ".+?", so nothing matches.
    if (from >= capturedPage.size())
        return {};
    from += capturedPage[from].isHighSurrogate() && from + 1 < capturedPage.size()
            && capturedPage[from + 1].isLowSurrogate()
        ? 2
        : 1;
    const QRegularExpressionMatch end = PlaceLabelEnd().match(capturedPage, from);
    if (!end.hasMatch())
        return {};
    // The view runs from the start of the label's opening text to the end of its closing marker,
    // so it holds both.
    return capturedPage.sliced(start.capturedStart(0), end.capturedEnd(0) - start.capturedStart(0));
}

PageFindings AnalysePlacePage(QStringView capturedPage, const QUrl& mapBaseUrl)
{
    PageFindings findings;
    const QStringView label = FindPlacePhoneLabel(capturedPage);
    if (label.isNull())
        return findings;
    // For aria-label="電話番号: 03-1234-5678" data-item-id=, the text between the first colon and the
    // first quote is " 03-1234-5678", which is trimmed to 12 characters.
    const qsizetype colon = label.indexOf(u':');
    if (colon < 0)
        return findings;
    QStringView phone = label.sliced(colon + 1);
    const qsizetype quote = phone.indexOf(u'"');
    if (quote < 0)
        return findings;
    // An empty text passes the length test and still sets all three fields.
    const QString trimmed = TrimControl(phone.first(quote).toString());
    if (trimmed.size() > kMaxPlacePhoneLength)
        return findings;
    findings.foundPhone = trimmed;
    findings.sourceUrl = MapSourceUrl(mapBaseUrl);
    findings.foundVia = kFoundViaPlacePage.toString();
    return findings;
}

PageFindings AnalyseSearchResults(QStringView capturedPage, const SearchPageContext& context)
{
    return AnalyseSearchResults(capturedPage, 0, context);
}

PageFindings AnalyseSearchResults(QStringView pageEnd, qsizetype firstPiece, const SearchPageContext& context)
{
    PageFindings findings;
    // Setting cancelled tells the caller that no place page analysis followed; an empty
    // CancelCheck is never called.
    const auto cancelled = [&context, &findings] {
        if (context.isCancelled && context.isCancelled()) {
            findings.cancelled = true;
            return true;
        }
        return false;
    };

    // Both are derived once per page, not once per entry.
    const QString company = NormalizeCompanyName(context.currentCompany);
    const QString addressHead = AddressSearchHead(context.currentAddress);

    // The index read furthest back is at least i - 9 (addressIndex - 10), and the furthest piece
    // read is at most i + 40, so the gap stays under the window's 64 pieces.
    PieceWindow pieces(pageEnd, firstPiece);
    int comparisons = 0;
    // Starts at piece 4000 or firstPiece, whichever is larger; has() turns false at the page's end
    // and ends the loop.
    for (qsizetype i = std::max(kFirstScannedPiece, firstPiece); pieces.has(i); ++i) {
        const QStringView piece = pieces.at(i);
        // Each skipped piece is a cancel check point, so a long page can be stopped between
        // pieces.
        if (!IsPhonePiece(piece)) {
            if (cancelled())
                return findings;
            continue;
        }
        const QRegularExpressionMatch phoneMatch = PhonePattern().match(piece);
        if (!phoneMatch.hasMatch()) {
            if (cancelled())
                return findings;
            continue;
        }

        qsizetype addressIndex = -1;
        for (qsizetype j = i + 1; j <= i + kAddressWindow && pieces.has(j); ++j) {
            if (IsAddressPiece(pieces, j)) {
                addressIndex = j;
                break;
            }
            if (cancelled())
                return findings;
        }
        if (addressIndex < 0) {
            if (cancelled())
                return findings;
            continue;
        }

        // Tested only once an address is found, so phone entries without one use up no comparison.
        if (comparisons >= kMaxAddressComparisons)
            break;
        ++comparisons;
        const QString addressText = TrimControl(pieces.at(addressIndex).toString());
        // Either matcher may accept the address; both get the same trimmed text.
        if (!AddressesMatch(addressText, addressHead) && !AddressContainsHead(addressText, addressHead)) {
            if (cancelled())
                return findings;
            continue;
        }

        qsizetype nameIndex = -1;
        // Walks back at most 10 pieces and never reaches piece 0; the nearest piece with the name
        // marker is taken, and no earlier one is tried.
        for (qsizetype j = addressIndex - 1; j >= addressIndex - kNameWindow && j >= 1; --j) {
            // A piece before the window's first is no entry's, but still a check point.
            if (pieces.has(j) && IsNamePiece(pieces.at(j))) {
                nameIndex = j;
                break;
            }
            if (cancelled())
                return findings;
        }
        // Without a name piece the entry is passed over, with no cancel check.
        if (nameIndex < 0)
            continue;
        if (NameMatches(pieces.at(nameIndex), company)) {
            // FoundPhone is the pattern's match, not the whole piece, and the first entry accepted
            // ends the scan.
            findings.foundPhone = phoneMatch.captured(0);
            findings.sourceUrl = MapSourceUrl(context.mapBaseUrl);
            findings.foundVia = kFoundViaSearchResults.toString();
            break;
        }
        if (cancelled())
            return findings;
    }

    // A cancel that comes after the last piece still skips the place page.
    if (cancelled())
        return findings;
    if (findings.foundPhone.isEmpty())
        return AnalysePlacePage(pageEnd, context.mapBaseUrl);
    return findings;
}

} // namespace ordela
