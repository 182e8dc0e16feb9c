// SPDX-License-Identifier: MIT
// The batch runner's live state beside its result file, and `ordela-batch status` over such files.
#include "batch/LiveStateView.h"
#include "batch/ProxyRotation.h"
#include "batch/ShardStatus.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

const QDateTime kStart = QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC);

std::optional<LiveState> ReadState(const QString& resultPath)
{
    QFile file(LiveStatePath(resultPath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ParseLiveState(file.readAll());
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
    QDateTime now = kStart;
    LiveStateView view{nullptr, [this] { return now; }};
    int position = 0;

    void row(qint64 afterMs)
    {
        now = now.addMSecs(afterMs);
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
        d.row(300);  // 0.3 s later: waits for the second to pass
        QCOMPARE(ReadState(result)->rowsDone, 1);
        QTRY_COMPARE_WITH_TIMEOUT(ReadState(result)->rowsDone, 2, 3000);
        for (int i = 0; i < 5; ++i)
            d.row(3000);
        s = ReadState(result);
        QCOMPARE(s->rowsDone, 7);
        // 6 intervals over 15.3 s
        QVERIFY2(qAbs(s->rowsPerMinute - 6 * 60 / 15.3) < 0.01, qPrintable(QString::number(s->rowsPerMinute)));
        QCOMPARE(s->lastRowAt, d.now);

        d.now = d.now.addSecs(5);
        RunHold hold = Refused429();
        hold.leftMs = 60000;
        d.view.runHolding(hold);
        const QDateTime since = d.now;
        // The countdown said a second later does not move the next try.
        d.now = d.now.addSecs(1);
        hold.leftMs = 59000;
        d.view.runHolding(hold);
        QTRY_COMPARE_WITH_TIMEOUT(ReadState(result)->nextTryAt, since.addSecs(60), 3000);
        d.now = d.now.addSecs(29);
        hold.leftMs = 120000;
        d.view.runHolding(hold); // a second try that failed too: held since the first, a new wait
        s = ReadState(result);
        QCOMPARE(s->stage, LiveState::Stage::Holding);
        QCOMPARE(s->holdReason, u"the map site refused: too many requests (HTTP 429)"_s);
        QCOMPARE(s->holdText, InterruptionText(QueryStage::Map, hold.interruption)); // the window's words
        QVERIFY(s->holdText.contains(u"429"_s));
        QCOMPARE(s->nextTryAt, d.now.addSecs(120));
        QCOMPARE(s->holdingSince, since);
        QCOMPARE(s->sources, (LiveSourceCounts{.search = 7}));

        d.now = d.now.addMSecs(100);
        d.view.runFinished(RunEnd::Interrupted); // the end at once, however soon
        s = ReadState(result);
        QCOMPARE(s->stage, LiveState::Stage::Finished);
        QCOMPARE(s->end, LiveState::End::Interrupted);
        QCOMPARE(s->exitCode, 3);
        QCOMPARE(s->updated, d.now);
        QVERIFY(d.view.writeError().isEmpty());

        // A completed run that could not record its shard ends as the process does.
        DrivenView failing;
        const QString other = dir.filePath(u"whole.csv"_s);
        failing.view.setResultPath(other);
        failing.view.listRead(3, 0);
        failing.view.progressReset(3);
        failing.view.runFinished(RunEnd::Completed);
        QCOMPARE(ReadState(other)->end, LiveState::End::Completed);
        failing.view.recordExit(1);
        QCOMPARE(ReadState(other)->end, LiveState::End::Failed);
        QVERIFY(!ReadState(other)->sharded);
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
        LiveStateView live(&console, [] { return kStart; });
        ProxyRotationView rotation(&live, {}, {}, {});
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
            QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(s.resultFile)), s), QString());
        };
        write(0, [](LiveState& s) { s.rowsDone = 200; s.stage = LiveState::Stage::Finished; s.end = LiveState::End::Completed; s.exitCode = 0; });
        write(1, [](LiveState& s) { s.rowsDone = 100; s.rowsPerMinute = 10; s.proxy = u"http://u:***@p:1"_s; });
        write(2, [&](LiveState& s) {
            s.rowsDone = 50;
            s.rowsPerMinute = 5;
            s.stage = LiveState::Stage::Holding;
            s.holdReason = u"the proxy 10.0.0.5:3128 does not answer"_s;
            s.holdingSince = now.addSecs(-120);
        });
        write(4, [&](LiveState& s) { s.rowsDone = 20; s.rowsPerMinute = 4; s.lastRowAt = now.addSecs(-11 * 60); });
        // Another run's file in the same folder is a run of its own.
        LiveState whole;
        whole.resultFile = u"whole.csv"_s;
        whole.shareRows = 10;
        whole.rowsDone = 10;
        whole.stage = LiveState::Stage::Finished;
        whole.end = LiveState::End::Cancelled;
        whole.exitCode = 130;
        whole.updated = now.addSecs(-3);
        QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"whole.csv"_s)), whole), QString());

        const StatusReport report = CollectStatus({dir.path()}, now);
        QCOMPARE(report.shards.size(), 6);
        const QString text = StatusText(report);
        const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 8); // heading, 5 shards, the other run, the whole
        const auto line = [&](const QString& start) {
            for (const QString& l : lines)
                if (l.startsWith(start))
                    return l;
            return QString();
        };
        QVERIFY2(line(u"0/5"_s).contains(u"200/200"_s) && line(u"0/5"_s).contains(u"finished: completed"_s), qPrintable(text));
        QVERIFY2(line(u"1/5"_s).contains(u"100/200"_s) && line(u"1/5"_s).contains(u" 50%"_s)
                     && line(u"1/5"_s).contains(u"10 min"_s) && line(u"1/5"_s).contains(u"running"_s)
                     && line(u"1/5"_s).contains(u"via http://u:***@p:1"_s) && line(u"1/5"_s).contains(u"5 s ago"_s),
                 qPrintable(text));
        QVERIFY2(line(u"2/5"_s).contains(u"holding since 2026-12-13 09:58:00 UTC: the proxy 10.0.0.5:3128 does not answer"_s),
                 qPrintable(text));
        QVERIFY2(line(u"3/5"_s).contains(u"-/200"_s) && line(u"3/5"_s).contains(u"never started"_s), qPrintable(text));
        QVERIFY2(line(u"4/5"_s).contains(u"stale (running"_s), qPrintable(text));
        QVERIFY2(line(u"whole"_s).contains(u"finished: cancelled (exit 130)"_s), qPrintable(text));
        QVERIFY2(lines.constLast().startsWith(u"all: 380/1010 rows (38%), 1/6 shards complete, 2 running, 1 holding, "
                                              "1 failed, 1 never started, 1 stale; end not known yet"_s),
                 qPrintable(text));

        // The same figures for scripts and for Prometheus.
        const QJsonObject json = QJsonDocument::fromJson(StatusJson(report)).object();
        QCOMPARE(json[u"total"_s][u"rowsDone"_s].toInt(), 380);
        QCOMPARE(json[u"total"_s][u"neverStarted"_s].toInt(), 1);
        QCOMPARE(json[u"shards"_s][2][u"holding"_s][u"why"_s].toString(), u"the proxy 10.0.0.5:3128 does not answer"_s);
        QCOMPARE(json[u"shards"_s][3][u"state"_s].toString(), u"never started"_s);
        QCOMPARE(json[u"shards"_s][4][u"stale"_s].toBool(), true);
        const QByteArray prometheus = StatusPrometheus(report);
        for (const char* sample : {"ordela_run_rows_done 380\n", "ordela_run_shards{state=\"never_started\"} 1\n",
                                   "ordela_shard_state{file=\"", "shard=\"2\",shards=\"5\",state=\"holding\"} 1\n",
                                   "ordela_shard_rows_per_minute{", "# TYPE ordela_shard_stale gauge\n"})
            QVERIFY2(prometheus.contains(sample), sample);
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
            QCOMPARE(WriteLiveState(LiveStatePath(dir.filePath(u"s%1.csv"_s.arg(k))), s), QString());
        }
        // Named as result files, the state beside each is read.
        const StatusReport report = CollectStatus({dir.filePath(u"s0.csv"_s), dir.filePath(u"s1.csv"_s)}, now);
        QCOMPARE(report.summary.estimatedEnd, now.addSecs(20 * 60));
        QVERIFY(StatusText(report).contains(u"estimated end 2026-12-13 09:20:00 UTC"_s));
        // A result file with no state beside it is a run that never started.
        const StatusReport missing = CollectStatus({dir.filePath(u"later.csv"_s)}, now);
        QCOMPARE(missing.summary.neverStarted, 1);
    }

    void statusOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("folder") << QStringList{u"out"_s} << QString();
        QTest::newRow("json") << QStringList{u"--json"_s, u"a.csv"_s, u"b.csv"_s} << QString();
        QTest::newRow("watch") << QStringList{u"--watch"_s, u"5"_s, u"out"_s} << QString();
        QTest::newRow("nothing") << QStringList{} << u"status needs the result files"_s;
        QTest::newRow("watch 0") << QStringList{u"--watch"_s, u"0"_s, u"out"_s} << u"--watch needs a number of seconds"_s;
        QTest::newRow("two formats") << QStringList{u"--json"_s, u"--prometheus"_s, u"out"_s} << u"cannot be given together"_s;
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
