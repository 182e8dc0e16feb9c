// SPDX-License-Identifier: MIT
// A list run through the real window with the real engine, as a person runs it: load, bind, start,
// and the completion question; against the stand-in map site and the real directory service.
#include "BrowserTestMain.h"
#include "app/FrmMain.h"
#include "run/webengine/SharedBrowserProfile.h"
#include "run/webengine/WebEngineBrowser.h"
#include "support/DirectoryProcess.h"
#include "support/MapStandIn.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

QString g_storageFolder;

const char kDirectoryCsv[] = "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
                             "\"森木材株式会社\",\"愛知県名古屋市中区栄3-1-1\",\"052-333-3333\",\"https://example.jp/mori?a=1&b=2\"\r\n";

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class WindowEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listThroughTheWindow_givesTheHandWrittenFile()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        using Page = MapStandIn::Page;
        MapStandIn map;
        QVERIFY(map.isListening());
        map.add(u"山田商店"_s, Page::SearchResults, u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s);
        map.add(u"川田工業"_s, Page::PlacePage, u"06-2222-2222"_s, {}, {});
        map.add(u"ポップアップ商店"_s, Page::SearchResultsWithPopup, u"03-4444-4444"_s, u"ポップアップ商店"_s,
                u"東京都新宿区西新宿2-8-1"_s);
        map.add(u"再読込商店"_s, Page::NavigatesAgain, u"03-5555-5555"_s, u"再読込商店"_s, u"東京都渋谷区道玄坂1-2-3"_s);
        map.add(u"空白商店"_s, Page::NullCaptureOnce, u"03-6666-6666"_s, u"空白商店"_s, u"東京都品川区大井1-1-1"_s);

        MainWindowSetup setup;
        setup.deploy.serviceUser = RandomCredential(2);
        setup.deploy.servicePassword = RandomCredential(2);
        setup.deploy.serviceSalt = RandomCredential(6);
        setup.deploy.mapBaseUrl = map.baseUrl();
        setup.deploy.settleMs = 300;
        setup.deploy.pauseMs = 50;
        setup.deploy.skipPauseMs = 20;
        DirectoryProcess service;
        QVERIFY2(service.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), folder.path(), setup.deploy, kDirectoryCsv),
                 qPrintable(service.errorString()));
        setup.deploy.serviceBaseUrl = service.baseUrl();

        SharedBrowserProfile profile(g_storageFolder);
        WebEngineBrowser browser(profile.profile());
        ScriptedDialogs dialogs;
        setup.browser = &browser;
        setup.dialogs = &dialogs;
        setup.settingsFolder = folder.path();
        setup.programFolder = folder.path();
        setup.mapTopUrl = map.baseUrl();
        TFrmMain window(setup);
        QSignalSpy started(&window, &TFrmMain::deferredStartDone);
        window.show();
        QVERIFY(started.wait(30000)); // the top page is asked for before a person can press a button

        const QString output = folder.filePath(u"result.csv"_s);
        dialogs.openFileNames.enqueue(QStringLiteral(ORDELA_TEST_DATA_DIR "/run/full-list.csv"));
        window.btnPathClick();
        window.KeyColumn = 0;
        window.CompanyColumn = 1;
        window.AddressColumn = 2;
        dialogs.saveFileNames.enqueue(output);
        QString labelAtTheEnd;
        int barAtTheEnd = -1;
        dialogs.onMessage = [&](const ScriptedDialogs::Message& message) {
            if (message.buttons != MessageButtons::Ok) {
                labelAtTheEnd = window.lblStatus->text();
                barAtTheEnd = window.prgBar->value();
            }
        };
        dialogs.answers.enqueue(MessageAnswer::No);
        QTest::mouseClick(window.btnAction, Qt::LeftButton);
        QVERIFY(window.btnCancel->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.run()->isActive(), 120000);

        QCOMPARE(labelAtTheEnd, u"電話番号リストより 10件/10件 処理中..."_s);
        QCOMPARE(barAtTheEnd, 10);
        QVERIFY(window.btnAction->isEnabled());
        QByteArray expected = ReadAll(QStringLiteral(ORDELA_TEST_DATA_DIR "/run/full-expected.csv"));
        expected.replace("@MAP@", (map.baseUrl().toString() + u"/maps/"_s).toLatin1());
        QCOMPARE(ReadAll(output), expected);
        QCOMPARE(dialogs.messages.size(), 1);
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<WindowEndToEndTest, QApplication>(argc, argv, g_storageFolder);
}

#include "window_e2e_test.moc"
