// SPDX-License-Identifier: MIT
#include "support/FullListSites.h"

#include "support/ProcessAndFiles.h"

#include <QFile>

namespace ordela::test {

namespace {

// Reads a file from the run test data folder; a file that is missing or cannot be opened gives an
// empty array, not an error.
QByteArray ReadTestData(const QString& name)
{
    QFile file(QStringLiteral(ORDELA_TEST_DATA_DIR "/run/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QByteArray FullList()
{
    return ReadTestData(QStringLiteral("full-list.csv"));
}

bool FullListSites::start(const QString& folder, const QString& directoryBinary, const Options& options)
{
    using Page = MapStandIn::Page;
    m_map = std::make_unique<MapStandIn>();
    if (!m_map->isListening()) {
        m_error = QStringLiteral("the stand-in map site cannot listen");
        return false;
    }
    m_map->add(QStringLiteral("山田商店"), Page::SearchResults, QStringLiteral("03-1111-1111"),
               QStringLiteral("山田商店"), QStringLiteral("東京都港区芝公園4-2-8"));
    m_map->add(QStringLiteral("川田工業"), Page::PlacePage, QStringLiteral("06-2222-2222"), {}, {});
    m_map->add(QStringLiteral("ポップアップ商店"), Page::SearchResultsWithPopup, QStringLiteral("03-4444-4444"),
               QStringLiteral("ポップアップ商店"), QStringLiteral("東京都新宿区西新宿2-8-1"));
    m_map->add(QStringLiteral("再読込商店"), Page::NavigatesAgain, QStringLiteral("03-5555-5555"),
               QStringLiteral("再読込商店"), QStringLiteral("東京都渋谷区道玄坂1-2-3"));
    // With nullCaptureOnce this company's first page leaves nothing to capture; otherwise it gets
    // an ordinary result list like the first entry.
    m_map->add(QStringLiteral("空白商店"), options.nullCaptureOnce ? Page::NullCaptureOnce : Page::SearchResults,
               QStringLiteral("03-6666-6666"), QStringLiteral("空白商店"), QStringLiteral("東京都品川区大井1-1-1"));

    m_deploy = RunSettings();
    // Two-character user and password and a six-character salt, drawn afresh on each start, so no
    // test can lean on fixed credentials.
    m_deploy.serviceUser = RandomCredential(2);
    m_deploy.servicePassword = RandomCredential(2);
    m_deploy.serviceSalt = RandomCredential(6);
    m_deploy.mapBaseUrl = m_map->baseUrl();
    m_deploy.settleMs = 300;
    m_deploy.pauseMs = 50;
    m_deploy.skipPauseMs = 20;

    // The directory's CSV holds a header row and the one company the map does not know; the decoy
    // option appends a second company.
    QByteArray directory
        = "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
          "\"森木材株式会社\",\"愛知県名古屋市中区栄3-1-1\",\"052-333-3333\",\"https://example.jp/mori?a=1&b=2\"\r\n";
    if (options.directoryDecoy)
        directory
            += "\"存在しない商事\",\"北海道札幌市中央区北1条西2-1\",\"011-999-9999\",\"https://example.jp/decoy\"\r\n";
    m_service = std::make_unique<DirectoryProcess>();
    if (!m_service->start(directoryBinary, folder, m_deploy, directory)) {
        m_error = m_service->errorString();
        return false;
    }
    // The service's address is known only once it runs on its free port, so it enters the
    // deployment after start(); with serviceFront it is replaced by the front's address, which
    // forwards every path to that port.
    m_deploy.serviceBaseUrl = m_service->baseUrl();
    if (options.serviceFront) {
        m_front = std::make_unique<LocalHttpServer>();
        m_front->route(QStringLiteral("/*"), LocalHttpServer::Forwarder(quint16(m_deploy.serviceBaseUrl.port())));
        m_deploy.serviceBaseUrl = m_front->url(QString());
    }
    return true;
}

bool FullListSites::writeRunFiles(const QString& folder) const
{
    if (!WriteDeployIni(folder + QStringLiteral("/deploy.ini"), m_deploy))
        return false;
    WriteFileBytes(folder + QStringLiteral("/list.csv"), FullList());
    return true;
}

QByteArray FullListSites::expected(const QString& name) const
{
    return ReadTestData(name).replace("@MAP@", (m_deploy.mapBaseUrl.toString() + u"/maps/").toLatin1());
}

} // namespace ordela::test
