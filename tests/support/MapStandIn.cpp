// SPDX-License-Identifier: MIT
#include "support/MapStandIn.h"

#include "analysis/MapPageFixture.h"

#include <QUrlQuery>

namespace ordela::test {

// Builds a one-entry page with the fixture's MapPageBuilder and puts its pieces, joined by commas,
// into the string of a script variable; `extra` goes into the body ahead of that script, so a
// script passed there (such as the pop-up opener) runs first.
QString SearchResultsHtml(const QString& phone, const QString& name, const QString& address, const QString& extra)
{
    const fixture::MapPageBuilder builder = fixture::MapPageBuilder().entry(phone, name, address);
    return u"<html><head><meta charset=\"utf-8\"></head><body>" + extra + u"<script>var d=\""
        + builder.pieces().join(u',') + u"\";</script></body></html>";
}

MapStandIn::MapStandIn()
    : m_server(std::make_unique<LocalHttpServer>())
{
    // Both routes are exact, without '*', so "/maps" answers only that path, whatever its query,
    // and "/maps/again" needs its own route.
    m_server->route(QStringLiteral("/maps"), [this](const HttpRequest& request) { return answer(request); });
    m_server->route(QStringLiteral("/maps/again"), [this](const HttpRequest& request) {
        // A missing or non-numeric "e" reads as 0, so such a request gets the first entry when
        // there is one.
        const int index = QUrlQuery(QString::fromUtf8(request.query())).queryItemValue(QStringLiteral("e")).toInt();
        if (index < 0 || index >= m_entries.size())
            return HttpResponse::html(QString(), 404);
        const Entry& e = m_entries.at(index);
        // Always the result list, whatever page the entry was given, and not counted in
        // m_searches: a NavigatesAgain entry counts one search, not two.
        return HttpResponse::html(SearchResultsHtml(e.phone, e.name, e.address));
    });
    m_server->route(QStringLiteral("/popup"),
                    [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>popup</p>")); });
}

MapStandIn::~MapStandIn() = default;

bool MapStandIn::isListening() const
{
    return m_server->isListening();
}

QUrl MapStandIn::baseUrl() const
{
    return m_server->url(QString()).adjusted(QUrl::RemovePath);
}

void MapStandIn::add(const QString& companyPrefix, Page page, const QString& phone, const QString& name,
                     const QString& address)
{
    // Entries are kept in the order added; answer() takes the first whose prefix matches, so a
    // later entry with the same or a longer matching prefix is never reached.
    m_entries.append(Entry{companyPrefix, page, phone, name, address});
}

int MapStandIn::searches(const QString& companyPrefix) const
{
    // A prefix never searched reads as 0.
    return m_searches.value(companyPrefix);
}

int MapStandIn::popupRequests() const
{
    // Counted from the server's request log, so clearing the server's requests also resets this
    // count.
    return int(m_server->requests(QStringLiteral("/popup")).size());
}

HttpResponse MapStandIn::answer(const HttpRequest& request)
{
    // The query is decoded in full, so percent-escaped UTF-8 in the target compares as text
    // against the entries' prefixes.
    const QString q
        = QUrlQuery(QString::fromUtf8(request.query())).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries.at(i);
        // An empty prefix matches every search.
        if (!q.startsWith(e.prefix))
            continue;
        // The value before the increment: the first search for a prefix sees 0, the second 1;
        // entries sharing a prefix share the count.
        const int seen = m_searches[e.prefix]++;
        switch (e.page) {
        case Page::SearchResults:
            return HttpResponse::html(SearchResultsHtml(e.phone, e.name, e.address));
        case Page::PlacePage:
            return HttpResponse::html(u"<html><body><button aria-label=\"電話番号: " + e.phone
                                      + u" \" data-item-id=\"phone:tel:0\">call</button></body></html>");
        case Page::SearchResultsWithPopup:
            return HttpResponse::html(SearchResultsHtml(e.phone, e.name, e.address,
                                                        QStringLiteral("<script>window.open('/popup');</script>")));
        case Page::NavigatesAgain:
            // The index in the URL is this entry's position in m_entries, e.g. e=2 for the third
            // entry added; the page replaces itself 50 ms after load.
            return HttpResponse::html(u"<html><body><p>読込中</p><script>window.onload = () => setTimeout(() => "
                                      u"location.replace('/maps/again?e="
                                      + QString::number(i) + u"'), 50);</script></body></html>");
        case Page::NullCaptureOnce:
            // Only the very first search for this prefix gets the page that removes its own
            // document element; every later one gets the result list.
            if (seen == 0)
                return HttpResponse::html(QStringLiteral(
                    "<html><body><script>document.removeChild(document.documentElement);</script></body></html>"));
            return HttpResponse::html(SearchResultsHtml(e.phone, e.name, e.address));
        }
    }
    // Unmatched searches are counted under their first space-separated word, e.g. "Acme Tokyo"
    // under "Acme"; a query without a space counts under the whole of it.
    m_searches[q.section(u' ', 0, 0)]++;
    return HttpResponse::html(
        QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body><p>結果なし</p></body></html>"));
}

} // namespace ordela::test
