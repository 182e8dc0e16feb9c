// SPDX-License-Identifier: MIT
// A list split into shards, each run by its own ordela-batch process with its own browser profile (as
// on its own machine) against the stand-in map site and the real directory service, then merged: the
// merged file must be the bytes of one whole run. Also a shard killed and resumed, and the two
// recipes' scripts: the Kubernetes Job's entry point for every index, and GNU parallel over ssh.
#include "batch/LiveState.h"
#include "batch/ShardIdentity.h"
#include "support/BatchRunFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

// Browsers started at once; more than this on a small machine only stretches every wait.
constexpr int MaxParallel = 3;

// Three rows and no header line: fewer rows than shares.
const char kShortList[] = "\xEF\xBB\xBF"
                          "201,山田商店,東京都港区芝公園4-2-8\r\n"
                          "\r\n"
                          "202,森木材株式会社,愛知県名古屋市中区栄3-1-1\r\n";

struct Finished
{
    int exitCode = -1;
    QByteArray err;
};

} // namespace

class ShardsTest : public QObject
{
    Q_OBJECT

private:
    BatchRunFixture m_run{QStringLiteral(ORDELA_BATCH_BINARY), QStringLiteral(ORDELA_DIRECTORY_BINARY)};
    QHash<QString, QByteArray> m_wholeRuns; // list file name + header option -> the whole run's bytes

    QString path(const QString& name) const { return m_run.path(name); }

    // Both streams in one: the entry scripts print to standard output what the programs say on error.
    static Finished finish(QProcess& process)
    {
        const ProcessEnd end = WaitForEnd(process, kSharesTestTimeoutMs);
        return Finished{end.exitCode, end.err + end.out};
    }

    // Runs every argument list as its own ordela-batch, at most MaxParallel at a time.
    std::vector<Finished> runBatches(const QList<QStringList>& runs)
    {
        std::vector<Finished> results(size_t(runs.size()));
        std::vector<std::unique_ptr<QProcess>> running(size_t(runs.size()));
        qsizetype next = 0;
        qsizetype done = 0;
        while (done < runs.size()) {
            qsizetype active = 0;
            for (const auto& p : running)
                active += p && p->state() != QProcess::NotRunning ? 1 : 0;
            while (active < MaxParallel && next < runs.size()) {
                running[size_t(next)] = m_run.startBatch(runs.at(next));
                ++next;
                ++active;
            }
            QTest::qWait(50);
            for (size_t i = 0; i < running.size(); ++i) {
                if (running[i] && running[i]->state() == QProcess::NotRunning) {
                    results[i] = finish(*running[i]);
                    running[i].reset();
                    ++done;
                }
            }
        }
        return results;
    }

    // The folder the GNU parallel recipe runs in, holding the list and the settings, and its
    // environment: the ssh stand-in, whose machines' home folders lie under `machines`. Empty when the
    // folder cannot be set up.
    QProcessEnvironment parallelRecipeFolder(const QString& here, const QString& machines)
    {
        if (!QDir().mkpath(here) || !QFile::copy(path(u"list.csv"_s), here + u"/list.csv"_s)
            || !QFile::copy(m_run.deployPath(), here + u"/deploy.ini"_s))
            return {};
        QProcessEnvironment env = m_run.environment();
        env.insert(u"PARALLEL_SSH"_s, QStringLiteral(ORDELA_SOURCE_DIR "/tests/batch/ssh-standin.sh"));
        env.insert(u"ORDELA_TEST_MACHINES"_s, machines);
        env.insert(u"HOME"_s, here); // GNU parallel keeps its own files under HOME
        return env;
    }

    QStringList options(bool header) const
    {
        QStringList o{u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s, u"0"_s};
        o << u"--deploy"_s << m_run.deployPath();
        if (!header)
            o << u"--no-header"_s;
        return o;
    }

    static QString shardName(const QString& prefix, int k, int n)
    {
        return u"%1-%2-of-%3.csv"_s.arg(prefix).arg(k).arg(n);
    }

