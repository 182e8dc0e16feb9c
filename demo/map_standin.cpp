// SPDX-License-Identifier: MIT
// ordela-map-standin: a stand-in of the map site on 127.0.0.1 for the offline demonstration. It knows
// the companies of demo/companies.csv, prints its address on the first line of standard output and
// serves until it is stopped.
//
//   ordela-map-standin [--heavy]
// --heavy: every page as heavy as the map site's (HeavyMapSite: a large script, a WebGL map, pictures,
// fonts, a video), each company in the result list, for benchmarks such as bench/proxy_shards.sh.
#include "support/HeavyMapSite.h"
#include "support/MapStandIn.h"

#include <QCoreApplication>

#include <cstdio>

using namespace ordela::test;

namespace {

struct Company
{
    const char16_t* prefix; // the company name as the search carries it
    MapStandIn::Page page;
    const char16_t* phone;
    const char16_t* name;
    const char16_t* address;
};

const Company kCompanies[] = {
    {u"さくら精機", MapStandIn::Page::SearchResults, u"03-3251-1001", u"株式会社さくら精機",
     u"東京都千代田区神田小川町1-2-3"},
    {u"みどり食品", MapStandIn::Page::SearchResults, u"06-6341-1002", u"みどり食品有限会社",
     u"大阪府大阪市北区梅田2-4-6"},
    {u"あおば設計", MapStandIn::Page::PlacePage, u"022-261-1003", u"合同会社あおば設計",
     u"宮城県仙台市青葉区一番町3-7-1"},
    {u"ひかり運輸", MapStandIn::Page::SearchResults, u"052-581-1004", u"株式会社ひかり運輸",
     u"愛知県名古屋市中村区名駅4-1-8"},
    {u"やまびこ工業", MapStandIn::Page::SearchResults, u"011-231-1006", u"やまびこ工業株式会社",
     u"北海道札幌市中央区北3条西4-1"},
    {u"こだま印刷", MapStandIn::Page::PlacePage, u"075-211-1007", u"株式会社こだま印刷",
     u"京都府京都市中京区烏丸通御池下ル"},
    {u"しずく酒造", MapStandIn::Page::SearchResults, u"025-222-1008", u"有限会社しずく酒造",
     u"新潟県新潟市中央区古町通6-1"},
    {u"ほたる薬品", MapStandIn::Page::SearchResults, u"082-241-1011", u"ほたる薬品株式会社",
     u"広島県広島市中区紙屋町1-1-1"},
    {u"いろは建設", MapStandIn::Page::SearchResults, u"054-221-1012", u"株式会社いろは建設",
     u"静岡県静岡市葵区追手町9-6"},
    {u"わかば保育", MapStandIn::Page::PlacePage, u"043-221-1014", u"株式会社わかば保育",
     u"千葉県千葉市中央区富士見2-3-1"},
    {u"みなと水産", MapStandIn::Page::SearchResults, u"078-331-1015", u"株式会社みなと水産",
     u"兵庫県神戸市中央区海岸通1-1"},
    {u"ゆずは観光", MapStandIn::Page::SearchResults, u"098-861-1017", u"株式会社ゆずは観光",
     u"沖縄県那覇市久茂地1-1-1"},
    {u"あかね製菓", MapStandIn::Page::SearchResults, u"096-351-1019", u"株式会社あかね製菓",
     u"熊本県熊本市中央区手取本町1-1"},
    {u"ともしび照明", MapStandIn::Page::SearchResults, u"026-232-1020", u"株式会社ともしび照明",
     u"長野県長野市南長野幅下692-2"},
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool heavy = QCoreApplication::arguments().contains(QStringLiteral("--heavy"));
    MapStandIn map;
    HeavyMapSite heavyMap;
    if (!(heavy ? heavyMap.isListening() : map.isListening())) {
        std::fputs("ordela-map-standin: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    for (const Company& c : kCompanies) {
        if (heavy)
            heavyMap.add(QString::fromUtf16(c.prefix), QString::fromUtf16(c.phone), QString::fromUtf16(c.name),
                         QString::fromUtf16(c.address));
        else
            map.add(QString::fromUtf16(c.prefix), c.page, QString::fromUtf16(c.phone), QString::fromUtf16(c.name),
                    QString::fromUtf16(c.address));
    }
    std::printf("%s\n", qPrintable((heavy ? heavyMap.baseUrl() : map.baseUrl()).toString()));
    std::fflush(stdout);
    return app.exec();
}
