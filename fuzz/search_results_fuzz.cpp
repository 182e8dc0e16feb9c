// SPDX-License-Identifier: MIT
// The search-result analysis on arbitrary pages. The input's first line is the company name, the
// second the address, the rest the page body, put behind 4000 filler pieces so that it is scanned.
// The first byte also decides after how many check points the run is cancelled (0: never).
#include "analysis/PageAnalysis.h"
#include "analysis/PagePieces.h"
#include "text/Unicommon.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int cancelAfter = data[0] % 8;
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype firstBreak = input.indexOf(u'\n');
    const qsizetype secondBreak = firstBreak < 0 ? -1 : input.indexOf(u'\n', firstBreak + 1);
    if (secondBreak < 0)
        return 0;
    static const QString fillers = QStringLiteral("x,").repeated(4000);

    ordela::SearchPageContext context;
    context.currentCompany = input.first(firstBreak);
    context.currentAddress = input.sliced(firstBreak + 1, secondBreak - firstBreak - 1);
    context.mapBaseUrl = QUrl(QStringLiteral("https://maps.example.test"));
    int checks = 0;
    if (cancelAfter > 0)
        context.isCancelled = [&checks, cancelAfter] { return ++checks >= cancelAfter; };
    const QString page = u'"' + fillers + input.sliced(secondBreak + 1) + u'"';

    const ordela::PageFindings found = ordela::AnalyseSearchResults(page, context);
    if (found.cancelled && found.foundVia == u"97")
        std::abort(); // a cancelled analysis never goes on to the place page
    if (found.foundVia == u"98") {
        static const QRegularExpression phone(QStringLiteral("^[0-9]{2,4}-[0-9]{2,4}-[0-9]{3,4}$"));
        if (!phone.match(found.foundPhone).hasMatch())
            std::abort();
    }

    // The analysis walks views of the pieces; they must be the pieces SplitText makes.
    QStringList expected;
    ordela::SplitText(page, QStringLiteral(","), expected);
    ordela::PieceSplitter splitter(page);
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
