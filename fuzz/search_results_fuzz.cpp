// SPDX-License-Identifier: MIT
// The search-result analysis on arbitrary pages. The input's first line is the company name, the
// second the address, the rest the end of the page body from the first scanned piece on: the
// analysis is given it as that piece directly, so that no run walks the thousands of filler pieces
// before it. The first byte's low three bits decide after how many check points the run is
// cancelled (0: never); with its high bit set, the page end is also read behind filler pieces,
// numbered from that many pieces earlier, and must give the same findings (the analysis takes
// pieces before the first it is given to be filler; tests/analysis checks the whole page).
#include "analysis/OutsideServices.h"
#include "analysis/PageAnalysis.h"
#include "analysis/PagePieces.h"
#include "text/Unicommon.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

ordela::PageFindings Analyse(QStringView pageEnd, qsizetype firstPiece, ordela::SearchPageContext context,
                             int cancelAfter)
{
    int checks = 0;
    if (cancelAfter > 0)
        context.isCancelled = [&checks, cancelAfter] { return ++checks >= cancelAfter; };
    return ordela::AnalyseSearchResults(pageEnd, firstPiece, context);
}

bool operator==(const ordela::PageFindings& a, const ordela::PageFindings& b)
{
    return a.foundPhone == b.foundPhone && a.sourceUrl == b.sourceUrl && a.foundVia == b.foundVia
        && a.cancelled == b.cancelled;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int cancelAfter = data[0] % 8;
    const bool alsoBehindFillers = (data[0] & 0x80) != 0;
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype firstBreak = input.indexOf(u'\n');
    const qsizetype secondBreak = firstBreak < 0 ? -1 : input.indexOf(u'\n', firstBreak + 1);
    if (secondBreak < 0)
        return 0;

    ordela::SearchPageContext context;
    context.currentCompany = input.first(firstBreak);
    context.currentAddress = input.sliced(firstBreak + 1, secondBreak - firstBreak - 1);
    context.mapBaseUrl = QUrl(QStringLiteral("https://maps.example.test"));
    // The capture's closing quote ends the page.
    const QString pageEnd = input.sliced(secondBreak + 1) + u'"';

    const ordela::PageFindings found = Analyse(pageEnd, ordela::kFirstScannedPiece, context, cancelAfter);
    if (found.cancelled && found.foundVia == u"97")
        std::abort(); // a cancelled analysis never goes on to the place page
    if (found.foundVia == u"98") {
        static const QRegularExpression phone(QStringLiteral("^[0-9]{2,4}-[0-9]{2,4}-[0-9]{3,4}$"));
        if (!phone.match(found.foundPhone).hasMatch())
            std::abort();
    }
    if (alsoBehindFillers) {
        // More filler pieces than any window of the analysis looks back.
        constexpr qsizetype kFillers = 64;
        static const QString fillers = QStringLiteral("x,").repeated(kFillers);
        const QString behindFillers = fillers + pageEnd;
        if (!(Analyse(behindFillers, ordela::kFirstScannedPiece - kFillers, context, cancelAfter) == found))
            std::abort();
    }

    // The analysis walks views of the pieces; they must be the pieces SplitText makes.
    QStringList expected;
    ordela::SplitText(pageEnd, QStringLiteral(","), expected);
    ordela::PieceSplitter splitter(pageEnd);
    QStringView piece;
    qsizetype index = 0;
    while (splitter.next(piece)) {
        if (index >= expected.size() || expected.at(index) != piece)
            std::abort();
        ++index;
    }
    if (index != expected.size())
        std::abort();
    return 0;
}
