// SPDX-License-Identifier: MIT
// The batch runner's live state beside its result file, and `ordela-batch status` over such files.
#include "batch/LiveStateView.h"
#include "batch/ProxyRotation.h"
#include "batch/ShardStatus.h"
#include "support/ManualClock.h"
#include "support/ProcessAndFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

const QDateTime kStart = ManualClock::kStartTime;

std::optional<LiveState> ReadState(const QString& resultPath)
{
    QFile file(LiveStatePath(resultPath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Result<LiveState> state = ParseLiveState(file.readAll());
    if (!state)
        return std::nullopt;
    return std::move(state).value();
}

RunHold Refused429()
{
    RunHold hold;
    hold.interruption.cause = InterruptionCause::Refused;
    hold.interruption.httpStatus = 429;
    return hold;
}

// A view fed as the run feeds it, on a clock the test moves.
struct DrivenView
{
    ManualClock clock;
    LiveStateView view{nullptr, &clock};
    QDateTime now() const { return clock.currentTime(); }
    int position = 0;

    void row(qint64 afterMs)
    {
        clock.advance(afterMs);
        view.progressAdvanced(++position, 0, {});
        view.rowFinished(position - 1, RowOutcome::SearchResults);
    }
};

// Writes down which calls reach it.
struct CallLog final : RunView
{
    QStringList calls;
    void runStarted() override { calls << u"runStarted"_s; }
    void listRead(int, int) override { calls << u"listRead"_s; }
    void progressReset(int) override { calls << u"progressReset"_s; }
    void progressAdvanced(int, int, const QString&) override { calls << u"progressAdvanced"_s; }
    void rowFinished(int, RowOutcome) override { calls << u"rowFinished"_s; }
    void runHolding(const RunHold&) override { calls << u"runHolding"_s; }
    void holdGivenUp(const RunHold&) override { calls << u"holdGivenUp"_s; }
    void holdEnded() override { calls << u"holdEnded"_s; }
    void runEnding(int) override { calls << u"runEnding"_s; }
    void signalCompletion() override { calls << u"signalCompletion"_s; }
    void openResultFile(const QString&) override { calls << u"openResultFile"_s; }
    void closeDuringRun() override { calls << u"closeDuringRun"_s; }
    void runFinished(RunEnd) override { calls << u"runFinished"_s; }
};

} // namespace

class LiveStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every row and state change is on the disk within a second, at most one write a second, the
    // end at once; the rate is that of the last rows.
    void view_writesTheRunsStateAtMostOnceASecond()
    {
        QTemporaryDir dir;
        const QString result = dir.filePath(u"shard-1-of-4.csv"_s);
        DrivenView d;
        d.view.setResultPath(result);
        d.view.setShard(true, RunShard{1, 4}, QByteArray(64, 'a'));
        d.view.setProxy(u"http://alice:***@10.0.0.5:3128"_s);
        d.view.listRead(400, 100);
        d.view.progressReset(100);
        std::optional<LiveState> s = ReadState(result);
        QVERIFY(s);
        QCOMPARE(s->stage, LiveState::Stage::Running);
        QCOMPARE(s->shareRows, 100);
        QCOMPARE(s->listRows, 400);
        QCOMPARE(s->rowsDone, 0);
        QCOMPARE(s->shard.index, 1);
        QCOMPARE(s->proxy, u"http://alice:***@10.0.0.5:3128"_s);

        d.row(2000); // 1 row at 2 s: written at once
        QCOMPARE(ReadState(result)->rowsDone, 1);
        d.row(300); // 0.3 s later: waits for the second to pass
        QCOMPARE(ReadState(result)->rowsDone, 1);
        d.clock.advance(699);
        QCOMPARE(ReadState(result)->rowsDone, 1);
        d.clock.advance(1); // a second after the last write
        QCOMPARE(ReadState(result)->rowsDone, 2);
        for (int i = 0; i < 5; ++i)
            d.row(3000);
        s = ReadState(result);
        QCOMPARE(s->rowsDone, 7);
        // 6 intervals over 16 s
        QVERIFY2(qAbs(s->rowsPerMinute - 6 * 60 / 16.0) < 0.01, qPrintable(QString::number(s->rowsPerMinute)));
        QCOMPARE(s->lastRowAt, d.now());

        d.clock.advance(5000);
        RunHold hold = Refused429();
        hold.leftMs = 60000;
        d.view.runHolding(hold);
        const QDateTime since = d.now();
        // The countdown said a second later does not move the next try.
        d.clock.advance(1000);
        hold.leftMs = 59000;
        d.view.runHolding(hold);
        QCOMPARE(ReadState(result)->nextTryAt, since.addSecs(60));
        d.clock.advance(29000);
        hold.leftMs = 120000;
        d.view.runHolding(hold); // a second try that failed too: held since the first, a new wait
        s = ReadState(result);
        QCOMPARE(s->stage, LiveState::Stage::Holding);
        QCOMPARE(s->holdReason, u"the map site refused: too many requests (HTTP 429)"_s);
        QCOMPARE(s->holdText, InterruptionText(QueryStage::Map, hold.interruption)); // the window's words
        QVERIFY(s->holdText.contains(u"429"_s));
        QCOMPARE(s->nextTryAt, d.now().addSecs(120));
        QCOMPARE(s->holdingSince, since);
        QCOMPARE(s->sources, (LiveSourceCounts{.search = 7}));

        // Nothing changes: the file is renewed all the same, every minute from the list's reading,
        // so a reader sees the run alive.
        d.clock.advance(LiveStateView::kRenewIntervalMs);
        QCOMPARE(ReadState(result)->updated, kStart.addMSecs(LiveStateView::kRenewIntervalMs));

        d.clock.advance(100);
        d.view.runFinished(RunEnd::Interrupted); // the end at once, however soon
        s = ReadState(result);
        QCOMPARE(s->stage, LiveState::Stage::Finished);
        QCOMPARE(s->end, RunEnd::Interrupted);
        QCOMPARE(s->exitCode, 3);
        QCOMPARE(s->updated, d.now());
        QVERIFY(d.view.writeError().isEmpty());
        // A finished run's file is not renewed: it stays as the run left it.
        const QDateTime ended = d.now();
        d.clock.advance(2 * LiveStateView::kRenewIntervalMs);
        QCOMPARE(ReadState(result)->updated, ended);

        // A completed run that could not record its shard ends as the process does.
        DrivenView failing;
        const QString other = dir.filePath(u"whole.csv"_s);
        failing.view.setResultPath(other);
        failing.view.listRead(3, 0);
        failing.view.progressReset(3);
        failing.view.runFinished(RunEnd::Completed);
        QCOMPARE(ReadState(other)->end, RunEnd::Completed);
        failing.view.recordExit(1);
        QCOMPARE(ReadState(other)->end, RunEnd::Failed);
        QVERIFY(!ReadState(other)->sharded);
    }

    // Every end as the state file records it, the process's exit code, the summary's word and
    // status's words: written once, read back by every reader alike. A recorded exit that matches
    // the end keeps it (were the codes written twice, drifting apart would mark every run failed).
    void everyEnd_isRecordedAndReadBackAlike_data()
    {
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<QString>("stateName");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("summaryWord");
        QTest::addColumn<QString>("statusText");
        QTest::newRow("completed") << RunEnd::Completed << u"completed"_s << 0 << u"finished"_s
                                   << u"finished: completed"_s;
        QTest::newRow("cancelled") << RunEnd::Cancelled << u"cancelled"_s << 130 << u"cancelled"_s
                                   << u"finished: cancelled (exit 130)"_s;
        QTest::newRow("interrupted") << RunEnd::Interrupted << u"interrupted"_s << 3 << u"interrupted"_s
                                     << u"finished: interrupted (exit 3)"_s;
        QTest::newRow("failed") << RunEnd::Failed << u"failed"_s << 1 << u"failed"_s << u"finished: failed (exit 1)"_s;
        QTest::newRow("window closed") << RunEnd::Closing << u"failed"_s << 1 << u"stopped"_s
                                       << u"finished: failed (exit 1)"_s;
    }

    void everyEnd_isRecordedAndReadBackAlike()
    {
        QFETCH(RunEnd, end);
        QFETCH(QString, stateName);
        QFETCH(int, exitCode);
        QFETCH(QString, summaryWord);
        QFETCH(QString, statusText);
        QTemporaryDir dir;
        const QString result = dir.filePath(u"out.csv"_s);
        DrivenView d;
        d.view.setResultPath(result);
        d.view.listRead(3, 0);
        d.view.progressReset(3);
        d.view.runFinished(end);
        d.view.recordExit(ExitCodeOf(end));
        QFile file(LiveStatePath(result));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(json.value(u"end"_s).toString(), stateName);
        QCOMPARE(json.value(u"exitCode"_s).toInt(-1), exitCode);
        QCOMPARE(ExitCodeOf(end), exitCode);
        QCOMPARE(QString::fromLatin1(RunEndWords(end).summaryWord), summaryWord);
        const StatusReport report = CollectStatus({result}, d.now());
        QCOMPARE(report.runs.size(), 1);
        QCOMPARE(report.runs.constFirst().shards.constFirst().stateText(), statusText);
    }

    // kRunEnds is the list the readers look names up in: it holds every end, each once, in order.
    void everyEnd_isListed()
    {
        for (size_t i = 0; i < kRunEnds.size(); ++i) {
            QCOMPARE(int(kRunEnds[i]), int(i));
            QVERIFY2(*RunEndWords(kRunEnds[i]).logName, qPrintable(QString::number(i)));
        }
        // An end past the list has no row: RunEndWords' switch would have named it.
        QCOMPARE(QByteArray(RunEndWords(RunEnd(int(kRunEnds.size()))).logName), QByteArray());
        QCOMPARE(ExitCodeOf(RunEnd::NotStarted), kExitArgumentsRefused);
    }

    // The rows by where their line came from, as the window counts them; an earlier file's counts
    // are read back as they were written.
    void view_countsTheRowsBySource()
    {
        QTemporaryDir dir;
        const QString result = dir.filePath(u"out.csv"_s);
        DrivenView d;
        d.view.setResultPath(result);
        d.view.listRead(6, 0);
        d.view.progressReset(6);
        const RowOutcome outcomes[] = {RowOutcome::SearchResults, RowOutcome::PlacePage, RowOutcome::Service,
                                       RowOutcome::NotFound,      RowOutcome::Skipped,   RowOutcome::Service};
        for (const RowOutcome outcome : outcomes) {
            d.view.progressAdvanced(++d.position, 6, {});
            d.view.rowFinished(d.position - 1, outcome);
        }
        d.view.runFinished(RunEnd::Completed);
        const std::optional<LiveState> s = ReadState(result);
        QVERIFY(s);
        QCOMPARE(s->sources, (LiveSourceCounts{.search = 1, .place = 1, .service = 2, .none = 1, .skipped = 1}));
        QCOMPARE(s->sources.total(), s->rowsDone);
        QVERIFY(!s->nextTryAt.isValid());
        QVERIFY(s->holdText.isEmpty());
        // A file written before the counts were: none known.
        QByteArray older = LiveStateJson(*s);
        older.replace("\"sources\"", "\"unknown\"");
        QCOMPARE(ParseLiveState(older)->sources, LiveSourceCounts{});
    }

    // A start refused before the list was read leaves no state: the run never started.
    // The batch runner's views stand in a row between the run and its console: every call of the
    // run reaches the console through them (the give-up figure once did not).
    void viewsInARow_passEveryCallOn()
    {
        CallLog console;
        ManualClock clock;
        LiveStateView live(&console, &clock);
        ProxyRotationView rotation(&live, {}, {}, {}, {});
        RunView& run = rotation;
        run.runStarted();
        run.listRead(3, 0);
        run.progressReset(3);
        run.progressAdvanced(1, 3, u"1"_s);
        run.rowFinished(0, RowOutcome::SearchResults);
        run.runHolding(Refused429());
        run.holdGivenUp(Refused429());
        run.holdEnded();
        run.runEnding(3);
        run.signalCompletion();
        run.openResultFile(u"out.csv"_s);
        run.closeDuringRun();
        run.runFinished(RunEnd::Interrupted);
        QCOMPARE(console.calls,
                 QStringList({u"runStarted"_s, u"listRead"_s, u"progressReset"_s, u"progressAdvanced"_s,
                              u"rowFinished"_s, u"runHolding"_s, u"holdGivenUp"_s, u"holdEnded"_s, u"runEnding"_s,
                              u"signalCompletion"_s, u"openResultFile"_s, u"closeDuringRun"_s, u"runFinished"_s}));
    }

    void view_refusedStart_leavesNoFile()
    {
        QTemporaryDir dir;
        const QString result = dir.filePath(u"out.csv"_s);
        DrivenView d;
        d.view.setResultPath(result);
        d.view.runFinished(RunEnd::NotStarted);
        QVERIFY(!QFile::exists(LiveStatePath(result)));
    }

    // One line per shard that runs, holds, finished or never started; a run that has not moved for
    // 10 minutes is stale; then the whole list.
    void status_overTheShardsOfARun()
    {
        QTemporaryDir dir;
        const QDateTime now = kStart.addSecs(3600);
        const auto write = [&](int k, auto change) {
            LiveState s;
            s.resultFile = u"shard-%1-of-5.csv"_s.arg(k);
            s.listSha256 = QByteArray(64, 'b');
            s.sharded = true;
            s.shard = RunShard{k, 5};
            s.listRows = 1000;
            s.shareRows = 200;
            s.started = kStart;
            s.lastRowAt = now.addSecs(-5);
            s.updated = now.addSecs(-5);
            change(s);
            QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(s.resultFile)), s).error(), QString());
        };
        write(0, [](LiveState& s) {
            s.rowsDone = 200;
            s.stage = LiveState::Stage::Finished;
            s.end = RunEnd::Completed;
            s.exitCode = 0;
        });
        write(1, [](LiveState& s) {
            s.rowsDone = 100;
            s.rowsPerMinute = 10;
            s.proxy = u"http://u:***@p:1"_s;
        });
        write(2, [&](LiveState& s) {
            s.rowsDone = 50;
            s.rowsPerMinute = 5;
            s.stage = LiveState::Stage::Holding;
            s.holdReason = u"the proxy 10.0.0.5:3128 does not answer"_s;
            s.holdingSince = now.addSecs(-120);
        });
        write(4, [&](LiveState& s) {
            s.rowsDone = 20;
            s.rowsPerMinute = 4;
            s.lastRowAt = now.addSecs(-11 * 60);
        });
        // Another run's file in the same folder is a run of its own.
        LiveState whole;
        whole.resultFile = u"whole.csv"_s;
        whole.shareRows = 10;
        whole.rowsDone = 10;
        whole.stage = LiveState::Stage::Finished;
        whole.end = RunEnd::Cancelled;
        whole.exitCode = 130;
        whole.updated = now.addSecs(-3);
        QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"whole.csv"_s)), whole).error(), QString());

        const StatusReport report = CollectStatus({dir.path()}, now);
        QCOMPARE(report.runs.size(), 2);
        QCOMPARE(report.runs[0].shards.size(), 5);
        QCOMPARE(report.exitCode(), 0);
        const QString text = StatusText(report);
        const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
        // Each run: its title, the heading, its shards, its total.
        QCOMPARE(lines.size(), 8 + 4);
        const auto line = [&](const QString& start) {
            for (const QString& l : lines)
                if (l.startsWith(start))
                    return l;
            return QString();
        };
        QVERIFY2(line(u"0/5"_s).contains(u"200/200"_s) && line(u"0/5"_s).contains(u"finished: completed"_s),
                 qPrintable(text));
        QVERIFY2(line(u"1/5"_s).contains(u"100/200"_s) && line(u"1/5"_s).contains(u" 50%"_s)
                     && line(u"1/5"_s).contains(u"10 min"_s) && line(u"1/5"_s).contains(u"running"_s)
                     && line(u"1/5"_s).contains(u"via http://u:***@p:1"_s) && line(u"1/5"_s).contains(u"5 s ago"_s),
                 qPrintable(text));
        QVERIFY2(line(u"2/5"_s).contains(
                     u"holding since 2026-12-13 09:58:00 UTC: the proxy 10.0.0.5:3128 does not answer"_s),
                 qPrintable(text));
        QVERIFY2(line(u"3/5"_s).contains(u"-/200"_s) && line(u"3/5"_s).contains(u"never started"_s), qPrintable(text));
        QVERIFY2(line(u"4/5"_s).contains(u"stale (running"_s), qPrintable(text));
        QVERIFY2(line(u"whole"_s).contains(u"finished: cancelled (exit 130)"_s), qPrintable(text));
        // One total per run: the whole run's rows are not the split run's.
        QVERIFY2(lines.contains(u"total: 370/1000 rows (37%), 1/5 shards complete, 2 running, 1 holding, "
                                "0 failed, 1 never started, 1 stale, 630 rows left; end not known yet"_s),
                 qPrintable(text));
        QVERIFY2(lines.constLast().startsWith(u"total: 10/10 rows (100%), 0/1 shards complete, 0 running, 0 holding, "
                                              "1 failed, 0 never started, 0 rows left"_s),
                 qPrintable(text));
        QVERIFY2(lines.constFirst() == u"run of list bbbbbbbbbbbb (1000 rows) in 5 shards"_s, qPrintable(text));

        // The same figures for scripts and for Prometheus.
        const QJsonObject json = QJsonDocument::fromJson(StatusJson(report)).object();
        const QJsonValue split = json[u"runs"_s][0];
        QCOMPARE(split[u"run"_s].toString(), u"bbbbbbbbbbbb/5"_s);
        QCOMPARE(split[u"total"_s][u"rowsDone"_s].toInt(), 370);
        QCOMPARE(split[u"total"_s][u"rowsLeft"_s].toInt(), 630);
        QCOMPARE(split[u"total"_s][u"neverStarted"_s].toInt(), 1);
        QCOMPARE(split[u"shards"_s][2][u"holding"_s][u"why"_s].toString(),
                 u"the proxy 10.0.0.5:3128 does not answer"_s);
        QCOMPARE(split[u"shards"_s][3][u"state"_s].toString(), u"never started"_s);
        QCOMPARE(split[u"shards"_s][4][u"stale"_s].toBool(), true);
        QCOMPARE(json[u"runs"_s][1][u"total"_s][u"rowsDone"_s].toInt(), 10);
        QCOMPARE(json[u"problems"_s].toArray().size(), 0);
        const QByteArray prometheus = StatusPrometheus(report);
        for (const char* sample :
             {"ordela_run_rows_done{run=\"bbbbbbbbbbbb/5\"} 370\n",
              "ordela_run_rows_left{run=\"bbbbbbbbbbbb/5\"} 630\n",
              "ordela_run_shards{run=\"bbbbbbbbbbbb/5\",state=\"never_started\"} 1\n",
              "ordela_shard_state{run=\"bbbbbbbbbbbb/5\",file=\"", "shard=\"2\",shards=\"5\",state=\"holding\"} 1\n",
              "ordela_shard_rows_per_minute{", "# TYPE ordela_shard_stale gauge\n", "ordela_status_problems 0\n"})
            QVERIFY2(prometheus.contains(sample), sample);
        const QByteArray wholeSample = QByteArray("ordela_run_rows_done{run=\"")
            + QFile::encodeName(dir.filePath(u"whole.csv"_s)) + QByteArray("\"} 10\n");
        QVERIFY2(prometheus.contains(wholeSample), prometheus.constData());
    }

    // Shares that all run with a known rate give the end of the slowest.
    void status_estimatesTheEndFromTheSlowestShare()
    {
        QTemporaryDir dir;
        const QDateTime now = kStart;
        for (int k = 0; k < 2; ++k) {
            LiveState s;
            s.sharded = true;
            s.listSha256 = QByteArray(64, 'c');
            s.shard = RunShard{k, 2};
            s.listRows = 200;
            s.shareRows = 100;
            s.rowsDone = 40;
            s.rowsPerMinute = k == 0 ? 6 : 3; // 10 min and 20 min left
            s.lastRowAt = now;
            s.updated = now;
            QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"s%1.csv"_s.arg(k))), s).error(), QString());
        }
        // Named as result files, the state beside each is read.
        const StatusReport report = CollectStatus({dir.filePath(u"s0.csv"_s), dir.filePath(u"s1.csv"_s)}, now);
        QCOMPARE(report.runs.size(), 1);
        QCOMPARE(report.runs[0].summary.estimatedEnd, now.addSecs(20 * 60));
        QVERIFY(StatusText(report).contains(u"estimated end 2026-12-13 09:20:00 UTC"_s));
    }

    // Shards of two lists in one folder, and the same list split twice: a block and a total each,
    // never one sum. A share that ended with exit 3 shows the rows it has left.
    void status_groupsByListAndShardCount()
    {
        QTemporaryDir dir;
        const QDateTime now = kStart;
        const auto write = [&](const QString& file, char list, int k, int n, auto change) {
            LiveState s;
            s.resultFile = file;
            s.listSha256 = QByteArray(64, list);
            s.sharded = true;
            s.shard = RunShard{k, n};
            s.listRows = 200;
            s.shareRows = ShardRowRange(200, s.shard).count;
            s.rowsDone = 50;
            s.rowsPerMinute = 5;
            s.lastRowAt = now;
            s.updated = now;
            change(s);
            QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(file)), s).error(), QString());
        };
        const auto keep = [](LiveState&) {};
        write(u"c-0-of-2.csv"_s, 'c', 0, 2, keep);
        write(u"c-1-of-2.csv"_s, 'c', 1, 2, [](LiveState& s) {
            s.rowsDone = 100;
            s.stage = LiveState::Stage::Finished;
            s.end = RunEnd::Completed;
            s.exitCode = 0;
        });
        write(u"d-0-of-2.csv"_s, 'd', 0, 2, [](LiveState& s) {
            s.listRows = 16;
            s.shareRows = 8;
            s.rowsDone = 0;
            s.rowsPerMinute = 0;
            s.stage = LiveState::Stage::Finished;
            s.end = RunEnd::Interrupted;
            s.exitCode = 3;
        });
        write(u"c3-2-of-3.csv"_s, 'c', 2, 3, keep);

        const StatusReport report = CollectStatus({dir.path()}, now);
        QCOMPARE(report.runs.size(), 3);
        const QString text = StatusText(report);
        const QStringList blocks = text.split(u"\n\n"_s);
        QCOMPARE(blocks.size(), 3);
        const struct
        {
            const char* title;
            const char* total;
            const char* shardLine; // a piece of one of its shard lines
        } expected[] = {
            {"run of list cccccccccccc (200 rows) in 3 shards",
             "total: 50/200 rows (25%), 0/3 shards complete, 1 running, 0 holding, 0 failed, 2 never started, "
             "150 rows left; end not known yet",
             "0/3     -/66"},
            {"run of list cccccccccccc (200 rows) in 2 shards",
             "total: 150/200 rows (75%), 1/2 shards complete, 1 running, 0 holding, 0 failed, 0 never started, "
             "50 rows left; estimated end 2026-12-13 09:10:00 UTC",
             "0/2     50/100        50%       5.0 10 min"},
            {"run of list dddddddddddd (16 rows) in 2 shards",
             "total: 0/16 rows (0%), 0/2 shards complete, 0 running, 0 holding, 1 failed, 1 never started, "
             "16 rows left; resume what ended early to go on",
             "0/2     0/8            0%         - 8 rows"},
        };
        for (const auto& e : expected) {
            const auto block = std::find_if(blocks.begin(), blocks.end(),
                                            [&](const QString& b) { return b.startsWith(QLatin1StringView(e.title)); });
            QVERIFY2(block != blocks.end(), qPrintable(text));
            QVERIFY2(block->contains(QLatin1StringView(e.total)), qPrintable(*block));
            QVERIFY2(block->contains(QLatin1StringView(e.shardLine)), qPrintable(*block));
        }

        // The figures for scripts and Prometheus follow the same runs.
        const QJsonArray runs = QJsonDocument::fromJson(StatusJson(report)).object()[u"runs"_s].toArray();
        QCOMPARE(runs.size(), 3);
        QMap<QString, QJsonObject> byRun;
        for (const QJsonValue& run : runs)
            byRun.insert(run[u"run"_s].toString(), run.toObject());
        QCOMPARE(byRun[u"cccccccccccc/2"_s][u"total"_s][u"rowsDone"_s].toInt(), 150);
        QCOMPARE(byRun[u"dddddddddddd/2"_s][u"total"_s][u"rowsLeft"_s].toInt(), 16);
        QCOMPARE(byRun[u"dddddddddddd/2"_s][u"shards"_s][0][u"rowsLeft"_s].toInt(), 8);
        QCOMPARE(byRun[u"dddddddddddd/2"_s][u"shards"_s][0][u"secondsLeft"_s], QJsonValue());
        QCOMPARE(byRun[u"cccccccccccc/3"_s][u"shards"_s].toArray().size(), 3);
        const QByteArray prometheus = StatusPrometheus(report);
        for (const char* sample :
             {"ordela_run_rows_done{run=\"cccccccccccc/2\"} 150\n", "ordela_run_rows_done{run=\"cccccccccccc/3\"} 50\n",
              "ordela_run_rows_left{run=\"dddddddddddd/2\"} 16\n",
              "ordela_run_shards{run=\"dddddddddddd/2\",state=\"failed\"} 1\n"})
            QVERIFY2(prometheus.contains(sample), sample);
    }

    // What cannot be shown is named with its reason, and the exit code says so; the runs that can be
    // read are still shown.
    void status_namesWhatItCannotRead_data()
    {
        QTest::addColumn<QString>("given");      // "state": FILE.state.json; "result": FILE; "folder": its folder
        QTest::addColumn<QByteArray>("content"); // the state file's bytes; "-": no state file
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("exitCode");
        const QByteArray finished = "\"state\":\"finished\",\"exitCode\":3,\"updated\":\"2026-12-13T09:00:00.000Z\"";
        QTest::newRow("a JSON array") << u"state"_s << QByteArray("[1,2,3]") << u"not a state file (a JSON array)"_s
                                      << 1;
        QTest::newRow("a JSON array in a folder")
            << u"folder"_s << QByteArray("[1,2,3]") << u"not a state file (a JSON array)"_s << 1;
        QTest::newRow("not JSON") << u"result"_s << QByteArray("\x1b[2Jgarbage") << u"not a state file ("_s << 1;
        QTest::newRow("empty") << u"state"_s << QByteArray() << u"not a state file ("_s << 1;
        QTest::newRow("an object without format")
            << u"state"_s << QByteArray("{}") << u"not a state file (no format)"_s << 1;
        QTest::newRow("another version") << u"state"_s << QByteArray("{\"format\":2}")
                                         << u"a state file of another version"_s << 1;
        QTest::newRow("an unknown end") << u"state"_s
                                        << QByteArray("{\"format\":1,\"end\":\"exploded\"," + finished + "}")
                                        << u"an unknown end \"exploded\""_s << 1;
        QTest::newRow("an unknown state") << u"state"_s << QByteArray("{\"format\":1,\"state\":\"dancing\"}")
                                          << u"an unknown state \"dancing\""_s << 1;
        QTest::newRow("a fingerprint that is no SHA-256")
            << u"state"_s
            << QByteArray("{\"format\":1,\"listSha256\":\"\\u001b[2J\",\"end\":\"failed\"," + finished + "}")
            << u"its list fingerprint is not SHA-256"_s << 1;
        QTest::newRow("a result file without its state")
            << u"result"_s << QByteArray("-") << u"no state file beside it (x.csv.state.json)"_s << 2;
        QTest::newRow("a path that does not exist") << u"missing"_s << QByteArray("-") << u"does not exist"_s << 2;
        QTest::newRow("a state file that does not exist") << u"state"_s << QByteArray("-") << u"does not exist"_s << 2;
        QTest::newRow("a folder without state files")
            << u"folder"_s << QByteArray("-") << u"no run's state file in this folder"_s << 2;
        QTest::newRow("a FIFO") << u"state"_s << QByteArray("fifo") << u"not a regular file"_s << 1;
    }
    void status_namesWhatItCannotRead()
    {
        QFETCH(QString, given);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"shards"_s);
        QVERIFY(QDir().mkpath(folder));
        const QString result = QDir(folder).filePath(u"x.csv"_s);
        if (given == u"result")
            WriteFileBytes(result, "\"header\"\r\n");
        if (content == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(LiveStatePath(result)).constData(), 0600), 0);
        else if (content != "-")
            WriteFileBytes(LiveStatePath(result), content);
        // A run that can be read, given beside it.
        LiveState good;
        good.shareRows = 3;
        good.rowsDone = 1;
        good.updated = kStart;
        const QString goodResult = dir.filePath(u"good.csv"_s);
        QCOMPARE(WriteLiveState(LiveStatePath(goodResult), good).error(), QString());

        const QString path = given == u"state" ? LiveStatePath(result)
            : given == u"folder"               ? folder
            : given == u"result"               ? result
                                               : dir.filePath(u"nowhere/x.csv"_s);
        const StatusReport report = CollectStatus({goodResult, path}, kStart);
        QCOMPARE(report.runs.size(), 1);
        QCOMPARE(report.problems.size(), 1);
        const QString text = report.problems[0].text();
        QVERIFY2(text.contains(
                     QDir::toNativeSeparators(given == u"folder" && content == "-" ? folder : path.section(u'/', -1)))
                     && text.contains(reason),
                 qPrintable(text));
        QVERIFY2(!text.contains(u'\x1b') && !text.contains(u"no error occurred"_s), qPrintable(text));
        QCOMPARE(report.exitCode(), exitCode);
        QCOMPARE(QJsonDocument::fromJson(StatusJson(report)).object()[u"problems"_s][0][u"reason"_s].toString(),
                 PrintableText(report.problems[0].reason));
        QVERIFY(StatusPrometheus(report).contains("ordela_status_problems 1\n"));
    }

    // Text from a state file and the file names reach a terminal without control characters: no
    // escape sequence from a file can clear the screen, set the title or turn the text around.
    void status_takesControlCharactersOut()
    {
        QTemporaryDir dir;
        LiveState s;
        s.sharded = true;
        s.shard = RunShard{0, 2};
        s.listSha256 = QByteArray(64, 'e');
        s.shareRows = 5;
        s.stage = LiveState::Stage::Holding;
        s.holdReason = u"\x1b[2J\x1b]0;owned\x07the map site\u202E refused"_s + QChar(0x9b) + u"31m"_s;
        s.holdingSince = kStart;
        s.proxy = u"http://\x1b[31mproxy:3128"_s;
        s.updated = kStart;
        QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"e\x1b[1m-0-of-2.csv"_s)), s).error(), QString());
        const StatusReport report = CollectStatus({dir.path()}, kStart);
        const QString text = StatusText(report);
        QVERIFY2(text.contains(u"[2J]0;ownedthe map site refused31m"_s) && text.contains(u"via http://[31mproxy:3128"_s)
                     && text.contains(u"e[1m-1-of-2.csv"_s),
                 qPrintable(text));
        for (const QString& out :
             {text, QString::fromUtf8(StatusPrometheus(report)), QString::fromUtf8(StatusJson(report))}) {
            for (const QChar c : out)
                QVERIFY2(c == u'\n' || (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format),
                         qPrintable(QStringLiteral("U+%1 in:\n%2").arg(int(c.unicode()), 4, 16, QChar(u'0')).arg(out)));
        }
    }

    // Figures no run can have written print as "?", never as a number.
    void status_showsAbsurdFiguresAsUnknown_data()
    {
        QTest::addColumn<QByteArray>("figures"); // JSON members of the state file
        QTest::addColumn<QString>("rows");       // its line's rows column
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("left");
        QTest::newRow("plausible") << QByteArray(R"("shareRows":100,"rowsDone":40,"rowsPerMinute":6)") << u"40/100"_s
                                   << u"6.0"_s << u"10 min"_s;
        QTest::newRow("a rate of 1e308") << QByteArray(R"("shareRows":100,"rowsDone":40,"rowsPerMinute":1e308)")
                                         << u"40/100"_s << u"?"_s << u"60 rows"_s;
        QTest::newRow("a negative rate") << QByteArray(R"("shareRows":100,"rowsDone":40,"rowsPerMinute":-5)")
                                         << u"40/100"_s << u"?"_s << u"60 rows"_s;
        QTest::newRow("a rate so small no end comes")
            << QByteArray(R"("shareRows":100,"rowsDone":40,"rowsPerMinute":1e-300)") << u"40/100"_s << u"0.0"_s
            << u"60 rows"_s;
        QTest::newRow("negative rows done")
            << QByteArray(R"("shareRows":100,"rowsDone":-3,"rowsPerMinute":6)") << u"?/100"_s << u"6.0"_s << u"?"_s;
        QTest::newRow("1e308 rows done") << QByteArray(R"("shareRows":100,"rowsDone":1e308,"rowsPerMinute":6)")
                                         << u"?/100"_s << u"6.0"_s << u"?"_s;
        QTest::newRow("more done than the share")
            << QByteArray(R"("shareRows":100,"rowsDone":150,"rowsPerMinute":6)") << u"?/100"_s << u"6.0"_s << u"?"_s;
        QTest::newRow("half a row") << QByteArray(R"("shareRows":2.5,"rowsDone":1,"rowsPerMinute":6)") << u"1/?"_s
                                    << u"6.0"_s << u"?"_s;
        QTest::newRow("rows as text") << QByteArray(R"("shareRows":"100","rowsDone":1,"rowsPerMinute":6)") << u"1/?"_s
                                      << u"6.0"_s << u"?"_s;
    }
    void status_showsAbsurdFiguresAsUnknown()
    {
        QFETCH(QByteArray, figures);
        QFETCH(QString, rows);
        QFETCH(QString, rate);
        QFETCH(QString, left);
        QTemporaryDir dir;
        WriteFileBytes(dir.filePath(u"x.csv.state.json"_s),
                       R"({"format":1,"state":"running","updated":"2026-12-13T09:00:00.000Z",)" + figures + "}");
        const StatusReport report = CollectStatus({dir.path()}, kStart);
        QCOMPARE(report.problems.size(), 0);
        const QStringList lines = StatusText(report).split(u'\n');
        const QStringList columns = lines.value(2).split(u' ', Qt::SkipEmptyParts);
        QVERIFY2(columns.size() > 5, qPrintable(lines.join(u'\n')));
        QCOMPARE(columns[1], rows);
        QCOMPARE(columns[3], rate);
        QVERIFY2(lines.value(2).contains(u' ' + left + u' '), qPrintable(lines.value(2)));
        const QString text = StatusText(report) + QString::fromUtf8(StatusPrometheus(report));
        for (const char* absurd : {"e+", "inf", "nan", "-3 ", "150", "308"})
            QVERIFY2(!text.contains(QLatin1StringView(absurd)), qPrintable(text));
    }

    // The program: its exit code says whether every path could be shown, the reasons go to standard
    // error, and --watch into a pipe writes no terminal codes.
    void statusProgram_exitCodesAndWatchIntoAPipe()
    {
        QTemporaryDir dir;
        LiveState good;
        good.shareRows = 3;
        good.updated = QDateTime::currentDateTimeUtc();
        QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"good.csv"_s)), good).error(), QString());
        WriteFileBytes(dir.filePath(u"array.csv.state.json"_s), "[1,2,3]");
        const struct
        {
            QStringList paths;
            int exitCode;
            QByteArray err;
        } cases[] = {
            {{dir.filePath(u"good.csv"_s)}, 0, ""},
            {{dir.filePath(u"good.csv"_s), dir.filePath(u"array.csv"_s)},
             1,
             "array.csv.state.json: not a state file (a JSON array)"},
            {{dir.filePath(u"good.csv"_s), dir.filePath(u"gone.csv"_s)}, 2, "gone.csv: does not exist"},
        };
        for (const auto& c : cases) {
            QProcess status;
            EndWithTheTest(status);
            status.start(QStringLiteral(ORDELA_BATCH_BINARY), QStringList{u"status"_s} + c.paths);
            const ProcessEnd end = WaitForEnd(status, 30000);
            QCOMPARE(end.exitCode, c.exitCode);
            QVERIFY2(end.out.contains("run of the whole list: ") && end.out.contains("good.csv"), end.out.constData());
            QVERIFY2(c.err.isEmpty() ? end.err.isEmpty() : end.err.contains(c.err), end.err.constData());
        }

        QProcess watch;
        EndWithTheTest(watch);
        watch.start(QStringLiteral(ORDELA_BATCH_BINARY),
                    {u"status"_s, u"--watch"_s, u"1"_s, dir.filePath(u"good.csv"_s)});
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (out.count("total: ") < 2 && waited.elapsed() < 30000 && watch.state() != QProcess::NotRunning) {
            watch.waitForReadyRead(1000);
            out += watch.readAllStandardOutput();
        }
        watch.kill();
        watch.waitForFinished();
        QVERIFY2(out.count("total: ") >= 2, out.constData());
        QVERIFY2(!out.contains('\x1b'), out.constData());
    }

    void statusOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("folder") << QStringList{u"out"_s} << QString();
        QTest::newRow("json") << QStringList{u"--json"_s, u"a.csv"_s, u"b.csv"_s} << QString();
        QTest::newRow("watch") << QStringList{u"--watch"_s, u"5"_s, u"out"_s} << QString();
        QTest::newRow("nothing") << QStringList{} << u"status needs the result files"_s;
        QTest::newRow("watch 0") << QStringList{u"--watch"_s, u"0"_s, u"out"_s}
                                 << u"--watch needs a number of seconds"_s;
        QTest::newRow("two formats") << QStringList{u"--json"_s, u"--prometheus"_s, u"out"_s}
                                     << u"cannot be given together"_s;
    }
    void statusOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const StatusOptionsParse parse = ParseStatusOptions(args);
        QCOMPARE(parse.ok, error.isEmpty());
        QVERIFY2(parse.errorString.contains(error), qPrintable(parse.errorString));
    }
};

QTEST_GUILESS_MAIN(LiveStateTest)
#include "livestate_test.moc"
