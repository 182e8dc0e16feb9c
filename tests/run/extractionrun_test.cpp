// SPDX-License-Identifier: MIT
// The run's state machine with a fake browser and a clock that moves only when told: the orders of
// events a real browser cannot be made to produce on demand, the refusals at the start, the waits,
// the result file's bytes and what the run reports.
#include "analysis/AccessCode.h"
#include "analysis/OutsideServices.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "run/ResultWriter.h"
#include "text/Cp932.h"

#include "../analysis/MapPageFixture.h"
#include "support/FakeBrowser.h"
#include "support/ManualClock.h"
#include "support/ResultNameRows.h"
#include "support/ScriptedDialogs.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <csignal>
#include <unistd.h>
#include <sys/resource.h>

Q_DECLARE_METATYPE(ordela::ColumnBindings)

using namespace ordela;
using namespace ordela::fixture;
using namespace Qt::StringLiterals;

namespace {

const QDate kToday(2026, 12, 13);

// What the run showed, in order.
class RecordingView final : public RunView
{
public:
    void runStarted() override { calls << u"started"_s; }
    void progressReset(int maximum) override { calls << u"reset %1"_s.arg(maximum); }
    void progressAdvanced(int position, int maximum, const QString& text) override
    {
        calls << u"progress %1/%2"_s.arg(position).arg(maximum);
        texts << text;
    }
    void rowFinished(int row, RowOutcome outcome) override { outcomes << qMakePair(row, outcome); }
    void listRead(int listRowTotal, int firstListRow) override
    {
        calls << u"list %1 from %2"_s.arg(listRowTotal).arg(firstListRow);
    }
    // `holds` has each hold once, as it starts; `said` every time it is said (each second, and
    // when the access check window opens).
    void runHolding(const RunHold& hold) override
    {
        said << hold;
        if (hold.leftMs != hold.waitMs || hold.accessCheckOpen)
            return;
        calls << u"holding"_s;
        holds << hold;
    }
    void holdGivenUp(const RunHold& hold) override { givenUp << hold; }
    void holdEnded() override { calls << u"hold ended"_s; }
    void runEnding(int maximum) override { calls << u"ending %1"_s.arg(maximum); }
    void signalCompletion() override { calls << u"signal"_s; }
    void openResultFile(const QString& path) override { calls << u"open "_s + path; }
    void closeDuringRun() override { calls << u"closing"_s; }
    void runFinished(RunEnd end) override
    {
        calls << u"finished"_s;
        ends << end;
    }

    QStringList calls;
    QStringList texts;
    QList<QPair<int, RowOutcome>> outcomes;
    QList<RunEnd> ends;
    QList<RunHold> holds;
    QList<RunHold> said;
    QList<RunHold> givenUp;
};

QByteArray Line(const QStringList& fields)
{
    return FormatResultLine(fields);
}

// A search-result page that lists `company` at `address` with `phone`.
QString SearchPage(const QString& phone, const QString& company, const QString& address)
{
    const MapPageBuilder builder = MapPageBuilder().entry(phone, company, address);
    return JsonCapture(builder.pieces().join(u','));
}

QString PlacePage(const QString& phone)
{
    return JsonCapture(u"<html><body>"_s + PlacePhoneButton(phone) + u"</body></html>"_s);
}

// The map's page when nothing matches: no entries, but a document with content.
QString NoEntriesPage()
{
    return JsonCapture(u"<html><head></head><body><div role=\"main\"></div></body></html>"_s);
}

// What the engine makes of a 200 answer without content.
QString EmptyDocument()
{
    return JsonCapture(u"<html><head></head><body>\n</body></html>"_s);
}

QString ServiceAnswer(const QString& text)
{
    return JsonCapture(u"<html><head></head><body><pre>"_s + text + u"</pre></body></html>"_s);
}

} // namespace

class ExtractionRunTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeBrowser> m_browser;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<RecordingView> m_view;
    std::unique_ptr<ExtractionRun> m_run;
    RunSettings m_deploy;
    QDate m_today = kToday;
    QString m_listPath;
    QString m_output;

    void makeRun(const QString& programFolder = {})
    {
        RunSetup setup;
        setup.browser = m_browser.get();
        setup.dialogs = m_dialogs.get();
        setup.view = m_view.get();
        setup.clock = m_clock.get();
        setup.deploy = m_deploy;
        setup.programFolder = programFolder.isEmpty() ? m_dir->path() : programFolder;
        setup.today = [this] { return m_today; };
        m_run = std::make_unique<ExtractionRun>(setup);
    }

    QString writeList(const QByteArray& utf8Lines, const QString& name = u"list.csv"_s)
    {
        const QString path = m_dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the list");
        file.write("\xEF\xBB\xBF" + utf8Lines);
        return path;
    }

    RunRequest request(const QString& listPath, ColumnBindings columns, bool header = true, int debugMode = 0)
    {
        RunRequest r;
        r.listPath = listPath;
        r.columns = columns;
        r.headerOption = header;
        r.debugMode = debugMode;
        return r;
    }

    // Starts a run over `lines` (a header line first) with key, company and address in 0, 1, 2.
    void start(const QByteArray& lines, ColumnBindings columns = {0, 1, 2}, bool header = true, int debugMode = 0)
    {
        m_listPath = writeList(lines);
        m_dialogs->saveFileNames.enqueue(m_output);
        m_run->Start(request(m_listPath, columns, header, debugMode));
    }

    // Resumes into a result file that holds `previous`, over `lines` (or `shard` of them).
    void startResumed(const QByteArray& previous, const QByteArray& lines, RunShard shard = {})
    {
        QFile file(m_output);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(previous);
        file.close();
        m_listPath = writeList(lines);
        m_dialogs->saveFileNames.enqueue(m_output);
        RunRequest r = request(m_listPath, {0, 1, 2});
        r.resume = true;
        r.shard = shard;
        m_run->Start(r);
    }

    // The current query's page loads, settles and is captured with `json`; then the pause passes.
    void answer(const QString& json)
    {
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        m_browser->finishScript(json);
        m_clock->advance(m_deploy.pauseMs);
    }

    QByteArray output() const
    {
        QFile file(m_output);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QStringList messageTexts() const
    {
        QStringList texts;
        for (const auto& m : m_dialogs->messages)
            texts << m.text;
        return texts;
    }

    QUrl lastUrl() const { return m_browser->navigations.isEmpty() ? QUrl() : m_browser->navigations.last(); }

    // Two rows: the first found on the map, the second on the service after the map found nothing.
    // At query `at` (0 row 1 on the map, 1 row 2 on the map, 2 row 2 on the service; -1 none)
    // `interrupt` stands in for the load `times` times; after each hold the same query must go out
    // again, and nothing of the interrupted load may reach the file. Returns the finished file.
    QByteArray runTwoRows(int at = -1, const std::function<void()>& interrupt = {}, int times = 1)
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,大阪府大阪市北区梅田2-4-9\r\n");
        const QString answers[] = {SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s),
                                   NoEntriesPage(), ServiceAnswer(u"06-2222-2222,http://dir.example.test/2"_s)};
        for (int query = 0; query < 3; ++query) {
            for (int attempt = 1; query == at && attempt <= times; ++attempt) {
                const QUrl asked = lastUrl();
                const QByteArray before = output();
                interrupt(); // may send the query again itself before the hold (a capture retried once)
                if (!m_run->isHolding())
                    return "<not holding>";
                const qsizetype navigations = m_browser->navigations.size();
                const qsizetype scripts = m_browser->scripts.size();
                const int wait = m_view->holds.last().waitMs;
                m_clock->advance(wait - 1);
                if (m_browser->navigations.size() != navigations || output() != before)
                    return "<moved on while holding>";
                if (m_browser->scripts.size() != scripts)
                    return "<the interrupted page was captured>";
                m_clock->advance(1);
                if (m_browser->navigations.size() != navigations + 1 || lastUrl() != asked)
                    return "<the same query did not go out again>";
            }
            answer(answers[query]);
        }
        if (m_run->isActive())
            return "<still running>";
        return output();
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_browser = std::make_unique<FakeBrowser>();
        m_dialogs = std::make_unique<ScriptedDialogs>();
        m_clock = std::make_unique<ManualClock>();
        m_view = std::make_unique<RecordingView>();
        m_deploy = RunSettings();
        m_deploy.mapBaseUrl = QUrl(u"https://maps.example.test"_s);
        m_deploy.serviceBaseUrl = QUrl(u"https://dir.example.test"_s);
        m_deploy.serviceUser = u"ab"_s;
        m_deploy.servicePassword = u"cd"_s;
        m_deploy.serviceSalt = u"s4lt42"_s;
        m_today = kToday;
        m_output = m_dir->filePath(u"result.csv"_s);
        makeRun();
    }

    void cleanup()
    {
        m_run.reset();
        QVERIFY2(m_dialogs->unexpected.isEmpty(), qPrintable(m_dialogs->unexpected.join(u'\n')));
    }

    // Every way a row can end, in one run: the file's bytes, the requests, the progress, the end.
    void run_writesOneLinePerRowInListOrder()
    {
        start("No,会社,住所\r\n"
              "1,山田商店,東京都港区芝公園4-2-8\r\n"
              "2,川田工業株式会社,大阪府大阪市北区梅田2-4-9\r\n"
              "3,\"森, 木材\",愛知県名古屋市中区栄3-1-1\r\n"
              "4,どこにもない商事,北海道札幌市中央区北1条西2-1\r\n"
              "5,住所なし商会,\r\n"
              "\r\n");
        QVERIFY(m_run->isActive());
        QVERIFY(m_view->calls.contains(u"reset 6"_s));
        QCOMPARE(m_browser->navigations.size(), 1);
        const QUrlQuery first(lastUrl());
        QCOMPARE(lastUrl().path(), u"/maps"_s);
        QCOMPARE(first.queryItemValue(u"q"_s, QUrl::FullyDecoded), u"山田商店 東京都港区芝公園4"_s);

        answer(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s)); // row 1: search results
        answer(PlacePage(u"06-2222-2222"_s));                                             // row 2: place page
        answer(NoEntriesPage());                                                          // row 3: map finds nothing
        QCOMPARE(lastUrl().path(), u"/api/brenlist/search.php"_s);
        QCOMPARE(lastUrl().userName(), u"ab"_s); // the run's first service request carries the credentials
        QCOMPARE(QUrlQuery(lastUrl()).queryItemValue(u"c"_s), ComputeDailyAccessCode(m_deploy.serviceSalt, kToday));
        answer(ServiceAnswer(u"052-333-3333,https://dir.example.test/e/3?a=1&amp;b=2"_s));
        answer(NoEntriesPage());                       // row 4: nowhere
        QVERIFY(lastUrl().userInfo().isEmpty());       // the next one relies on the browser's remembered credentials
        m_dialogs->answers.enqueue(MessageAnswer::No); // the completion question
        answer(ServiceAnswer(u"nodata"_s));
        // Rows 5 (no address) and 6 (blank) are written without a query, each after the skip pause.
        QVERIFY(m_run->isActive());
        m_clock->advance(m_deploy.skipPauseMs);
        QVERIFY(m_run->isActive());
        m_clock->advance(m_deploy.skipPauseMs);
        QVERIFY(!m_run->isActive());

        QCOMPARE(m_browser->navigations.size(), 6);
        const QByteArray expected = Line({u"キーNo."_s, u"会社名"_s, u"住所"_s, u"電話番号"_s, u"取得元URL"_s})
            + Line({u"1"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s, u"03-1111-1111"_s,
                    u"https://maps.example.test/maps/"_s})
            + Line({u"2"_s, u"川田工業株式会社"_s, u"大阪府大阪市北区梅田2-4-9"_s, u"06-2222-2222"_s,
                    u"https://maps.example.test/maps/"_s})
            + Line({u"3"_s, u"森, 木材"_s, u"愛知県名古屋市中区栄3-1-1"_s, u"052-333-3333"_s,
                    u"https://dir.example.test/e/3?a=1&b=2"_s})
            + Line({u"4"_s, u"どこにもない商事"_s, u"北海道札幌市中央区北1条西2-1"_s, {}, {}})
            + Line({u"5"_s, u"住所なし商会"_s, {}, {}, {}}) + Line({{}, {}, {}, {}, {}});
        QCOMPARE(output(), expected);

        const QList<QPair<int, RowOutcome>> outcomes
            = {{0, RowOutcome::SearchResults}, {1, RowOutcome::PlacePage}, {2, RowOutcome::Service},
               {3, RowOutcome::NotFound},      {4, RowOutcome::Skipped},   {5, RowOutcome::Skipped}};
        QCOMPARE(m_view->outcomes, outcomes);
        QCOMPARE(m_view->texts.last(), u"電話番号リストより 6件/6件 処理中..."_s);
        QCOMPARE(m_view->calls.first(), u"started"_s);
        QCOMPARE(m_view->calls.mid(m_view->calls.size() - 3), (QStringList{u"ending 6"_s, u"signal"_s, u"finished"_s}));
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Completed});
        const auto& question = m_dialogs->messages.last();
        QCOMPARE(question.text, u"データの抽出処理が完了しました。\n保存した一覧のファイルを開きますか？"_s);
        QCOMPARE(question.caption, u"処理確認"_s);
        QCOMPARE(question.buttons, MessageButtons::YesNoDefaultNo);
    }

    // The three waits are the deployed ones, and nothing moves before they pass.
    void waits_areTheDeployedOnes()
    {
        m_deploy.settleMs = 700;
        m_deploy.pauseMs = 900;
        m_deploy.skipPauseMs = 300;
        makeRun();
        start("No,会社,住所\r\n1,,東京都港区\r\n2,山田商店,東京都港区芝公園4-2-8\r\n");
        QCOMPARE(m_browser->navigations.size(), 0); // row 1 is skipped and written at once
        QCOMPARE(output().count("\r\n"), 2);
        m_clock->advance(299);
        QCOMPARE(m_browser->navigations.size(), 0);
        m_clock->advance(1);
        QCOMPARE(m_browser->navigations.size(), 1);

        m_browser->completeNavigation();
        m_clock->advance(699);
        QCOMPARE(m_browser->scripts.size(), 0);
        m_clock->advance(1);
        QCOMPARE(m_browser->scripts, QStringList{kCaptureScript.toString()});
        m_browser->finishScript(NoEntriesPage());
        m_clock->advance(899);
        QCOMPARE(m_browser->navigations.size(), 1);
        m_clock->advance(1);
        QCOMPARE(m_browser->navigations.size(), 2); // the service, for the same row
        QCOMPARE(lastUrl().path(), u"/api/brenlist/search.php"_s);
    }

    // Orders of events that a real browser produces only now and then.
    void browserEvents_onlyTheCurrentRequestCounts()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        const BrowserRequest firstRow = m_browser->lastNavigation;
        m_browser->completeNavigation();
        m_browser->completeNavigation(); // the page navigates again by itself
        m_clock->advance(m_deploy.settleMs * 5);
        QCOMPARE(m_browser->scripts.size(), 1); // one capture for the request
        const BrowserRequest capture = m_browser->lastScript;
        m_browser->finishScript(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        m_browser->finishScript(SearchPage(u"03-9999-9999"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s), capture);
        QCOMPARE(output().count("\r\n"), 2); // the same result twice is taken once
        m_clock->advance(m_deploy.pauseMs);

        // Row 2: a late completion of row 1's request and a late script answer change nothing.
        m_browser->completeNavigation(LoadOutcome::Succeeded, firstRow);
        m_clock->advance(m_deploy.settleMs);
        QCOMPARE(m_browser->scripts.size(), 1);
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        QCOMPARE(m_browser->scripts.size(), 2);
        m_browser->finishScript(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s), capture);
        QCOMPARE(output().count("\r\n"), 2);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        m_browser->finishScript(SearchPage(u"03-2222-2222"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s));
        m_clock->advance(m_deploy.pauseMs);
        QVERIFY(!m_run->isActive());
        QVERIFY(output().endsWith(Line({u"2"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s, u"03-2222-2222"_s,
                                        u"https://maps.example.test/maps/"_s})));
    }

    void emptyOrNullCapture_sendsTheSameQueryAgain_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("empty") << QString();
        QTest::newRow("null") << u"null"_s;
    }
    void emptyOrNullCapture_sendsTheSameQueryAgain()
    {
        QFETCH(QString, json);
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        const QUrl query = lastUrl();
        answer(json);
        QVERIFY(!m_run->isHolding());
        QCOMPARE(m_browser->navigations, (QList<QUrl>{query, query}));
        // From the second failure of the row on, the row holds like any other fault: the waits
        // double, and --give-up-after counts them.
        answer(json);
        QVERIFY(m_run->isHolding());
        QCOMPARE(m_view->holds.last().interruption.cause, InterruptionCause::NothingCaptured);
        QCOMPARE(m_view->holds.last().waitMs, m_deploy.retryWaitMs);
        m_clock->advance(m_deploy.retryWaitMs);
        QCOMPARE(m_browser->navigations, (QList<QUrl>{query, query, query}));
        answer(json);
        QCOMPARE(m_view->holds.last().waitMs, 2 * m_deploy.retryWaitMs);
        QCOMPARE(output(), Line(ResultHeaderFields(true)));
    }

    // One cancel ends the run within half a second whatever the browser does: a load under way is
    // stopped and its stopped completion ends the run, a capture under way may still give its row's
    // line, anything else ends at once. No wait for a browser that never answers.
    void cancel_endsWithinHalfASecond_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QString>("browser"); // what the browser does after the cancel
        QTest::addColumn<int>("endsAfterMs");
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("lines"); // in the file at the end, the header included
        QTest::newRow("load, stop reported") << u"load"_s << u"reports the stop"_s << 0 << 1 << 2;
        QTest::newRow("load, stop never reported") << u"load"_s << u"silent"_s << 500 << 1 << 2;
        QTest::newRow("settle wait") << u"settle"_s << u"silent"_s << 0 << 0 << 2;
        // The answer ends the run; the map's page scan sees the cancel and stops, so it gives no line.
        QTest::newRow("capture answers") << u"capture"_s << u"answers"_s << 0 << 0 << 2;
        QTest::newRow("capture never answers") << u"capture"_s << u"silent"_s << 500 << 0 << 2;
        QTest::newRow("between rows") << u"pause"_s << u"silent"_s << 0 << 0 << 2;
        QTest::newRow("holding") << u"hold"_s << u"silent"_s << 0 << 0 << 2;
    }
    void cancel_endsWithinHalfASecond()
    {
        QFETCH(QString, during);
        QFETCH(QString, browser);
        QFETCH(int, endsAfterMs);
        QFETCH(int, stops);
        QFETCH(int, lines);
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        m_browser->finishScript(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        if (during != u"pause")
            m_clock->advance(m_deploy.pauseMs); // row 2 is loading
        if (during == u"settle" || during == u"capture")
            m_browser->completeNavigation();
        if (during == u"capture")
            m_clock->advance(m_deploy.settleMs);
        if (during == u"hold")
            m_browser->refuseNavigation(429);
        const qsizetype navigations = m_browser->navigations.size();
        const int stopsBefore = m_browser->stopCount;

        m_run->Cancel();
        m_run->Cancel(); // a second cancel changes nothing
        QCOMPARE(m_browser->stopCount - stopsBefore, stops);
        if (browser == u"reports the stop")
            m_browser->completeNavigation(LoadOutcome::Stopped);
        else if (browser == u"answers")
            m_browser->finishScript(SearchPage(u"03-2222-2222"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s));
        if (endsAfterMs > 0) {
            m_clock->advance(endsAfterMs - 1);
            QVERIFY(m_run->isActive());
            QCOMPARE(m_run->RunStatus(), RunState::CancelRequested);
            m_clock->advance(1);
        }
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Cancelled});
        QCOMPARE(m_browser->navigations.size(), navigations); // nothing more is asked
        QCOMPARE(output().count("\r\n"), lines);
        QVERIFY(m_dialogs->messages.isEmpty()); // a cancelled run says nothing
    }

    void cancel_answeredNo_changesNothing()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_dialogs->answers.enqueue(MessageAnswer::No);
        QVERIFY(!m_run->RequestCancel());
        QCOMPARE(m_dialogs->messages[0].text, u"取得処理を終了します。\nよろしいですか？"_s);
        QCOMPARE(m_dialogs->messages[0].caption, u"終了確認"_s);
        QCOMPARE(m_run->RunStatus(), RunState::Running);
        m_browser->completeNavigation();
        QVERIFY(m_run->isActive());
    }

    // Stop() is the hard stop: the browser stopped and the run ended at once, also after a cancel
    // that waits for a capture; what arrives later of it (the stopped load, a script result)
    // writes, navigates and finishes nothing.
    void stop_endsAtOnce_andLateEventsChangeNothing()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        m_dialogs->answers << MessageAnswer::Yes;
        QVERIFY(m_run->RequestCancel());
        QVERIFY(m_run->isActive()); // the capture under way may still answer
        m_run->Stop();
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_browser->stopCount, 1);
        const QByteArray written = output();
        const qsizetype navigations = m_browser->navigations.size();

        m_browser->completeNavigation(LoadOutcome::Stopped);
        m_browser->finishScript(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        m_clock->advance(60000);
        QCOMPARE(output(), written);
        QCOMPARE(m_browser->navigations.size(), navigations);
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Cancelled});
    }

    // While a question is open, browser events and waits are held back; the answer is seen first.
    void eventsDuringAQuestion_waitForTheAnswer_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancel confirmed: the held-back capture never starts") << true;
        QTest::newRow("cancel refused: the capture starts after the answer") << false;
    }
    void eventsDuringAQuestion_waitForTheAnswer()
    {
        QFETCH(bool, cancel);
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        m_browser->completeNavigation();
        int scriptsDuringQuestion = -1;
        m_dialogs->onMessage = [this, &scriptsDuringQuestion](const ScriptedDialogs::Message&) {
            m_clock->advance(m_deploy.settleMs); // the capture would start now
            scriptsDuringQuestion = int(m_browser->scripts.size());
        };
        m_dialogs->answers.enqueue(cancel ? MessageAnswer::Yes : MessageAnswer::No);
        m_run->RequestCancel();
        m_dialogs->onMessage = nullptr;
        QCOMPARE(scriptsDuringQuestion, 0);
        QCOMPARE(m_run->isActive(), !cancel);
        QTest::qWait(0); // the held-back events are replayed
        QCOMPARE(m_browser->scripts.size(), cancel ? 0 : 1);
        QCOMPARE(m_browser->navigations.size(), 1);
        QCOMPARE(m_view->ends, cancel ? QList<RunEnd>{RunEnd::Cancelled} : QList<RunEnd>{});
    }

    // A page that loads while the save dialog is open (the start-up page, a page moving on by itself)
    // is held back like any event during a question, and then dropped: the run still moves.
    void loadDuringTheSaveDialog_doesNotHoldUpTheRun()
    {
        m_browser->navigate(QUrl(u"https://maps.example.test/"_s));
        m_dialogs->onFileDialog = [this] { m_browser->completeNavigation(); };
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_dialogs->onFileDialog = nullptr;
        QVERIFY(m_run->isActive());
        QTest::qWait(0);
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        QTRY_COMPARE(m_browser->scripts.size(), 1);
    }

    void closeDuringRun_endsTheRunAndKeepsTheFile()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        answer(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        m_dialogs->answers.enqueue(MessageAnswer::Yes);
        QVERIFY(m_run->CloseQuery());
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_run->RunStatus(), RunState::Closing);
        QCOMPARE(m_browser->stopCount, 1);
        QVERIFY(m_view->calls.contains(u"closing"_s));
        QVERIFY(!m_view->calls.contains(u"finished"_s)); // the controls stay; the window goes
        QCOMPARE(output().count("\r\n"), 2);
        m_browser->completeNavigation();
        QCOMPARE(m_dialogs->messages.size(), 1);
    }

    // The refusals before a run starts: each shows its message and changes nothing.
    void start_refusals_data()
    {
        QTest::addColumn<ColumnBindings>("columns");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("message");
        const QByteArray list = "No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n";
        QTest::newRow("nothing bound: the company message only")
            << ColumnBindings{-1, -1, -1} << list
            << u"企業名と列項目の関連付けが未設定です。\n関連付け設定より企業名の設定を行ってください。"_s;
        QTest::newRow("no address") << ColumnBindings{
            -1, 1,
            -1} << list << u"住所と列項目の関連付けが未設定です。\n関連付け設定より住所の設定を行ってください。"_s;
        QTest::newRow("address column of numbers")
            << ColumnBindings{-1, 1, 0} << list << u"住所項目の関連付け設定が正しくありません。"_s;
        QTest::newRow("only the header cell looks like an address")
            << ColumnBindings{-1, 1, 2} << QByteArray("No,会社,都道府県\r\n1,山田商店,123\r\n")
            << u"住所項目の関連付け設定が正しくありません。"_s;
        // Nothing to query: a file holding only its header would pass for the result of an empty list.
        QTest::newRow("a header line only") << ColumnBindings{-1, 1, 2} << QByteArray("No,会社,東京都\r\n")
                                            << u"企業情報リストファイルに企業情報の行がありません。"_s;
        QTest::newRow("an empty list") << ColumnBindings{-1, 1, 2} << QByteArray()
                                       << u"企業情報リストファイルに企業情報の行がありません。"_s;
    }
    void start_refusals()
    {
        QFETCH(ColumnBindings, columns);
        QFETCH(QByteArray, list);
        QFETCH(QString, message);
        m_listPath = writeList(list);
        m_run->Start(request(m_listPath, columns));
        QVERIFY(!m_run->isActive());
        QCOMPARE(messageTexts(), QStringList{message});
        QVERIFY(m_dialogs->saveRequests.isEmpty());
        QCOMPARE(m_view->calls, QStringList{u"finished"_s}); // told, and nothing else
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::NotStarted});
    }

    void start_saveDialog_andTheNameOfTheResultFile_data() { test::AddResultNameRows(); }
    void start_saveDialog_andTheNameOfTheResultFile()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QDir(m_dir->path()).mkpath(u"a.csv.d"_s);
        // A file of the longer name is replaced only after the run's own question: the dialog asked
        // about the name as chosen. (The window's table covers the answers.)
        QFile old(m_dir->filePath(written));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        m_listPath = writeList("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_dialogs->saveFileNames.enqueue(m_dir->filePath(chosen));
        if (written != chosen)
            m_dialogs->answers.enqueue(MessageAnswer::Yes);
        m_run->Start(request(m_listPath, {-1, 1, 2}));
        QVERIFY(m_run->isActive());
        QCOMPARE(m_run->OutputPath(), m_dir->filePath(written));
        QCOMPARE(messageTexts(),
                 written == chosen
                     ? QStringList()
                     : QStringList{QFileInfo(written).fileName() + u" は既に存在します。\n上書きしますか？"_s});
        QFile file(m_dir->filePath(written));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), Line(ResultHeaderFields(false)));
        const FileDialogRequest& dialog = m_dialogs->saveRequests.constFirst();
        QCOMPARE(dialog.title, u"取得情報の保存先を指定してください"_s);
        QCOMPARE(dialog.fileName, u"Ordelaリスト.csv"_s);
        QCOMPARE(dialog.filterDescription, u"CSVファイル (*.csv)"_s);
        QCOMPARE(dialog.filterPattern, u"*.csv"_s);
        QVERIFY(dialog.confirmOverwrite);
        QCOMPARE(dialog.defaultSuffix, u"csv"_s);
    }

    void start_cancelledSaveDialog_startsNothing()
    {
        m_listPath = writeList("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_dialogs->saveFileNames.enqueue(std::nullopt);
        QSignalSpy finished(m_run.get(), &ExtractionRun::finished);
        m_run->Start(request(m_listPath, {-1, 1, 2}));
        QVERIFY(!m_run->isActive());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].value<RunEnd>(), RunEnd::NotStarted);
        QVERIFY(m_dialogs->messages.isEmpty());
        QVERIFY(m_browser->navigations.isEmpty());
    }

    // The list itself is never the result file: by name in any case, through a link, through "..".
    void start_theListItselfIsRefused_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::newRow("same name, other case") << u"LIST.CSV"_s;
        QTest::newRow("symbolic link") << u"link.csv"_s;
        QTest::newRow("relative path") << u"sub/../list.csv"_s;
        QTest::newRow("hard link") << u"hard.csv"_s;
    }
    void start_theListItselfIsRefused()
    {
        QFETCH(QString, chosen);
        const QByteArray content = "No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n";
        m_listPath = writeList(content);
        QDir(m_dir->path()).mkpath(u"sub"_s);
        QVERIFY(QFile::link(m_listPath, m_dir->filePath(u"link.csv"_s)));
        QVERIFY(::link(QFile::encodeName(m_listPath).constData(),
                       QFile::encodeName(m_dir->filePath(u"hard.csv"_s)).constData())
                == 0);
        m_dialogs->saveFileNames.enqueue(m_dir->path() + u'/' + chosen);
        m_run->Start(request(m_listPath, {-1, 1, 2}));
        QVERIFY(!m_run->isActive());
        QCOMPARE(
            messageTexts(),
            QStringList{
                u"企業情報リストファイルと同じファイル名は指定できません。\n別のファイル名を指定してください。"_s});
        QFile list(m_listPath);
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), "\xEF\xBB\xBF" + content);
    }

    void start_existingFileThatCannotBeRemoved_isRefused()
    {
        m_listPath = writeList("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        QVERIFY(QDir(m_dir->path()).mkpath(u"busy.csv/inner"_s)); // a folder is not removed as a file
        m_dialogs->saveFileNames.enqueue(m_dir->filePath(u"busy.csv"_s));
        m_run->Start(request(m_listPath, {-1, 1, 2}));
        QVERIFY(!m_run->isActive());
        QCOMPARE(messageTexts(),
                 QStringList{u"選択されたファイルが他のアプリケーションで使用中の為\n開くことができませんでした。"_s});
    }

    // Failures after the run has started: a message, back to idle, no file that looks like a result.
    void start_failures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("result file cannot be created") << u"folder gone"_s;
        QTest::newRow("list gone since the address check") << u"list gone"_s;
        QTest::newRow("list emptied, no header line to remove") << u"list empty"_s;
    }
    void start_failures()
    {
        QFETCH(QString, failure);
        m_listPath = writeList("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        RunRequest r = request(m_listPath, {-1, 1, 2});
        QString output = m_output;
        if (failure == u"folder gone")
            output = m_dir->filePath(u"gone/result.csv"_s);
        // The list changes while the save dialog is open, after the start checks have read it.
        m_dialogs->onFileDialog = [this, failure] {
            if (failure == u"list gone")
                QFile::remove(m_listPath);
            else if (failure == u"list empty")
                QFile(m_listPath).resize(0);
        };
        m_dialogs->saveFileNames.enqueue(output);
        m_run->Start(r);
        m_dialogs->onFileDialog = nullptr;
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::NotStarted});
        QCOMPARE(m_dialogs->messages.size(), 1);
        QCOMPARE(m_dialogs->messages[0].caption, u"Error"_s);
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(m_browser->navigations.isEmpty());
    }

    void completedRun_opensTheFileAndRemovesTheWorkFile()
    {
        m_listPath = writeList("No,会社,住所\r\n1,,東京都港区\r\n");
        RunRequest r = request(m_listPath, {-1, 1, 2});
        m_dialogs->saveFileNames.enqueue(m_output);
        QFile workFile(m_dir->filePath(u"tmp.dat"_s)); // a leftover work file beside the program goes
        QVERIFY(workFile.open(QIODevice::WriteOnly));
        workFile.close();
        m_dialogs->answers.enqueue(MessageAnswer::Yes);
        m_run->Start(r);
        QVERIFY(m_run->isActive());
        m_clock->advance(m_deploy.skipPauseMs);
        QVERIFY(!m_run->isActive());
        QVERIFY(m_view->calls.contains(u"reset 1"_s));
        QCOMPARE(output(), Line(ResultHeaderFields(false)) + Line({u""_s, u"東京都港区"_s, u""_s, u""_s}));
        QCOMPARE(m_view->calls.last(), u"finished"_s);
        QVERIFY(m_view->calls.contains(u"open "_s + m_output)); // answered Yes: opened
        QVERIFY(!workFile.exists());
    }

    void completionQuestion_fileGone_saysSo()
    {
        start("No,会社,住所\r\n1,山田商店,\r\n2,,東京都港区\r\n");
        m_dialogs->onMessage = [this](const ScriptedDialogs::Message& m) {
            if (m.buttons != MessageButtons::Ok)
                QFile::remove(m_output);
        };
        m_dialogs->answers.enqueue(MessageAnswer::Yes);
        m_clock->advance(m_deploy.skipPauseMs * 2);
        QVERIFY(!m_run->isActive());
        QCOMPARE(messageTexts().last(), u"該当するファイルが見つかりませんでした。"_s);
    }

    // A full disk mid-run: the run ends with a message naming the file and the rows kept, and no
    // completion question claims success.
    void writeError_endsTheRunAndKeepsTheLinesWritten()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        answer(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        const QByteArray kept = output();
        // The file may not grow beyond what it holds now: the next write fails as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limit = old;
        limit.rlim_cur = rlim_t(kept.size());
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        m_browser->finishScript(SearchPage(u"03-2222-2222"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s));
        ::setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(!m_run->isActive());
        QCOMPARE(output(), kept);
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Failed});
        const QString message = messageTexts().join(u'\n');
        QVERIFY2(message.contains(m_output) && message.contains(u"1件"_s), qPrintable(message));
        QVERIFY(!message.contains(u"完了"_s));
    }

    // A failed, refused, hung, empty or redirected load is never read: the run holds at its row,
    // sends the same query again after the wait (to a fresh page when the page did not answer),
    // and the finished file is byte for byte the uninterrupted one. The hold says why in words.
    void interruptedLoad_holdsAndLeavesTheUninterruptedFile_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("status");
        for (int at : {0, 1, 2}) {
            const QString where = at == 2 ? u"service"_s : u"map row %1"_s.arg(at + 1);
            const QString site = at == 2 ? u"ディレクトリサービス"_s : u"地図サイト"_s;
            QTest::newRow(qPrintable(where + u": 429"_s))
                << at << u"429"_s
                << site + u"へのアクセスが多すぎるため拒否されました（HTTP 429）。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": 503"_s))
                << at << u"503"_s << site + u"でサーバーエラーが発生しました（HTTP 503）。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": connection"_s))
                << at << u"connection"_s << site + u"に接続できません。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": error page"_s))
                << at << u"error page"_s << site + u"のアドレスが見つかりません。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": other origin"_s)) << at << u"other origin"_s
                                                                   << site
                    + u"のページの代わりに別のサイト（https://consent.example.test）が表示されました。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": other port"_s)) << at << u"other port"_s
                                                                 << site
                    + u"のページの代わりに別のサイト（https://maps.example.test:8443）が表示されました。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": timeout"_s))
                << at << u"timeout"_s
                << site + u"が応答しません（1分以内に読み込めませんでした）。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": later load elsewhere"_s)) << at << u"later load"_s
                                                                           << site
                    + u"のページの代わりに別のサイト（https://consent.example.test）が表示されました。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": capture never answers"_s))
                << at << u"capture hangs"_s
                << site + u"のページが応答しません（1分以内に読み取れませんでした）。30秒後に再試行します。"_s;
            QTest::newRow(qPrintable(where + u": nothing captured twice"_s))
                << at << u"nothing captured twice"_s
                << site + u"のページから内容を読み取れませんでした。30秒後に再試行します。"_s;
            // The directory's empty document is an answer (serviceAnswers_steerTheCodeAndTheCredentials).
            if (at != 2)
                QTest::newRow(qPrintable(where + u": empty document"_s))
                    << at << u"empty"_s << site + u"から空のページが返されました。30秒後に再試行します。"_s;
        }
    }
    void interruptedLoad_holdsAndLeavesTheUninterruptedFile()
    {
        QFETCH(int, at);
        QFETCH(QString, how);
        QFETCH(QString, status);
        m_dialogs->answers << MessageAnswer::No << MessageAnswer::No;
        const QByteArray uninterrupted = runTwoRows();
        QCOMPARE(uninterrupted.count("\r\n"), 3);

        m_output = m_dir->filePath(u"interrupted.csv"_s);
        m_view = std::make_unique<RecordingView>();
        makeRun();
        const int stops = m_browser->stopCount;
        QCOMPARE(m_browser->recreateCount, 0);
        const auto interrupt = [&] {
            if (how == u"429" || how == u"503") {
                m_browser->refuseNavigation(how.toInt());
            } else if (how == u"connection") {
                m_browser->completeNavigation(LoadOutcome::Failed);
            } else if (how == u"error page") {
                NavigationResult page;
                page.url = lastUrl();
                page.errorPage = true;
                page.errorDomain = LoadErrorDomain::Dns;
                page.errorCode = -105;
                m_browser->completeNavigationWith(page);
            } else if (how == u"other origin") {
                m_browser->completeNavigationAt(QUrl(u"https://consent.example.test/?continue=x"_s));
            } else if (how == u"other port") {
                QUrl url = lastUrl();
                url.setHost(u"maps.example.test"_s);
                url.setPort(8443);
                m_browser->completeNavigationAt(url);
            } else if (how == u"timeout") {
                m_clock->advance(m_deploy.loadTimeoutMs);
            } else if (how == u"capture hangs") {
                m_browser->completeNavigation();
                m_clock->advance(m_deploy.settleMs + m_deploy.loadTimeoutMs);
            } else if (how == u"empty") {
                m_browser->completeNavigation();
                m_clock->advance(m_deploy.settleMs);
                m_browser->finishScript(EmptyDocument());
            } else if (how == u"nothing captured twice") {
                // The first capture that gives nothing is asked again after the pause; the second holds.
                for (const QString& json : {QString(), u"null"_s}) {
                    m_browser->completeNavigation();
                    m_clock->advance(m_deploy.settleMs);
                    m_browser->finishScript(json);
                    if (json.isEmpty())
                        m_clock->advance(m_deploy.pauseMs);
                }
            } else {
                // The settle wait of the first load would run out during the hold.
                m_browser->completeNavigation();
                m_browser->completeNavigationAt(QUrl(u"https://consent.example.test/"_s));
            }
        };
        QCOMPARE(runTwoRows(at, interrupt), uninterrupted);
        QCOMPARE(m_view->holds.size(), 1);
        QCOMPARE(HoldStatusText(m_view->holds[0]), status);
        QCOMPARE(m_view->holds[0].listRow, at == 0 ? 0 : 1);
        QCOMPARE(m_view->holds[0].stage, at == 2 ? QueryStage::Service : QueryStage::Map);
        QCOMPARE(m_view->calls.count(u"hold ended"_s), 1);
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Completed});
        // A page that did not answer is replaced before the retry; its late answers never count.
        const bool hung = how == u"timeout" || how == u"capture hangs";
        QCOMPARE(m_browser->recreateCount, hung ? 1 : 0);
        QCOMPARE(m_browser->stopCount, stops);
    }

    // Each further interruption of the same row doubles the wait, up to 15 minutes; the next row
    // starts again from the first wait.
    void holdWaits_doublePerRow()
    {
        QCOMPARE(RetryWaitFor(30000, 1), 30000);
        QCOMPARE(RetryWaitFor(30000, 2), 60000);
        QCOMPARE(RetryWaitFor(30000, 5), 480000);
        QCOMPARE(RetryWaitFor(30000, 6), kMaxRetryWaitMs);
        QCOMPARE(RetryWaitFor(900000, 1), 900000);
        QCOMPARE(RetryWaitFor(100, 40), kMaxRetryWaitMs);

        m_dialogs->answers << MessageAnswer::No;
        const auto refuse = [this] { m_browser->refuseNavigation(429); };
        QCOMPARE(runTwoRows(1, refuse, 3).count("\r\n"), 3);
        QList<int> waits;
        for (const RunHold& hold : std::as_const(m_view->holds))
            waits << hold.waitMs;
        QCOMPARE(waits, (QList<int>{30000, 60000, 120000}));
        QCOMPARE(m_view->holds.last().heldMs, 210000);
        QCOMPARE(m_view->holds.last().attempt, 3);
    }

    // A row that holds longer than the request allows ends the run as interrupted: the lines written
    // stay, nothing of the held row is written, and the message names the cause, the row and the
    // one figure of how long it held (its waits and what timed out), which the view is told too.
    void giveUpAfter_endsTheRunInterrupted_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QList<int>>("waits");
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<QString>("cause");
        // 30 s + 60 s, then the last wait ends at the limit; the load after it is refused again.
        QTest::newRow("refused") << u"503"_s << QList<int>{30000, 60000, 10000} << 100000 << u"HTTP 503"_s;
        // A load given up after 60 s counts; the second one brings the row past the limit.
        QTest::newRow("load timed out") << u"timeout"_s << QList<int>{30000} << 150000
                                        << u"1分以内に読み込めませんでした"_s;
        // The settle wait and a capture given up count.
        QTest::newRow("capture never answers")
            << u"capture"_s << QList<int>{30000} << 152000 << u"1分以内に読み取れませんでした"_s;
    }
    void giveUpAfter_endsTheRunInterrupted()
    {
        QFETCH(QString, how);
        QFETCH(QList<int>, waits);
        QFETCH(int, heldMs);
        QFETCH(QString, cause);
        m_listPath
            = writeList("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,大阪府大阪市北区梅田2-4-9\r\n");
        RunRequest r = request(m_listPath, {0, 1, 2});
        r.giveUpAfterMs = 100000;
        m_dialogs->saveFileNames.enqueue(m_output);
        m_run->Start(r);
        answer(SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s));
        const QByteArray kept = output();
        QList<int> seen;
        for (int i = 0; i < 10 && m_run->isActive(); ++i) {
            if (how == u"503") {
                m_browser->refuseNavigation(503);
            } else if (how == u"timeout") {
                m_clock->advance(m_deploy.loadTimeoutMs);
            } else {
                m_browser->completeNavigation();
                m_clock->advance(m_deploy.settleMs + m_deploy.loadTimeoutMs);
            }
            if (m_run->isHolding()) {
                seen << m_view->holds.last().waitMs;
                m_clock->advance(seen.last());
            }
        }
        QVERIFY(!m_run->isActive());
        QCOMPARE(seen, waits);
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Interrupted});
        QCOMPARE(output(), kept);
        QCOMPARE(m_view->givenUp.size(), 1);
        QCOMPARE(m_view->givenUp[0].heldMs, heldMs);
        QCOMPARE(m_view->givenUp[0].listRow, 1);
        const QString message = messageTexts().join(u'\n');
        QVERIFY2(message.contains(cause) && message.contains(u"2件目で"_s + JapaneseDuration(heldMs) + u"待ちました"_s)
                     && message.contains(u"1件"_s),
                 qPrintable(message));
    }

    // A holding run says every second how long is left; while the access check window is open it
    // says that closing the window sends the query again, and it waits for that.
    void holding_countsDown_andWaitsForTheAccessCheck()
    {
        m_deploy.retryWaitMs = 3000;
        makeRun();
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        m_browser->refuseNavigation(429);
        const qsizetype navigations = m_browser->navigations.size();
        const auto saidLast = [this] { return HoldStatusText(m_view->said.last()); };
        const QString cause = u"地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。"_s;
        QCOMPARE(saidLast(), cause + u"3秒後に再試行します。"_s);
        m_clock->advance(999);
        QCOMPARE(m_view->said.size(), 1);
        m_clock->advance(1);
        QCOMPARE(saidLast(), cause + u"2秒後に再試行します。"_s);
        m_clock->advance(1000);
        QCOMPARE(saidLast(), cause + u"1秒後に再試行します。"_s);
        QCOMPARE(m_view->said.size(), 3);
        m_clock->advance(1000);
        QCOMPARE(m_browser->navigations.size(), navigations + 1); // the wait is over: the query again

        m_browser->refuseNavigation(429); // now 6 s
        m_clock->advance(1000);
        m_run->BeginAccessCheck();
        QCOMPARE(saidLast(), cause + u"アクセス制限確認の画面を閉じると再度問い合わせます。"_s);
        const qsizetype saidBefore = m_view->said.size();
        m_clock->advance(60000);
        QCOMPARE(m_view->said.size(), saidBefore); // no countdown to a try that will not come
        QCOMPARE(m_browser->navigations.size(), navigations + 1);
        m_run->EndAccessCheck();
        QCOMPARE(m_browser->navigations.size(), navigations + 2);
        QCOMPARE(m_view->calls.count(u"hold ended"_s), 2);
    }

    // A plain service request refused with 401 goes out at once with the credentials; a refusal of
    // the credentials themselves holds, named as such.
    void service401_switchesToTheCredentials_orHolds()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,大阪府大阪市北区梅田2-4-9\r\n");
        answer(NoEntriesPage());
        QVERIFY(!lastUrl().userName().isEmpty()); // the first service request carries the credentials
        answer(ServiceAnswer(u"nodata"_s));
        answer(NoEntriesPage());
        QVERIFY(lastUrl().userName().isEmpty()); // then the plain form
        const qsizetype navigations = m_browser->navigations.size();
        m_browser->refuseNavigation(401);
        QCOMPARE(m_browser->navigations.size(), navigations + 1);
        QVERIFY(!lastUrl().userName().isEmpty());
        QVERIFY(!m_run->isHolding());
        m_browser->refuseNavigation(401);
        QVERIFY(m_run->isHolding());
        QCOMPARE(m_view->holds.last().interruption.cause, InterruptionCause::CredentialsRefused);
        QVERIFY(HoldStatusText(m_view->holds.last()).contains(u"ServiceUser"_s));
        QCOMPARE(output().count("\r\n"), 2);
    }

    // キャンセル ends a holding run at once; the access check may open while the run holds (not while
    // a row is in flight), and its closing sends the held query at once.
    void holding_cancelAndAccessCheck()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        QVERIFY(!m_run->AccessCheckAllowed());
        m_browser->refuseNavigation(429);
        QVERIFY(m_run->AccessCheckAllowed());
        QCOMPARE(m_run->RunStatus(), RunState::Holding);
        m_run->BeginAccessCheck();
        const qsizetype navigations = m_browser->navigations.size();
        m_clock->advance(m_deploy.retryWaitMs * 4);
        QCOMPARE(m_browser->navigations.size(), navigations); // not while the user is clearing the block
        m_run->EndAccessCheck();
        QCOMPARE(m_browser->navigations.size(), navigations + 1);
        QVERIFY(!m_run->AccessCheckAllowed());

        m_browser->refuseNavigation(429);
        QVERIFY(m_run->isHolding());
        m_dialogs->answers.enqueue(MessageAnswer::Yes);
        m_run->RequestCancel();
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Cancelled});
        QCOMPARE(output(), Line(ResultHeaderFields(true)));
    }

    // A renderer that dies is restarted by sending the same query again; one that keeps dying ends the run.
    void rendererDeath_resendsTheQuery_untilItKeepsDying()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        const QUrl query = lastUrl();
        m_browser->completeNavigation();
        m_clock->advance(m_deploy.settleMs);
        m_browser->terminateRenderer();
        m_browser->finishScript(NoEntriesPage()); // the dead page's script never counts
        m_clock->advance(m_deploy.pauseMs);
        QCOMPARE(m_browser->navigations, (QList<QUrl>{query, query}));
        for (int i = 0; i < 3; ++i) {
            m_browser->terminateRenderer();
            m_clock->advance(m_deploy.pauseMs);
        }
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Failed});
    }

    void browserThatCannotNavigateOrRunScripts_endsTheRun_data()
    {
        QTest::addColumn<bool>("navigation");
        QTest::newRow("navigation") << true;
        QTest::newRow("script") << false;
    }
    void browserThatCannotNavigateOrRunScripts_endsTheRun()
    {
        QFETCH(bool, navigation);
        m_browser->acceptNavigations = !navigation;
        m_browser->acceptScripts = navigation;
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
        if (!navigation) {
            m_browser->completeNavigation();
            m_clock->advance(m_deploy.settleMs);
        }
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Failed});
        // The message never shows the service's credentials.
        QVERIFY(!messageTexts().join(u' ').contains(m_deploy.servicePassword + u'@'));
    }

    // Debug mode: piece logs of the map captures of rows 0 to 5, the extra field on every line.
    void debugMode_writesPieceLogsAndTheExtraField()
    {
        QByteArray lines = "No,会社,住所\r\n";
        for (int i = 0; i < 8; ++i)
            lines += QByteArray::number(i) + ",山田商店,東京都港区芝公園4-2-8\r\n";
        start(lines, {0, 1, 2}, true, 1);
        const QString page = SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s);
        for (int i = 0; i < 7; ++i)
            answer(page);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        answer(page);
        QVERIFY(!m_run->isActive());
        QStringList logs = QDir(m_dir->path()).entryList({u"log*.txt"_s}, QDir::Files, QDir::Name);
        QCOMPARE(
            logs,
            (QStringList{u"log0.txt"_s, u"log1.txt"_s, u"log2.txt"_s, u"log3.txt"_s, u"log4.txt"_s, u"log5.txt"_s}));
        const QList<QByteArray> written = output().split('\n');
        QCOMPARE(written[0], Line(ResultHeaderFields(true)).chopped(1));
        QVERIFY(written[1].endsWith(",\"98\"\r"));
    }

    void debugMode_unwritablePieceLog_isReportedOnceAndTheRunGoesOn()
    {
        makeRun(m_dir->filePath(u"no-such-folder"_s));
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,山田商店,東京都港区芝公園4-2-8\r\n", {0, 1, 2},
              true, 1);
        const QString page = SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s);
        answer(page);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        answer(page);
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_view->ends, QList<RunEnd>{RunEnd::Completed});
        QCOMPARE(m_dialogs->messages.size(), 2); // one report, then the completion question
        QCOMPARE(output().count("03-1111-1111"), 2);
    }

    // An interrupted run goes on where it stopped: complete lines stay, a cut-off line goes, the
    // rows already written are not queried again, and the lines are appended.
    void resume_keepsCompleteLinesAndGoesOnAfterThem()
    {
        const QByteArray header = Line(ResultHeaderFields(true));
        const QByteArray row1 = Line({u"1"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s, u"03-1111-1111"_s,
                                      u"https://maps.example.test/maps/"_s});
        startResumed(header + row1 + "\"2\",\"川田",
                     "No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        QVERIFY(m_run->isActive());
        QCOMPARE(m_view->texts, QStringList{u"電話番号リストより 1件/2件 処理中..."_s});
        QCOMPARE(QUrlQuery(lastUrl()).queryItemValue(u"q"_s, QUrl::FullyDecoded), u"川田商店 東京都港区芝公園4"_s);
        QCOMPARE(output(), header + row1);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        answer(SearchPage(u"03-2222-2222"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s));
        QCOMPARE(output(),
                 header + row1
                     + Line({u"2"_s, u"川田商店"_s, u"東京都港区芝公園4-2-8"_s, u"03-2222-2222"_s,
                             u"https://maps.example.test/maps/"_s}));
        QCOMPARE(m_browser->navigations.size(), 1);
    }

    void resume_refusesAFileOfAnotherRun_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("header without the key") << Line(ResultHeaderFields(false));
        QTest::newRow("not a result file") << QByteArray("hello\r\n");
        QTest::newRow("more lines than the list")
            << Line(ResultHeaderFields(true)) + Line({u"1"_s}) + Line({u"2"_s}) + Line({u"3"_s});
    }
    void resume_refusesAFileOfAnotherRun()
    {
        QFETCH(QByteArray, content);
        startResumed(content,
                     "No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n");
        QVERIFY(!m_run->isActive());
        QCOMPARE(m_dialogs->messages.size(), 1);
        QVERIFY(m_dialogs->messages[0].text.contains(m_output));
        QCOMPARE(output(), content);
        QVERIFY(m_browser->navigations.isEmpty());
    }

    // Shares of a list: contiguous, in order, sizes within one of each other, every row once.
    void shardRowRange_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("ranges"); // first+count of each share
        QTest::newRow("whole") << 10 << 1 << u"0+10"_s;
        QTest::newRow("even") << 10 << 2 << u"0+5 5+5"_s;
        QTest::newRow("uneven") << 10 << 3 << u"0+3 3+3 6+4"_s;
        QTest::newRow("more shares than rows") << 3 << 7 << u"0+0 0+0 0+1 1+0 1+1 2+0 2+1"_s;
        QTest::newRow("no rows") << 0 << 2 << u"0+0 0+0"_s;
        QTest::newRow("rows times shares beyond an int")
            << 2000000000 << 3 << u"0+666666666 666666666+666666667 1333333333+666666667"_s;
    }
    void shardRowRange()
    {
        QFETCH(int, rows);
        QFETCH(int, count);
        QFETCH(QString, ranges);
        QStringList got;
        for (int k = 0; k < count; ++k) {
            const RowRange range = ShardRowRange(rows, RunShard{k, count});
            got << u"%1+%2"_s.arg(range.first).arg(range.count);
        }
        QCOMPARE(got.join(u' '), ranges);
    }

    // A share walks only its rows, counts only them, and resumes after its own kept lines.
    void shard_walksItsRowsOnly_andResumesWithinThem()
    {
        const QByteArray header = Line(ResultHeaderFields(true));
        const QByteArray row3 = Line({u"3"_s, u"森商店"_s, u"東京都港区芝公園4-2-8"_s, {}, {}});
        startResumed(header + row3,
                     "No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n"
                     "3,森商店,東京都港区芝公園4-2-8\r\n4,林商店,東京都港区芝公園4-2-8\r\n\r\n",
                     RunShard{1, 2}); // list rows 2 to 4 of 0 to 4
        QVERIFY(m_run->isActive());
        QCOMPARE(m_view->calls.mid(0, 4),
                 (QStringList{u"started"_s, u"list 5 from 2"_s, u"reset 3"_s, u"progress 1/3"_s}));
        QCOMPARE(QUrlQuery(lastUrl()).queryItemValue(u"q"_s, QUrl::FullyDecoded), u"林商店 東京都港区芝公園4"_s);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        answer(SearchPage(u"03-4444-4444"_s, u"林商店"_s, u"東京都港区芝公園4-2-8"_s));
        m_clock->advance(m_deploy.skipPauseMs); // the blank last line
        QVERIFY(!m_run->isActive());
        QCOMPARE(output(),
                 header + row3
                     + Line({u"4"_s, u"林商店"_s, u"東京都港区芝公園4-2-8"_s, u"03-4444-4444"_s,
                             u"https://maps.example.test/maps/"_s})
                     + Line({{}, {}, {}, {}, {}}));
        QCOMPARE(m_view->texts.last(), u"電話番号リストより 3件/3件 処理中..."_s);
        QCOMPARE(m_browser->navigations.size(), 1);
    }

    // In debug mode a share leaves the piece logs of its list rows below 6, named by those rows.
    void shard_debugMode_namesPieceLogsByTheListRow()
    {
        QByteArray lines = "No,会社,住所\r\n";
        for (int i = 0; i < 9; ++i)
            lines += QByteArray::number(i) + ",山田商店,東京都港区芝公園4-2-8\r\n";
        m_listPath = writeList(lines);
        m_dialogs->saveFileNames.enqueue(m_output);
        RunRequest r = request(m_listPath, {0, 1, 2}, true, 1);
        r.shard = RunShard{1, 3}; // list rows 3 to 5
        m_run->Start(r);
        const QString page = SearchPage(u"03-1111-1111"_s, u"山田商店"_s, u"東京都港区芝公園4-2-8"_s);
        answer(page);
        answer(page);
        m_dialogs->answers.enqueue(MessageAnswer::No);
        answer(page);
        QVERIFY(!m_run->isActive());
        QCOMPARE(QDir(m_dir->path()).entryList({u"log*.txt"_s}, QDir::Files, QDir::Name),
                 (QStringList{u"log3.txt"_s, u"log4.txt"_s, u"log5.txt"_s}));
    }

    // The service's "error" answer brings in the code of the day; an empty answer puts the
    // credentials back into the next request.
    void serviceAnswers_steerTheCodeAndTheCredentials()
    {
        start("No,会社,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,東京都港区芝公園4-2-8\r\n"
              "3,森商店,東京都港区芝公園4-2-8\r\n");
        answer(NoEntriesPage());
        QCOMPARE(lastUrl().userName(), u"ab"_s);
        m_today = kToday.addDays(1); // midnight passed: the code stays until the service says "error"
        answer(ServiceAnswer(u"error"_s));
        answer(NoEntriesPage());
        QCOMPARE(QUrlQuery(lastUrl()).queryItemValue(u"c"_s),
                 ComputeDailyAccessCode(m_deploy.serviceSalt, kToday.addDays(1)));
        QVERIFY(lastUrl().userInfo().isEmpty());
        // The service's empty document is one of its answers, not a fault: the row is written
        // without a number at once, and the next service request carries the credentials again.
        answer(EmptyDocument());
        QVERIFY(!m_run->isHolding());
        QVERIFY(m_view->holds.isEmpty());
        QCOMPARE(output().count("\r\n"), 3);
        QVERIFY(output().endsWith(EncodeCp932(u"\"2\",\"川田商店\",\"東京都港区芝公園4-2-8\",\"\",\"\"\r\n"_s)));
        QCOMPARE(lastUrl().path(), u"/maps"_s);
        answer(NoEntriesPage());
        QCOMPARE(lastUrl().path(), u"/api/brenlist/search.php"_s);
        QCOMPARE(lastUrl().userName(), u"ab"_s);
    }
};

QTEST_GUILESS_MAIN(ExtractionRunTest)
#include "extractionrun_test.moc"
