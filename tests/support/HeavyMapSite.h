// SPDX-License-Identifier: MIT
// A stand-in of the map site on 127.0.0.1 that weighs what the real one weighs: every search page
// loads a large script that builds thousands of nodes and keeps a timer changing them, draws a map
// on a canvas with WebGL at every animation frame, shows 20 map pictures, writes in two web fonts,
// plays a video, prefetches the next page and sends a beacon. The search's result list is in the
// page's script data, as MapStandIn ships it, so the run finds the same numbers on both.
//
// It counts what it sends by kind of request, so that a test or a benchmark sees what a browser
// asked for and how many bytes that cost.
#pragma once

#include "support/LocalHttpServer.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>

namespace ordela::test {

class HeavyMapSite final
{
public:
    enum class Kind {
        Document, // the search page itself
        Script,   // the application script
        Stylesheet,
        Data,  // the page's fetch() of its data
        Image, // map pictures (different for every search, as map tiles are)
        Font,
        Media,    // the video
        Prefetch, // <link rel=prefetch>
        Beacon,   // navigator.sendBeacon()
        Favicon,
        Other, // anything else (answered 404)
    };
    static constexpr int kKinds = int(Kind::Other) + 1;
    static const char* KindName(Kind kind);

    HeavyMapSite();
    ~HeavyMapSite();

    bool isListening() const;
    /// http://127.0.0.1:PORT: the map base address for deploy.ini.
    QUrl baseUrl() const;
    /// The search page the run asks for `company` and `address` (q=<company> <address>).
    QUrl searchUrl(const QString& company, const QString& address) const;
    LocalHttpServer& server() { return *m_server; }

    /// Searches whose text starts with `companyPrefix` get a result list with this entry; others a
    /// page without results (as heavy).
    void add(const QString& companyPrefix, const QString& phone, const QString& name, const QString& address);

    /// Called as each search arrives, before its page is counted: where a benchmark's row begins.
    void setSearchArrived(std::function<void()> arrived) { m_searchArrived = std::move(arrived); }

    int requests(Kind kind) const { return m_requests.at(size_t(kind)); }
    qint64 bytes(Kind kind) const { return m_bytes.at(size_t(kind)); } // bodies sent
    /// Pages whose map was drawn with WebGL (the engine had it on and working), by their data request.
    int webglPages() const { return m_webglPages; }
    void clearCounts();

private:
    struct Entry
    {
        QString prefix;
        QString phone;
        QString name;
        QString address;
    };
    HttpResponse count(Kind kind, HttpResponse response);
    HttpResponse searchPage(const HttpRequest& request);

    std::unique_ptr<LocalHttpServer> m_server;
    QList<Entry> m_entries;
    std::array<int, kKinds> m_requests{};
    std::array<qint64, kKinds> m_bytes{};
    int m_webglPages = 0;
    std::function<void()> m_searchArrived;
};

} // namespace ordela::test
