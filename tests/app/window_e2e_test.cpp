// SPDX-License-Identifier: MIT
// A list run through the real window with the real engine, as a person runs it: load, bind, start,
// and the completion question; against the stand-in map site and the real directory service.
#include "BrowserTestMain.h"
#include "app/FrmMain.h"
#include "run/webengine/SharedBrowserProfile.h"
#include "run/webengine/WebEngineBrowser.h"
#include "support/FullListSites.h"
#include "support/ProcessAndFiles.h"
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

} // namespace

class WindowEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listThroughTheWindow_givesTheHandWrittenFile()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        FullListSites sites;
        QVERIFY2(sites.start(folder.path(), QStringLiteral(ORDELA_DIRECTORY_BINARY)), qPrintable(sites.errorString()));
        MainWindowSetup setup;
        setup.deploy = sites.deploy();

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
        QCOMPARE(ReadFileBytes(output), sites.expected());
        QCOMPARE(dialogs.messages.size(), 1);
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<WindowEndToEndTest, QApplication>(argc, argv, g_storageFolder);
}

#include "window_e2e_test.moc"
