// SPDX-License-Identifier: MIT
// A stand-in of the map site on 127.0.0.1 for tests and the offline demonstration: it answers the
// run's searches (/maps?hl=ja&q=<company> <address head>) with the kind of page each company is
// given, and every other search with a page without results.
#pragma once

#include "support/LocalHttpServer.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

namespace ordela::test {

/// A search-result page as the site ships it: the result list inside a script's data, the entry
/// after 4000 other pieces.
QString SearchResultsHtml(const QString& phone, const QString& name, const QString& address, const QString& extra = {});

class MapStandIn final
{
public:
    enum class Page {
        SearchResults,          // the entry in the result list
        PlacePage,              // a single place's page with its telephone button
        SearchResultsWithPopup, // the result list, and a script that tries to open a window
        NavigatesAgain,         // a page that moves on by itself to the result list once loaded
        NullCaptureOnce,        // the first load leaves no document to capture, later loads the list
    };

    MapStandIn();
    ~MapStandIn();

    bool isListening() const;
    /// http://127.0.0.1:PORT: the map base address for deploy.ini.
    QUrl baseUrl() const;
    LocalHttpServer& server() { return *m_server; }

    /// Searches whose text starts with `companyPrefix` (the normalised company name) get `page`.
    void add(const QString& companyPrefix, Page page, const QString& phone, const QString& name,
             const QString& address);

    /// How many searches started with `companyPrefix` so far.
    int searches(const QString& companyPrefix) const;
    /// Requests for the pop-up the pop-up page asks for.
    int popupRequests() const;

private:
    struct Entry
    {
        QString prefix;
        Page page = Page::SearchResults;
        QString phone;
        QString name;
        QString address;
    };
    HttpResponse answer(const HttpRequest& request);

    std::unique_ptr<LocalHttpServer> m_server;
    QList<Entry> m_entries;
    QHash<QString, int> m_searches;
};

} // namespace ordela::test
