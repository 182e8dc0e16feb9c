// SPDX-License-Identifier: MIT
#include "analysis/OutsideServices.h"
#include "analysis/PageAnalysis.h"
#include "text/Cp932.h"
#include "text/Normalize.h"
#include "text/Unicommon.h"

#include "MapPageFixture.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
using fixture::AddressPiece;
using fixture::MapPageBuilder;
using fixture::NamePiece;
using fixture::PhonePiece;
using fixture::PlacePhoneButton;
namespace {

const QString kCompany = u"株式会社山田商店"_s;      // normalised: 山田商店
const QString kAddress = u"東京都港区芝公園4-2-8"_s; // head: 東京都港区芝公園4
const QString kOtherAddress = u"北海道札幌市中央区北1条西2-1"_s;
const QUrl kMapBase(u"https://maps.example.test"_s);

// Builds the context for the analysis; only the company varies between cases, and isCancelled
// keeps the context's default.
SearchPageContext Context(const QString& company = kCompany, const QString& address = kAddress)
{
    SearchPageContext context;
    context.currentCompany = company;
    context.currentAddress = address;
    context.mapBaseUrl = kMapBase;
    return context;
}

// One results page and what the analysis must return; "98" in via marks a number read from the
// results page, "97" one read from the place page, and an empty via nothing found.
struct SearchCase
{
    const char* name;
    QString page;
    QString company;
    QString phone;
    QString via;
};

// The cases fix the reach the scan keeps: an address counts only up to 40 pieces after its phone
// piece, a name only up to 10 pieces before the address, and only the nearest name piece is
// tested. Pieces before the first scanned one are never read, the first accepted entry wins, a
// similarity of 80 is refused while 81 passes, and when the scan ends without an accepted entry
// the place page is read, which on a page without a telephone button gives nothing.
std::vector<SearchCase> SearchCases()
{
    const QString good = kAddress;
    return {
        {"entry at the first scanned piece", MapPageBuilder().entry(u"03-1234-5678"_s, u"山田商店"_s, good).page(),
         kCompany, u"03-1234-5678"_s, u"98"_s},
        {"an entry among the first 4000 pieces is never read",
         MapPageBuilder(3990).entry(u"03-1234-5678"_s, u"山田商店"_s, good).filler(100).page(),
         kCompany,
         {},
         {}},
        {"a page of exactly 4000 pieces is not scanned",
         MapPageBuilder(3997).entry(u"03-1234-5678"_s, u"山田商店"_s, good).page(),
         kCompany,
         {},
         {}},
        {"a phone piece without three groups of digits is passed over",
         MapPageBuilder()
             .piece(PhonePiece(u"0120-1234"_s))
             .piece(NamePiece(u"山田商店"_s))
             .piece(AddressPiece(good))
             .entry(u"06-1111-2222"_s, u"山田商店"_s, good)
             .page(),
         kCompany, u"06-1111-2222"_s, u"98"_s},
        {"an address 41 pieces after the phone is out of reach and not compared",
         MapPageBuilder()
             .piece(PhonePiece(u"03-1111-1111"_s))
             .filler(40)
             .piece(AddressPiece(good))
             .entry(u"03-2222-2222"_s, u"別会社"_s, kOtherAddress)
             .entry(u"03-3333-3333"_s, u"山田商店"_s, good)
             .page(),
         kCompany, u"03-3333-3333"_s, u"98"_s},
        {"an address exactly 40 pieces after the phone is in reach",
         MapPageBuilder()
             .piece(PhonePiece(u"03-1234-5678"_s))
             .filler(29)
             .piece(NamePiece(u"山田商店"_s))
             .filler(9)
             .piece(AddressPiece(good))
             .page(),
         kCompany, u"03-1234-5678"_s, u"98"_s},
        {"a name piece 10 pieces before the address is in reach",
         MapPageBuilder()
             .piece(PhonePiece(u"03-1234-5678"_s))
             .piece(NamePiece(u"山田商店"_s))
             .filler(9)
             .piece(AddressPiece(good))
             .page(),
         kCompany, u"03-1234-5678"_s, u"98"_s},
        {"a name piece 11 pieces before the address is out of reach",
         MapPageBuilder()
             .piece(PhonePiece(u"03-1234-5678"_s))
             .piece(NamePiece(u"山田商店"_s))
             .filler(10)
             .piece(AddressPiece(good))
             .page(),
         kCompany,
         {},
         {}},
        {"the third compared entry ends the scan and the place page is read",
         MapPageBuilder()
             .entry(u"03-1111-1111"_s, u"山田商店"_s, kOtherAddress)
             .entry(u"03-2222-2222"_s, u"山田商店"_s, kOtherAddress)
             .entry(u"03-3333-3333"_s, u"山田商店"_s, good)
             .piece(PlacePhoneButton(u"03-9999-9999"_s))
             .page(),
         kCompany, u"03-9999-9999"_s, u"97"_s},
        {"an escaped line break inside the address passes the second address test",
         MapPageBuilder().entry(u"03-1234-5678"_s, u"山田商店"_s, u"東京都港区芝公園\\n4-2-8"_s).page(), kCompany,
         u"03-1234-5678"_s, u"98"_s},
        {"a name piece that contains the name among other text",
         MapPageBuilder().entry(u"03-1234-5678"_s, u"地図 山田商店 本社 ★4.2"_s, good).page(), kCompany,
         u"03-1234-5678"_s, u"98"_s},
        {"a similarity of exactly 80 is not the same company",
         MapPageBuilder().entry(u"03-1234-5678"_s, u"山田太郎店"_s, good).page(),
         u"山田太郎商"_s,
         {},
         {}},
        {"a similarity of 81 is the same company",
         MapPageBuilder().entry(u"03-1234-5678"_s, u"あいうえおかきくけ漢字"_s, good).page(),
         u"あいうえおかきくけこさ"_s, u"03-1234-5678"_s, u"98"_s},
        {"an empty normalised name never passes",
         MapPageBuilder().entry(u"03-1234-5678"_s, u""_s, good).page(),
         u"株式会社"_s,
         {},
         {}},
        {"the phone piece itself can be the nearest name piece",
         MapPageBuilder().piece(PhonePiece(u"03-1234-5678 山田商店"_s)).filler(1).piece(AddressPiece(good)).page(),
         kCompany, u"03-1234-5678"_s, u"98"_s},
        {"only the nearest name piece is tested",
         MapPageBuilder()
             .piece(PhonePiece(u"03-1234-5678"_s))
             .piece(NamePiece(u"山田商店"_s))
             .piece(NamePiece(u"別会社"_s))
             .piece(AddressPiece(good))
             .page(),
         kCompany,
         {},
         {}},
        {"blanks before a phone piece do not hide it",
         MapPageBuilder()
             .piece(u" \n"_s + PhonePiece(u"03-1234-5678"_s))
             .piece(NamePiece(u"山田商店"_s))
             .piece(AddressPiece(good))
             .page(),
         kCompany, u"03-1234-5678"_s, u"98"_s},
        {"an address piece needs one of the address characters",
         MapPageBuilder().entry(u"03-1234-5678"_s, u"山田商店"_s, u"芝公園4-2-8"_s).page(),
         kCompany,
         {},
         {}},
        {"the first accepted entry wins",
         MapPageBuilder()
             .entry(u"03-1111-1111"_s, u"山田商店"_s, good)
             .entry(u"03-2222-2222"_s, u"山田商店"_s, good)
             .page(),
         kCompany, u"03-1111-1111"_s, u"98"_s},
        {"an empty page goes to the place page and finds nothing", u""_s, kCompany, {}, {}},
    };
}

TEST(SearchResults, entriesAcceptedOnlyWhenAddressAndNameAgree)
{
    // The escaped-line-break case is only meaningful when the first address test refuses it.
    ASSERT_FALSE(AddressesMatch(u"[\\\"東京都港区芝公園\\n4-2-8\\\"]"_s, AddressSearchHead(kAddress)));
    for (const SearchCase& c : SearchCases()) {
        SCOPED_TRACE(c.name);
        // Context keeps kAddress, so each case's address piece is judged against the head of that
        // address.
        const PageFindings found = AnalyseSearchResults(c.page, Context(c.company));
        EXPECT_EQ(found.foundPhone, c.phone);
        EXPECT_EQ(found.foundVia, c.via);
        // A URL is expected exactly when something was found.
        EXPECT_EQ(found.sourceUrl, c.via.isEmpty() ? QString() : u"https://maps.example.test/maps/"_s);
        // No cancel callback is set, so no case may report a cancel.
        EXPECT_FALSE(found.cancelled);
    }
}

// Cancel is asked for at the first check point: the analysis stops there, reports the cancel and
// reads neither the entry nor the place button after it.
TEST(SearchResults, cancelStopsAtTheFirstCheckPointWithoutPlacePage)
{
    const QString page = MapPageBuilder()
                             .entry(u"03-1234-5678"_s, u"山田商店"_s, kAddress)
                             .piece(PlacePhoneButton(u"03-9999-9999"_s))
                             .page();
    int checks = 0;
    SearchPageContext context = Context();
    // Counts the calls and answers true from the first on, so checks tells how many check points
    // were passed.
    context.isCancelled = [&checks] { return ++checks >= 1; };
    const PageFindings found = AnalyseSearchResults(page, context);
    EXPECT_TRUE(found.cancelled);
    EXPECT_TRUE(found.foundPhone.isEmpty());
    EXPECT_TRUE(found.foundVia.isEmpty());
    EXPECT_EQ(checks, 1); // the name piece in the address window was the first check point
}

TEST(SearchResults, cancelBeforeTheClosingStepSkipsThePlacePage)
{
    // Ten filler pieces and a place button, fewer pieces than the first scanned one, so only the
    // closing step that reads the place page can find a number.
    const QString page = MapPageBuilder(10).piece(PlacePhoneButton(u"03-9999-9999"_s)).page();
    SearchPageContext context = Context();
    context.isCancelled = [] { return true; };
    EXPECT_TRUE(AnalyseSearchResults(page, context).foundPhone.isEmpty());
    // With a cancel that is always true the place page is skipped; with false the same page yields
    // the button's number, so the cancel alone makes the difference.
    context.isCancelled = [] { return false; };
    EXPECT_EQ(AnalyseSearchResults(page, context).foundPhone, u"03-9999-9999"_s);
}

// The end of a page from its first scanned piece on, given as that piece, reads as the whole page
// does (the fuzz target relies on it), also when it is cancelled at any check point: the pieces
// before the end count as the filler they are, check points included.
TEST(SearchResults, pageEndGivenAsItsFirstPieceReadsAsTheWholePage)
{
    std::vector<SearchCase> cases = SearchCases();
    // A phone piece with a blank before it is no name piece: the name window reaches back from the
    // address to the pieces before the first scanned one, passing a check point at each.
    cases.push_back(
        {"a name window that reaches back before the first scanned piece",
         MapPageBuilder().piece(u" "_s + PhonePiece(u"03-1234-5678"_s)).piece(AddressPiece(kAddress)).page(),
         kCompany,
         {},
         {}});
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every piece of the fixture is non-empty: the end starts after the 4000th comma.
        qsizetype cut = -1;
        // Finds the kFirstScannedPiece-th comma: each found comma counts one and the search goes
        // on just past the last. For "a,b,c" with a count of 2 the loop stops with cut at 3 and
        // the end is "c", piece 2. When the page runs out of commas, indexOf gives -1 and the loop
        // ends with cut at -1.
        for (qsizetype commas = 0; commas < kFirstScannedPiece && (cut = c.page.indexOf(u',', cut + 1)) >= 0;)
            ++commas;
        if (cut < 0)
            continue; // a page of fewer pieces
        // The view starts just after that comma, at the first scanned piece.
        const QStringView end = QStringView(c.page).sliced(cut + 1);
        // 0 sets no callback; 1 to 12 cancel at that check point in both readings, so the two must
        // pass the same check points in the same order.
        for (int cancelAt = 0; cancelAt <= 12; ++cancelAt) {
            SCOPED_TRACE(cancelAt);
            const auto analyse = [&](QStringView page, qsizetype firstPiece) {
                int checks = 0;
                SearchPageContext context = Context(c.company);
                if (cancelAt > 0)
                    context.isCancelled = [&checks, cancelAt] { return ++checks >= cancelAt; };
                return AnalyseSearchResults(page, firstPiece, context);
            };
            // The whole page numbered from 0 against its end numbered from kFirstScannedPiece;
            // only the number, via and the cancel flag are compared.
            const PageFindings whole = analyse(c.page, 0);
            const PageFindings fromEnd = analyse(end, kFirstScannedPiece);
            EXPECT_EQ(fromEnd.foundPhone, whole.foundPhone);
            EXPECT_EQ(fromEnd.foundVia, whole.foundVia);
            EXPECT_EQ(fromEnd.cancelled, whole.cancelled);
        }
    }
}