    // What one uninterrupted run over the whole list writes: for the end-to-end list with its header,
    // the hand-written file; otherwise one whole run's output.
    QByteArray wholeRun(const QString& list, bool header)
    {
        if (list == u"list.csv" && header)
            return m_run.sites().expected();
        const QString key = list + (header ? u"+header"_s : u"-header"_s);
        if (!m_wholeRuns.contains(key)) {
            const QString output = path(u"whole-"_s + key + u".csv"_s);
            const std::vector<Finished> f
                = runBatches({QStringList{path(list), u"--output"_s, output} + options(header)});
            if (f[0].exitCode != 0)
                qWarning("%s", f[0].err.constData());
            m_wholeRuns.insert(key, ReadFileBytes(output));
        }
        return m_wholeRuns.value(key);
    }

    Finished merge(const QString& output, const QStringList& shards)
    {
        auto process = m_run.startBatch(QStringList{u"merge"_s, output} + shards);
        return finish(*process);
    }

    // `ordela-batch status --json` over the result files.
    QJsonObject status(const QStringList& results)
    {
        auto process = m_run.startBatch(QStringList{u"status"_s, u"--json"_s} + results);
        const ProcessEnd end = WaitForEnd(*process, kSharesTestTimeoutMs);
        if (end.exitCode != 0)
            qWarning("status: %s", end.err.constData());
        return QJsonDocument::fromJson(end.out).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_run.setUp({.profilePerProcess = true}); // as if each process ran on a machine of its own
        if (QTest::currentTestFailed())
            return;
        WriteFileBytes(path(u"short.csv"_s), kShortList);
    }

