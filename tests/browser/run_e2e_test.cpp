// SPDX-License-Identifier: MIT
// Whole runs, end to end: the run drives the real engine offscreen against a stand-in of the map site
// on 127.0.0.1 and the real ordela-directory (its own process, a small imported directory), and the
// result files are compared byte for byte with files written by hand.
#include "BrowserTestMain.h"
#include "analysis/AccessCode.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEnginePage.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "support/FullListSites.h"
#include "support/ProcessAndFiles.h"
#include "support/ScriptedDialogs.h"
#include "support/TestTimeouts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEnginePage>

#include <csignal>
#include <memory>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

QString g_storageFolder;

} // namespace

class RunEndToEndTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    FullListSites m_sites;
    std::unique_ptr<SharedBrowserProfile> m_profile;
    std::unique_ptr<WebEngineBrowser> m_browser;
    int m_todayCalls = 0;
    bool m_staleCodeAtStart = false; // the run starts with yesterday's code

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_folder->filePath(name);
        WriteFileBytes(path, bytes);
        return path;
    }

    struct RunOutcome
    {
        RunEnd end = RunEnd::Failed;
        QByteArray bytes;
        QStringList messages;
    };

    // Runs `list` through a fresh ExtractionRun; `during` runs after every row written.
    RunOutcome runList(const QByteArray& list, ColumnBindings columns, bool header, int debugMode,
                       const std::function<void(ExtractionRun&, ScriptedDialogs&, int)>& during = {})
    {
        RunOutcome outcome;
        const QString listPath
            = writeFile(u"list.csv"_s, list.startsWith("\xEF\xBB\xBF") ? list : "\xEF\xBB\xBF" + list);
        const QString output = m_folder->filePath(u"result.csv"_s);
        ScriptedDialogs dialogs;
        struct View final : RunView
        {
            std::function<void(int)> onRow;
            void rowFinished(int row, RowOutcome) override
            {
                if (onRow)
                    onRow(row);
            }
        } view;
        RunSetup setup;
        setup.browser = m_browser.get();
        setup.dialogs = &dialogs;
        setup.view = &view;
        setup.deploy = m_sites.deploy();
        setup.programFolder = m_folder->path();
        m_todayCalls = 0;
        // With yesterday's code at the start the service answers "error" once, and the run takes
        // today's code from then on.
        setup.today = [this] {
            return m_staleCodeAtStart && m_todayCalls++ == 0 ? QDate::currentDate().addDays(-1) : QDate::currentDate();
        };
        ExtractionRun run(setup);
        if (during)
            view.onRow = [&](int row) { during(run, dialogs, row); };
        QSignalSpy finished(&run, &ExtractionRun::finished);

        RunRequest request;
        request.listPath = listPath;
        request.columns = columns;
        request.headerOption = header;
        request.debugMode = debugMode;
        dialogs.saveFileNames.enqueue(output);
        dialogs.answers.enqueue(MessageAnswer::No); // the completion question
        run.Start(request);
        if (!finished.wait(kProcessTestTimeoutMs * 3))
            qWarning("the run did not finish");
        if (!finished.isEmpty())
            outcome.end = qvariant_cast<RunEnd>(finished.first().at(0));
        outcome.bytes = ReadFileBytes(output);
        for (const auto& m : dialogs.messages)
            outcome.messages << m.text;
        return outcome;
    }

    QByteArray expected(const QString& name) const { return m_sites.expected(name); }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<RunEnd>();
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        // The directory also knows 存在しない商事: asked with yesterday's code it must not answer.
        QVERIFY2(m_sites.start(m_folder->path(), QStringLiteral(ORDELA_DIRECTORY_BINARY), {.directoryDecoy = true}),
                 qPrintable(m_sites.errorString()));
        m_profile = std::make_unique<SharedBrowserProfile>(g_storageFolder);
        m_browser = std::make_unique<WebEngineBrowser>(m_profile->profile());
    }

    void cleanupTestCase()
    {
        m_browser.reset();
        m_profile.reset();
    }

    // Search results, a place page, the service, nothing anywhere, skipped rows and a blank line, a
    // pop-up, a page that navigates again, a capture that comes back empty, the service's 401 and
    // its "error".
    void fullRun_givesTheHandWrittenFile()
    {
        m_staleCodeAtStart = true;
        const RunOutcome outcome = runList(FullList(), {0, 1, 2}, true, 0);
        m_staleCodeAtStart = false;
        QCOMPARE(outcome.end, RunEnd::Completed);
        QCOMPARE(outcome.bytes, expected(u"full-expected.csv"_s));
        QCOMPARE(outcome.messages.size(), 1);
        QCOMPARE(m_sites.map().popupRequests(), 0);
        QCOMPARE(m_sites.map().searches(u"空白商店"_s), 2);
        QCOMPARE(m_sites.map().searches(u"山田商店"_s), 1);
        // The credentialed first request was challenged before it was answered.
        QTRY_VERIFY_WITH_TIMEOUT(m_sites.service().output().contains(" 401 "), 5000);
        QVERIFY(!QFileInfo::exists(m_folder->filePath(u"log0.txt"_s)));
    }

    // Without the header option every line is a row; without a key column, four fields; debug mode
    // adds the fifth and leaves the piece logs of the map captures.
    void headerOff_noKey_debugMode()
    {
        const QByteArray list = "山田商店,東京都港区芝公園4-2-8\r\n"
                                "川田工業株式会社,大阪府大阪市北区梅田2-4-9\r\n"
                                "森木材株式会社,愛知県名古屋市中区栄3-1-1\r\n"
                                "無名商会,福岡県福岡市博多区博多駅前1-1-1\r\n";
        const RunOutcome outcome = runList(list, {-1, 0, 1}, false, 1);
        QCOMPARE(outcome.end, RunEnd::Completed);
        QCOMPARE(outcome.bytes, expected(u"debug-expected.csv"_s));
        for (int i = 0; i < 4; ++i)
            QVERIFY2(QFileInfo::exists(m_folder->filePath(u"log%1.txt"_s.arg(i))), qPrintable(QString::number(i)));
    }

    // A cancel in the middle keeps every line written; nothing after it is asked.
    void cancelInTheMiddle_keepsTheLinesWritten()
    {
        int cancelledAfter = -1;
        const RunOutcome outcome
            = runList(FullList(), {0, 1, 2}, true, 0, [&](ExtractionRun& run, ScriptedDialogs&, int row) {
                  if (row == 1) {
                      cancelledAfter = row;
                      run.Cancel();
                  }
              });
        QCOMPARE(outcome.end, RunEnd::Cancelled);
        QCOMPARE(cancelledAfter, 1);
        const QList<QByteArray> want = expected(u"full-expected.csv"_s).split('\n');
        QCOMPARE(outcome.bytes, want.mid(0, 3).join('\n') + '\n');
        QCOMPARE(outcome.messages.size(), 0);
    }

    void closeInTheMiddle_endsTheRunAndKeepsTheLines()
    {
        const RunOutcome outcome
            = runList(FullList(), {0, 1, 2}, true, 0, [&](ExtractionRun& run, ScriptedDialogs& dialogs, int row) {
                  if (row == 0) {
                      dialogs.answers.prepend(MessageAnswer::Yes);
                      QVERIFY(run.CloseQuery());
                  }
              });
        QCOMPARE(outcome.end, RunEnd::Closing);
        const QList<QByteArray> want = expected(u"full-expected.csv"_s).split('\n');
        QCOMPARE(outcome.bytes, want.mid(0, 2).join('\n') + '\n');
    }

    // The renderer process dies in the middle of a row: a new one loads the same query again.
    void rendererKilled_theSameQueryIsSentAgain()
    {
        bool killed = false;
        connect(m_browser->page(), &QWebEnginePage::loadFinished, this, [&] {
            if (!killed && QUrl::fromPercentEncoding(m_browser->page()->url().toEncoded()).contains(u"山田"_s)) {
                killed = true;
                ::kill(pid_t(m_browser->page()->renderProcessPid()), SIGKILL);
            }
        });
        const QByteArray list = "No,会社名,住所\r\n101,山田商店,東京都港区芝公園4-2-8\r\n";
        const RunOutcome outcome = runList(list, {0, 1, 2}, true, 0);
        QVERIFY(killed);
        QCOMPARE(outcome.end, RunEnd::Completed);
        QCOMPARE(outcome.bytes, expected(u"full-expected.csv"_s).split('\n').mid(0, 2).join('\n') + '\n');
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<RunEndToEndTest>(argc, argv, g_storageFolder);
}

#include "run_e2e_test.moc"