// The piece log of debug mode: one piece per line, CR LF, code page 932, replacing an older log.
TEST(PieceLog, writesThePiecesInCodePage932AndReplacesAnOldLog)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A name with characters outside ASCII, so the log's encoding shows in its bytes.
    const QString page = MapPageBuilder().entry(u"03-1234-5678"_s, u"山田商店・髙橋"_s, kAddress).page();
    QFile stale(dir.filePath(u"log5.txt"_s));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // An older log longer than the new one: the comparison below fails unless the old bytes are
    // gone, not just overwritten at the start.
    stale.write(QByteArray(100000, 'x'));
    stale.close();

    // An empty string means the log was written.
    EXPECT_TRUE(WritePieceLog(dir.filePath(u"log5.txt"_s), page).isEmpty());

    QStringList pieces;
    SplitText(page, u","_s, pieces);
    QByteArray expected;
    for (const QString& piece : pieces)
        expected += EncodeCp932(piece) + "\r\n";
    QFile log(dir.filePath(u"log5.txt"_s));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), expected);
}

TEST(PieceLog, unwritableLogIsReportedWithItsPath)
{
    QTemporaryDir dir;
    // A regular file, so a path below it cannot be created.
    QFile blocker(dir.filePath(u"file"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Two ways to fail: a folder that does not exist and a path under a regular file.
    for (const QString& path : QStringList{dir.filePath(u"missing/log0.txt"_s), blocker.fileName() + u"/log0.txt"_s}) {
        SCOPED_TRACE(path.toStdString());
        const QString error = WritePieceLog(path, u"a,b"_s);
        // The message must start with the path itself, and is printed when it does not.
        EXPECT_TRUE(error.startsWith(path)) << error.toStdString();
    }
}

} // namespace
} // namespace ordela
