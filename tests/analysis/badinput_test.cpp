// SPDX-License-Identifier: MIT
// Hostile and oversized pages: no crash, and no number unless the rules find one. Each of these would
// take hours if a search restarted at every candidate position (the test's timeout catches that).
#include "analysis/PageAnalysis.h"
#include "analysis/ServiceAnswer.h"

#include "MapPageFixture.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
using fixture::MapPageBuilder;
namespace {

// The company and address here are what the page rules compare entries against; the map base URL
// points at a test host.
SearchPageContext Context()
{
    SearchPageContext context;
    context.currentCompany = u"山田商店"_s;
    context.currentAddress = u"東京都港区芝公園4-2-8"_s;
    context.mapBaseUrl = QUrl(u"https://m.test"_s);
    return context;
}

TEST(BadInput, hostilePagesGiveNoNumber)
{
    // The rows are a page of only commas, repeated phone pieces with no address next to place
    // labels that never close their quote, one phone piece followed by a megabyte of digits, and
    // an entry for another company and prefecture with NULs around every comma.
    const struct
    {
        const char* name;
        QString page;
    } cases[] = {
        {"a million commas", QString(1000000, u',')},
        {"50 MB of phone pieces without addresses and unfinished place labels",
         u"[[\\\"03-1234-5678\\\",aria-label=\"電話番号:x,"_s.repeated(600000)},
        {"a single 1 MB piece of digits behind the phone marker",
         MapPageBuilder().piece(u"[[\\\"0"_s + QString(1 << 20, u'1')).page()},
        {"NUL characters everywhere",
         MapPageBuilder()
             .entry(u"03-1234-5678"_s, u"別会社"_s, u"大阪府"_s)
             .page()
             .replace(QChar(u','), QString::fromUtf16(u"\0,\0", 3))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty foundVia means no rule reported a match, not just that no phone was taken.
        const PageFindings found = AnalyseSearchResults(c.page, Context());
        EXPECT_TRUE(found.foundPhone.isEmpty());
        EXPECT_TRUE(found.foundVia.isEmpty());
    }
}

TEST(BadInput, megabytePiecesAreStillAnalysed)
{
    // Both pieces start with the context's company and address and then run past a million
    // characters, so the match is expected to hold on the start of a huge piece.
    const QString longName = u"山田商店"_s + QString(1 << 20, u'x');
    const QString longAddress = u"東京都港区芝公園4-2-8 "_s + QString(1 << 20, u'町');
    // The phone piece opens with a NUL and its number runs on into 2^20 nines, yet only the
    // twelve-character number is expected back.
    const QString page = MapPageBuilder()
                             .piece(u"\0[[\\\"03-1234-5678"_s + QString(1 << 20, u'9'))
                             .piece(fixture::NamePiece(longName))
                             .piece(fixture::AddressPiece(longAddress))
                             .page();
    const PageFindings found = AnalyseSearchResults(page, Context());
    EXPECT_EQ(found.foundPhone, u"03-1234-5678"_s); // a NUL before the marker is trimmed like a blank
    EXPECT_EQ(found.foundVia, u"98"_s);
}

TEST(BadInput, megabyteServiceAnswers)
{
    // The same state is reused across all three answers.
    ServiceRequestState state;
    EXPECT_TRUE(AnalyseServiceAnswer(QString(1 << 20, u'<'), state, {}).foundVia.isEmpty());
    EXPECT_TRUE(AnalyseServiceAnswer(QString(u"<a"_s.repeated(1 << 19) + u",x"_s), state, {}).foundVia.isEmpty());
    // The source URL is expected to be exactly as long as the run of 'u' after the comma.
    const PageFindings found = AnalyseServiceAnswer(QString(u"0312345678,"_s + QString(1 << 20, u'u')), state, {});
    EXPECT_EQ(found.foundPhone, u"0312345678"_s);
    EXPECT_EQ(found.sourceUrl.size(), 1 << 20);
}

} // namespace
} // namespace ordela