    // Every share run at once, each counting its own rows; the merge gives the whole run's bytes.
    void shards_mergeIntoTheWholeRunsBytes_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("header");
        QTest::addColumn<int>("count");
        QTest::newRow("1 share") << u"list.csv"_s << true << 1;
        QTest::newRow("2 shares") << u"list.csv"_s << true << 2;
        QTest::newRow("3 shares") << u"list.csv"_s << true << 3;
        QTest::newRow("7 shares") << u"list.csv"_s << true << 7;
        QTest::newRow("3 shares, no header line") << u"list.csv"_s << false << 3;
        QTest::newRow("7 shares of 3 rows, no header line") << u"short.csv"_s << false << 7;
    }
    void shards_mergeIntoTheWholeRunsBytes()
    {
        QFETCH(QString, list);
        QFETCH(bool, header);
        QFETCH(int, count);
        const QByteArray expected = wholeRun(list, header);
        QVERIFY(expected.count('\n') >= 4);

        const QString prefix = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_').remove(u',');
        QList<QStringList> runs;
        QStringList shards;
        for (int k = 0; k < count; ++k) {
            shards << path(shardName(prefix, k, count));
            runs << QStringList{path(list), u"--shard"_s, u"%1/%2"_s.arg(k).arg(count), u"--output"_s, shards.last()}
                    + options(header);
        }
        const std::vector<Finished> results = runBatches(runs);
        const int listRows = int(expected.count('\n')) - 1;
        for (int k = 0; k < count; ++k) {
            const Finished& f = results[size_t(k)];
            QVERIFY2(f.exitCode == 0, f.err.constData());
            const ShardIdentityRead read = ReadShardIdentity(shards[k]);
            QVERIFY2(read.identity, qPrintable(read.errorString));
            QVERIFY(read.identity->complete);
            QCOMPARE(read.identity->listRows, listRows);
            // The progress and the summary count the share's rows.
            const int rows = read.identity->rows.count;
            QVERIFY2(f.err.contains(u"finished: %1/%1 rows"_s.arg(rows).toLatin1()), f.err.constData());
        }

        const QString output = path(prefix + u"-merged.csv"_s);
        std::reverse(shards.begin(), shards.end()); // the order on the command line does not matter
        const Finished merged = merge(output, shards);
        QVERIFY2(merged.exitCode == 0, merged.err.constData());
        QCOMPARE(ReadFileBytes(output), expected);
    }

    // A shard killed in the middle is incomplete and the merge refuses it; resumed, it goes on after
    // its last line without asking its done rows again, and the merge gives the whole run's bytes.
    void killedShard_isRefused_thenResumedAndMerged()
    {
        const QString first = path(u"killed-0-of-2.csv"_s);
        const QString second = path(u"killed-1-of-2.csv"_s);
        const auto arguments = [this](int k, const QString& output, const QStringList& more = {}) {
            return QStringList{path(u"list.csv"_s), u"--shard"_s, u"%1/2"_s.arg(k), u"--output"_s, output}
            + options(true) + more;
        };
        QVERIFY(runBatches({arguments(0, first)}).at(0).exitCode == 0);

        // Share 1/2 holds list rows 5 to 9: the blank line, then the pop-up page's company.
        auto process = m_run.startBatch(arguments(1, second));
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += process->readAllStandardError();
                return err.contains("row 3/5");
            },
            kSharesTestTimeoutMs));
        ::kill(pid_t(process->processId()), SIGKILL);
        process->waitForFinished();
        const int popupSearches = m_run.sites().map().searches(u"ポップアップ商店"_s);
        const ShardIdentityRead killed = ReadShardIdentity(second);
        QVERIFY(killed.identity && !killed.identity->complete);

        // One view of both: the finished share, the killed one still "running" where it stopped; the
        // view only reads.
        const QByteArray stateBefore = ReadFileBytes(LiveStatePath(second));
        const QJsonObject killedView = status({first, second});
        // One run: the two shares of one list.
        QCOMPARE(killedView[u"runs"_s].toArray().size(), 1);
        const QJsonValue killedRun = killedView[u"runs"_s][0];
        QCOMPARE(killedRun[u"shards"_s][0][u"end"_s].toString(), u"completed"_s);
        QCOMPARE(killedRun[u"shards"_s][1][u"state"_s].toString(), u"running"_s);
        // Its share is known; its rows are those of its last write (at most a second behind the file).
        QCOMPARE(killedRun[u"shards"_s][1][u"shareRows"_s].toInt(), 5);
        QCOMPARE(killedRun[u"total"_s][u"complete"_s].toInt(), 1);
        QCOMPARE(ReadFileBytes(LiveStatePath(second)), stateBefore);

        const QString output = path(u"killed-merged.csv"_s);
        const Finished refused = merge(output, {first, second});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(QFile::encodeName(second)) && refused.err.contains("incomplete"),
                 refused.err.constData());
        QVERIFY(!QFileInfo::exists(output));

        const Finished resumed = runBatches({arguments(1, second, {u"--resume"_s})}).at(0);
        QVERIFY2(resumed.exitCode == 0, resumed.err.constData());
        QCOMPARE(m_run.sites().map().searches(u"ポップアップ商店"_s), popupSearches); // row 2/5 was not asked again
        QVERIFY2(!resumed.err.contains("row 2/5:"), resumed.err.constData());
        const QJsonObject resumedView = status({first, second});
        const QJsonValue resumedTotal = resumedView[u"runs"_s][0][u"total"_s];
        QCOMPARE(resumedTotal[u"complete"_s].toInt(), 2);
        QCOMPARE(resumedTotal[u"rowsDone"_s].toInt(), resumedTotal[u"rows"_s].toInt());
        QCOMPARE(resumedTotal[u"rowsLeft"_s].toInt(), 0);
        const Finished merged = merge(output, {first, second});
        QVERIFY2(merged.exitCode == 0, merged.err.constData());
        QCOMPARE(ReadFileBytes(output), wholeRun(u"list.csv"_s, true));
    }

    // The Kubernetes Indexed Job's entry script, as the cluster runs it: one process per completion
    // index with JOB_COMPLETION_INDEX set, and the merge Job started at the same time, which waits
    // for every shard before it merges.
    void jobEntryScript_eachIndexThenTheMerge()
    {
        const int count = 3;
        QProcessEnvironment env = m_run.environment();
        env.insert(u"ORDELA_SHARDS"_s, QString::number(count));
        env.insert(u"ORDELA_LIST"_s, path(u"list.csv"_s));
        env.insert(u"ORDELA_SHARD_DIR"_s, path(u"job/shards"_s));
        env.insert(u"ORDELA_RESULT"_s, path(u"job/result.csv"_s));
        env.insert(u"ORDELA_DEPLOY"_s, m_run.deployPath());
        env.insert(u"ORDELA_BATCH_OPTIONS"_s, u"--company 1 --address 2 --key 0"_s);
        env.insert(u"ORDELA_MERGE_POLL_SECONDS"_s, u"1"_s);
        const QString script = QStringLiteral(ORDELA_SOURCE_DIR "/deploy/ordela-job.sh");

        auto merger = m_run.startProgram(u"sh"_s, {script, u"merge"_s}, env);
        std::vector<std::unique_ptr<QProcess>> pods;
        for (int k = 0; k < count; ++k) {
            QProcessEnvironment pod = m_run.environment(); // its own profile, as its own pod has
            for (const QString& name : env.keys()) {
                if (name != u"XDG_DATA_HOME")
                    pod.insert(name, env.value(name));
            }
            pod.insert(u"JOB_COMPLETION_INDEX"_s, QString::number(k));
            pods.push_back(m_run.startProgram(u"sh"_s, {script, u"shard"_s}, pod));
        }
        for (auto& pod : pods) {
            const Finished f = finish(*pod);
            QVERIFY2(f.exitCode == 0, f.err.constData());
        }
        const Finished merged = finish(*merger);
        QVERIFY2(merged.exitCode == 0, merged.err.constData());
        QVERIFY2(merged.err.contains("waiting for"), merged.err.constData()); // it did wait for the shards
        QCOMPARE(ReadFileBytes(path(u"job/result.csv"_s)), wholeRun(u"list.csv"_s, true));

        // An index beyond the Job's completions is a broken manifest: refused before anything runs.
        QProcessEnvironment beyond = env;
        beyond.insert(u"JOB_COMPLETION_INDEX"_s, QString::number(count));
        const Finished refused = finish(*m_run.startProgram(u"sh"_s, {script, u"shard"_s}, beyond));
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("is not below ORDELA_SHARDS"), refused.err.constData());
    }

    // The entry script's refusals: each ends with a message of its own instead of waiting forever or
    // merging what is not this list's.
    void jobEntryScript_refusesAndGivesUp_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no batch options") << u"shard"_s << u"no options"_s << 2 << u"ORDELA_BATCH_OPTIONS must name"_s;
        QTest::newRow("complete shards of another list")
            << u"merge"_s << u"old shards"_s << 2 << u"a shard of another list than"_s;
        QTest::newRow("a shard refused") << u"merge"_s << u"refused shard"_s << 1
                                         << u"shard 1/3 was refused (exit code 2"_s;
        QTest::newRow("the shards Job out of retries")
            << u"merge"_s << u"failures"_s << 1 << u"failed 3 times, more than the shards Job's 2 retries"_s;
    }
    void jobEntryScript_refusesAndGivesUp()
    {
        QFETCH(QString, mode);
        QFETCH(QString, setUp);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const QString work = path(u"job-"_s + QString(setUp).replace(u' ', u'-'));
        const QString shards = work + u"/shards"_s;
        QVERIFY(QDir().mkpath(shards));
        QProcessEnvironment env = m_run.environment();
        env.insert(u"ORDELA_SHARDS"_s, u"3"_s);
        env.insert(u"ORDELA_LIST"_s, path(u"list.csv"_s));
        env.insert(u"ORDELA_SHARD_DIR"_s, shards);
        env.insert(u"ORDELA_RESULT"_s, work + u"/result.csv"_s);
        env.insert(u"ORDELA_DEPLOY"_s, m_run.deployPath());
        env.insert(u"ORDELA_MERGE_POLL_SECONDS"_s, u"1"_s);
        env.insert(u"ORDELA_SHARD_RETRIES"_s, u"2"_s);
        env.insert(u"JOB_COMPLETION_INDEX"_s, u"1"_s);
        const QString script = QStringLiteral(ORDELA_SOURCE_DIR "/deploy/ordela-job.sh");

        if (setUp == u"old shards") {
            // Three complete shards of an earlier list, left in the folder.
            for (int k = 0; k < 3; ++k) {
                const QString file = shards + u"/shard-%1-of-3.csv"_s.arg(k);
                const QByteArray bytes = "\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n";
                WriteFileBytes(file, bytes);
                ShardIdentity id;
                id.listSha256 = QByteArray(64, 'a');
                id.shard = RunShard{k, 3};
                id.columns = ColumnBindings{-1, 1, 2};
                QCOMPARE(WriteCompletedShardIdentity(file, id), QString());
            }
        } else if (setUp == u"refused shard") {
            // Shard 1's options name a column the list does not have: ordela-batch refuses it, and the
            // script records that for the merge.
            env.insert(u"ORDELA_BATCH_OPTIONS"_s, u"--company 7 --address 2"_s);
            const Finished shard = finish(*m_run.startProgram(u"sh"_s, {script, u"shard"_s}, env));
            QCOMPARE(shard.exitCode, 2);
            QVERIFY2(shard.err.contains("--company 7"), shard.err.constData());
            QVERIFY(QFileInfo::exists(shards + u"/shard-1-of-3.csv.failed"_s));
        } else if (setUp == u"failures") {
            WriteFileBytes(shards + u"/shard-0-of-3.csv.failed"_s, "1 2026-12-13T00:00:00Z\n1 2026-12-13T00:01:00Z\n");
            WriteFileBytes(shards + u"/shard-2-of-3.csv.failed"_s, "137 2026-12-13T00:02:00Z\n");
        }

        const Finished f = finish(*m_run.startProgram(u"sh"_s, {script, mode}, env));
        QCOMPARE(f.exitCode, exitCode);
        QVERIFY2(f.err.contains(message.toUtf8()), f.err.constData());
        QVERIFY(!QFileInfo::exists(work + u"/result.csv"_s));
    }

    // Every machine unreachable: the script goes on to its report, names every shard file that did not
    // come back and exits with 1.
    void parallelRecipe_noMachineReachable_namesTheMissingShards()
    {
        if (QStandardPaths::findExecutable(u"parallel"_s).isEmpty()
            || QStandardPaths::findExecutable(u"rsync"_s).isEmpty())
            QSKIP("GNU parallel or rsync is not installed (scripts/install-deps.sh installs both)");
        const QString here = path(u"parallel-unreachable"_s);
        // No machine's home folder can be made under a file: the stand-in fails as ssh does (255).
        const QProcessEnvironment env = parallelRecipeFolder(here, here + u"/list.csv"_s);
        QVERIFY(!env.isEmpty());
        const Finished run = finish(*m_run.startProgram(
            u"sh"_s,
            {QStringLiteral(ORDELA_SOURCE_DIR "/deploy/parallel/run-shards.sh"), u"1/machine-a,1/machine-b"_s, u"2"_s,
             u"list.csv"_s, u"deploy.ini"_s, u"--company"_s, u"1"_s, u"--address"_s, u"2"_s},
            env, here));
        QCOMPARE(run.exitCode, 1);
        for (const char* name : {"shard-0-of-2.csv did not come back", "shard-1-of-2.csv did not come back",
                                 "shard-1-of-2.csv.shard.json did not come back"})
            QVERIFY2(run.err.contains(name), run.err.constData());
    }

    // The GNU parallel recipe over ssh, with two "machines" that are folders of this one: an ssh
    // stand-in runs each command in its machine's own home folder, so the list and the settings are
    // copied there and the shard files copied back with rsync, as between real machines.
    void parallelRecipe_overSsh_thenMerge()
    {
        if (QStandardPaths::findExecutable(u"parallel"_s).isEmpty()
            || QStandardPaths::findExecutable(u"rsync"_s).isEmpty())
            QSKIP("GNU parallel or rsync is not installed (scripts/install-deps.sh installs both)");
        const int count = 3;
        const QString here = path(u"parallel"_s);
        const QProcessEnvironment env = parallelRecipeFolder(here, path(u"machines"_s));
        QVERIFY(!env.isEmpty());
        const Finished run = finish(
            *m_run.startProgram(u"sh"_s,
                                {QStringLiteral(ORDELA_SOURCE_DIR "/deploy/parallel/run-shards.sh"),
                                 u"1/machine-a,1/machine-b"_s, QString::number(count), u"list.csv"_s, u"deploy.ini"_s,
                                 u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s, u"0"_s},
                                env, here));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(QFileInfo::exists(path(u"machines/machine-a/ordela-shards/list.csv"_s)));
        QVERIFY(QFileInfo::exists(path(u"machines/machine-b/ordela-shards/list.csv"_s)));

        QStringList shards;
        for (int k = 0; k < count; ++k)
            shards << here + u'/' + shardName(u"shard"_s, k, count);
        const Finished merged = merge(here + u"/result.csv"_s, shards);
        QVERIFY2(merged.exitCode == 0, QByteArray(merged.err + run.err).constData());
        QCOMPARE(ReadFileBytes(here + u"/result.csv"_s), wholeRun(u"list.csv"_s, true));
    }
};

QTEST_GUILESS_MAIN(ShardsTest)
#include "shards_test.moc"
