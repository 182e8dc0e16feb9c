// SPDX-License-Identifier: MIT
// A list run through the real window with the real engine, as a person runs it: load, bind, start,
// and the completion question; against the stand-in map site and the real directory service.
#include "BrowserTestMain.h"
#include "app/FrmMain.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "support/FullListSites.h"
#include "support/WindowControls.h"
#include "support/ProcessAndFiles.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace ordela;
using ordela::test::ui;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

QString g_storageFolder;

} // namespace

class WindowEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Also when the sites refuse, drop and hang now and then: the window holds, says why, and the
    // file is the same.
    void listThroughTheWindow_givesTheHandWrittenFile_data()
    {
        QTest::addColumn<bool>("interrupted");
        QTest::newRow("the sites answer") << false;
        QTest::newRow("the sites refuse, drop and hang") << true;
    }
    void listThroughTheWindow_givesTheHandWrittenFile()
    {
        QFETCH(bool, interrupted);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        FullListSites sites;
        QVERIFY2(sites.start(folder.path(), QStringLiteral(ORDELA_DIRECTORY_BINARY), {.serviceFront = interrupted}),
                 qPrintable(sites.errorString()));
        MainWindowSetup setup;
        setup.deploy = sites.deploy();
        setup.deploy.loadTimeoutMs = 1000;
        setup.deploy.retryWaitMs = 100;
        // The second and third map search and service request fail, each in its own way.
        int searches = 0;
        int services = 0;
        if (interrupted) {
            sites.map().server().setFaults([&searches](const HttpRequest& request) {
                HttpFault fault;
                if (request.path() == "/maps") {
                    const int n = searches++;
                    fault.kind = n == 1 ? HttpFault::Kind::Status
                        : n == 2        ? HttpFault::Kind::Close
                                        : HttpFault::Kind::None;
                    fault.status = 429;
                }
                return fault;
            });
            sites.serviceFront()->setFaults([&services](const HttpRequest&) {
                HttpFault fault;
                const int n = services++;
                fault.kind = n == 1 ? HttpFault::Kind::Status
                    : n == 2        ? HttpFault::Kind::NeverAnswer
                                    : HttpFault::Kind::None;
                fault.status = 503;
                return fault;
            });
        }

        SharedBrowserProfile profile(g_storageFolder);
        WebEngineBrowser browser(profile.profile());
        ScriptedDialogs dialogs;
        setup.browser = &browser;
        setup.dialogs = &dialogs;
        setup.settingsFolder = folder.path();
        setup.programFolder = folder.path();
        setup.mapTopUrl = sites.deploy().mapBaseUrl;
        TFrmMain window(setup);
        QSignalSpy started(&window, &TFrmMain::deferredStartDone);
        window.show();
        QVERIFY(started.wait(30000)); // the top page is asked for before a person can press a button

        const QString output = folder.filePath(u"result.csv"_s);
        dialogs.openFileNames.enqueue(QStringLiteral(ORDELA_TEST_DATA_DIR "/run/full-list.csv"));
        window.btnPathClick();
        window.setBindings(ColumnBindings{0, 1, 2});
        dialogs.saveFileNames.enqueue(output);
        QString labelAtTheEnd;
        int barAtTheEnd = -1;
        dialogs.onMessage = [&](const ScriptedDialogs::Message& message) {
            if (message.buttons != MessageButtons::Ok) {
                labelAtTheEnd = ui(window).lblStatus->text();
                barAtTheEnd = ui(window).prgBar->value();
            }
        };
        dialogs.answers.enqueue(MessageAnswer::No);
        QStringList holdTexts;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (ui(window).lblStatus->text().contains(u"再試行します"_s)
                && !holdTexts.contains(ui(window).lblStatus->text()))
                holdTexts << ui(window).lblStatus->text();
        });
        watch.start(5);
        QTest::mouseClick(ui(window).btnAction, Qt::LeftButton);
        QVERIFY(ui(window).btnCancel->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.run()->isActive(), 120000);
        watch.stop();
        if (interrupted) {
            QVERIFY2(holdTexts.contains(
                         u"地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。1秒後に再試行します。"_s),
                     qPrintable(holdTexts.join(u'\n')));
            QVERIFY2(holdTexts.contains(
                         u"ディレクトリサービスでサーバーエラーが発生しました（HTTP 503）。1秒後に再試行します。"_s),
                     qPrintable(holdTexts.join(u'\n')));
            QVERIFY(searches > 3 && services > 3);
        } else {
            QVERIFY(holdTexts.isEmpty());
        }

        // The run's own text, then the time taken so far and none left.
        QVERIFY2(labelAtTheEnd.startsWith(u"電話番号リストより 10件/10件 処理中...\u3000経過 "_s),
                 qPrintable(labelAtTheEnd));
        QVERIFY2(labelAtTheEnd.endsWith(u" 残り 00:00:00"_s), qPrintable(labelAtTheEnd));
        // After the question, what the run did: every row is counted under one of the outcomes.
        const QString summary = ui(window).lblStatus->text();
        QVERIFY2(summary.startsWith(u"完了（"_s), qPrintable(summary));
        static const QRegularExpression count(u"(\\d+)[・）]"_s);
        int rows = 0;
        for (const QRegularExpressionMatch& match : count.globalMatch(summary))
            rows += match.captured(1).toInt();
        QCOMPARE(rows, 10);
        QCOMPARE(barAtTheEnd, 10);
        QVERIFY(ui(window).btnAction->isEnabled());
        QCOMPARE(ReadFileBytes(output), sites.expected());
        QCOMPARE(dialogs.messages.size(), 1);
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<WindowEndToEndTest, QApplication>(argc, argv, g_storageFolder);
}

#include "window_e2e_test.moc"
