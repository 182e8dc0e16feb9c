// SPDX-License-Identifier: MIT
// ordela-batch as a user runs it: its own process with the real engine, against the stand-in map site
// and the real directory service; exit codes, refusals, a cancel by signal, a kill and a resume.
#include "batch/ShardIdentity.h"
#include "run/ResultWriter.h"
#include "run/RunShard.h"
#include "settings/BrowserProfileLock.h"
#include "support/BatchRunFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

class BatchTest : public QObject
{
    Q_OBJECT

private:
    BatchRunFixture m_run{QStringLiteral(ORDELA_BATCH_BINARY), QStringLiteral(ORDELA_DIRECTORY_BINARY)};

    QString path(const QString& name) const { return m_run.path(name); }
    QByteArray expected() const { return m_run.sites().expected(); }

private Q_SLOTS:
    void initTestCase() { m_run.setUp(); }

    // The same checks, queries and waits as the window, and the same bytes in the result file.
    void run_givesTheWindowsResultFile()
    {
        const QString output = path(u"whole.csv"_s);
        const ProcessEnd f = m_run.runBatch(m_run.arguments(output));
        QVERIFY2(f.exitCode == 0, f.err.constData());
        QCOMPARE(ReadFileBytes(output), expected());
        // Not a terminal: one line per row, then the summary with the counts.
        QVERIFY2(f.err.contains("row 1/10: found on the search results\n"), f.err.constData());
        QVERIFY2(f.err.contains("row 5/10: skipped"), f.err.constData());
        QVERIFY2(
            f.err.contains("ordela-batch: finished: 10/10 rows  search 4  place 1  service 1  not found 2  skipped 2"),
            f.err.constData());
        QCOMPARE(m_run.sites().map().popupRequests(), 0);
        // Nothing but the runner's own lines: the browser engine's start-up talk stays out.
        for (const QByteArray& line : f.err.split('\n')) {
            QVERIFY2(line.isEmpty() || line.startsWith("row ") || line.startsWith("ordela-batch: "), f.err.constData());
        }
    }

    // The debug messages an operator turns on say what each row asked and what came of it, in the
    // categories' names, and leave out what the query addresses carry: the directory service's
    // password, and the query strings with the day's code. The file stays the same.
    void debugMessages_sayWhatEachRowDidWithoutSecrets()
    {
        const QByteArray deploy = ReadFileBytes(m_run.deployPath());
        auto value = [&deploy](const QByteArray& key) {
            const qsizetype at = deploy.indexOf(QByteArray('\n' + key + '='));
            const qsizetype from = at + key.size() + 2;
            return at < 0 ? QByteArray() : deploy.mid(from, deploy.indexOf('\n', from) - from);
        };
        // The service's address carries them as user:password@ unless the browser has them already.
        const QByteArray credentials = value("ServiceUser") + ':' + value("ServicePassword") + '@';
        QVERIFY(credentials.size() > 2);

        QProcessEnvironment env = m_run.environment();
        env.insert(u"QT_LOGGING_RULES"_s, u"ordela.*.debug=true"_s);
        const QString output = path(u"debug-messages.csv"_s);
        auto process = m_run.startProgram(m_run.batchBinary(), m_run.arguments(output), env);
        const ProcessEnd f = WaitForEnd(*process, kBatchTestTimeoutMs);
        QVERIFY2(f.exitCode == 0, f.err.constData());
        QCOMPARE(ReadFileBytes(output), expected());
        for (const char* said :
             {"ordela.batch: settings: ", "ordela.run: row 1 asks the map site 127.0.0.1",
              "ordela.run: row 1 written: found on the search results", "asks the directory service 127.0.0.1",
              "written: found by the directory service", "ordela.browser: process ", "/api/brenlist/search.php\n",
              "ordela.run: the run ends completed after 10 of 10 rows"}) {
            QVERIFY2(f.err.contains(said), said);
        }
        QVERIFY2(!f.err.contains(credentials), f.err.constData());
        QVERIFY2(!f.err.contains("search.php?"), f.err.constData());
    }

    // A fresh browser process every two page loads changes nothing in the file: the rows whose
    // queries straddle a replacement are read as any other.
    void run_withTheBrowserReplacedEveryTwoLoads_givesTheSameFile()
    {
        QByteArray deploy = ReadFileBytes(m_run.deployPath());
        QVERIFY(deploy.contains("BrowserRestartLoads=500\n"));
        deploy.replace("BrowserRestartLoads=500\n", "BrowserRestartLoads=2\n");
        const QString deployPath = path(u"deploy-restarts.ini"_s);
        WriteFileBytes(deployPath, deploy);
        const QString output = path(u"restarts.csv"_s);
        const ProcessEnd f = m_run.runBatch(m_run.arguments(output, {}, deployPath));
        QVERIFY2(f.exitCode == 0, f.err.constData());
        QCOMPARE(ReadFileBytes(output), expected());
    }

    // --help prints the usage and nothing else, on standard output, and starts nothing.
    void help_printsOnlyTheUsage()
    {
        const ProcessEnd f = m_run.runBatch({u"--help"_s});
        QCOMPARE(f.exitCode, 0);
        QVERIFY2(f.out.startsWith("usage: ordela-batch LIST.csv"), f.out.constData());
        QCOMPARE(f.err, QByteArray());
    }

    // Each refusal prints the window's message (or says what is wrong), exits with 2 and changes no file.
    // The other refusals are batchprogram_test's, in process; these go through the real program.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("before"); // the output file's content before; empty: no file
        QTest::addColumn<QString>("message");
        const QString out = u"refused.csv"_s;
        const auto base = [](const QStringList& columns, const QString& output) {
            return columns + QStringList{u"--output"_s, output};
        };
        QTest::newRow("not a column number") << base({u"--company"_s, u"x"_s, u"--address"_s, u"2"_s}, out) << out
                                             << QByteArray() << u"--company needs a column number"_s;
        QTest::newRow("an existing file without --force")
            << base({u"--company"_s, u"1"_s, u"--address"_s, u"2"_s}, u"existing.csv"_s) << u"existing.csv"_s
            << QByteArray("keep me\r\n") << u"--force replaces it"_s;
        // The run writes "existing.csv" for "--output existing": that is the file that must not be replaced.
        QTest::newRow("an existing file, named without .csv")
            << base({u"--company"_s, u"1"_s, u"--address"_s, u"2"_s}, u"existing"_s) << u"existing.csv"_s
            << QByteArray("keep me\r\n") << u"existing.csv exists; --force replaces it"_s;
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, output);
        QFETCH(QByteArray, before);
        QFETCH(QString, message);
        QFile::remove(path(output));
        if (!before.isEmpty())
            WriteFileBytes(path(output), before);

        const ProcessEnd f
            = m_run.runBatch(QStringList{m_run.listPath()} + args + QStringList{u"--deploy"_s, m_run.deployPath()});
        QCOMPARE(f.exitCode, 2);
        QVERIFY2(QString::fromLocal8Bit(f.err).contains(message), f.err.constData());
        if (before.isEmpty())
            QVERIFY(!QFileInfo::exists(path(output)));
        else
            QCOMPARE(ReadFileBytes(path(output)), before);
        QCOMPARE(ReadFileBytes(m_run.listPath()), FullList());
    }

    // A proxy's password never reaches the terminal, whatever it holds and wherever the user wrote
    // it: a line of the proxy file, Proxy= in deploy.ini, --proxy. Each is refused with exit code 2
    // and the text as the user wrote it, its user information masked.
    void proxyRefusals_neverShowThePassword_data()
    {
        QTest::addColumn<QString>("password");
        // Every other password is batchprogram_test's, in process.
        QTest::newRow("ZQZ/@:?# %KJK") << u"ZQZ/@:?# %KJK"_s;
    }
    void proxyRefusals_neverShowThePassword()
    {
        QFETCH(QString, password);
        const QString mistyped = u"htp://pu:%1@127.0.0.1:3128"_s.arg(password);
        WriteFileBytes(path(u"p.txt"_s), mistyped.toUtf8() + '\n');
        QByteArray deploy = ReadFileBytes(m_run.deployPath());
        deploy.replace("[Deploy]\n", QByteArray("[Deploy]\nProxy=" + mistyped.toUtf8() + "\n"));
        WriteFileBytes(path(u"proxy-deploy.ini"_s), deploy);
        const QString output = path(u"proxy-refused.csv"_s);
        const QStringList columns{m_run.listPath(), u"--company"_s, u"1"_s, u"--address"_s,
                                  u"2"_s,           u"--output"_s,  output};
        const struct
        {
            QStringList more;
            QString said;
        } ways[] = {
            {{u"--deploy"_s, m_run.deployPath(), u"--proxy-file"_s, path(u"p.txt"_s)},
             path(u"p.txt"_s) + u", line 1: the proxy \"htp://pu:***@127.0.0.1:3128\" cannot be used: "_s},
            {{u"--deploy"_s, path(u"proxy-deploy.ini"_s)},
             u"Proxy = \"htp://pu:***@127.0.0.1:3128\" cannot be used: "_s},
            {{u"--deploy"_s, m_run.deployPath(), u"--proxy"_s, u"http://pu:%1@127.0.0.1:3128"_s.arg(password)},
             u"http://pu:***@127.0.0.1:3128"_s},
        };
        for (const auto& way : ways) {
            const ProcessEnd f = m_run.runBatch(columns + way.more);
            QCOMPARE(f.exitCode, 2);
            const QString err = QString::fromLocal8Bit(f.err);
            QVERIFY2(err.contains(way.said), f.err.constData());
            QVERIFY2(!err.contains(u"ZQZ"_s) && !err.contains(u"KJK"_s), f.err.constData());
            QVERIFY(!QFileInfo::exists(output));
        }
    }

    // The edges of a run's files: what the settings, the list, the columns and an earlier result file
    // can hold, and what the run then does (exit code, message, the result file after it).
    void edges_data()
    {
        QTest::addColumn<QByteArray>("list");     // empty: the full list
        QTest::addColumn<QByteArray>("deploy");   // empty: the stand-ins' settings; "<folder>": a folder
        QTest::addColumn<QStringList>("options"); // besides the list, --output and --deploy
        QTest::addColumn<QByteArray>("before");   // the output file before; "<none>": no file
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("after"); // "<same>", "<none>", "<whole>", "<share 0/2>"
        const QStringList columns{u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s, u"0"_s};
        const QByteArray header = FormatResultLine(ResultHeaderFields(true));
        const QByteArray none = "<none>";

        QTest::newRow("settings file of garbage") << QByteArray() << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                                                  << columns << none << 2 << u"has no [Deploy] section"_s << none;

        // A kill between creating the file and writing its header leaves nothing or a part of it.
        QTest::newRow("--resume, an empty file")
            << QByteArray() << QByteArray() << columns + QStringList{u"--resume"_s} << QByteArray("") << 0
            << u"finished: 10/10 rows"_s << QByteArray("<whole>");
        QTest::newRow("--resume, a cut header")
            << QByteArray() << QByteArray() << columns + QStringList{u"--resume"_s} << header.left(7) << 0
            << u"finished: 10/10 rows"_s << QByteArray("<whole>");
        // A shard killed before its identity was written: its file holds at most the header.
        QTest::newRow("--resume a shard without identity, header only")
            << QByteArray() << QByteArray() << columns + QStringList{u"--shard"_s, u"0/2"_s, u"--resume"_s} << header
            << 0 << u"finished: 5/5 rows"_s << QByteArray("<share 0/2>");
        QTest::newRow("--resume a shard without identity, empty")
            << QByteArray() << QByteArray() << columns + QStringList{u"--shard"_s, u"0/2"_s, u"--resume"_s}
            << QByteArray("") << 0 << u"finished: 5/5 rows"_s << QByteArray("<share 0/2>");

        // Columns the list does not have: every row would be skipped, or the key column empty. The
        // other refusals of the settings and the list are batchprogram_test's, in process.
        QTest::newRow("--company beyond the list's columns")
            << QByteArray() << QByteArray() << QStringList{u"--company"_s, u"7"_s, u"--address"_s, u"2"_s} << none << 2
            << u"--company 7: the list's first 8 lines have 3 columns (0 to 2)"_s << none;
    }
    void edges()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, deploy);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, before);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QByteArray, after);
        const QString folder
            = path(u"edges-%1"_s.arg(QLatin1StringView(QTest::currentDataTag())).replace(u' ', u'_').remove(u','));
        QVERIFY(QDir().mkpath(folder));
        const QString listPath = list.isEmpty() ? m_run.listPath() : folder + u"/list.csv"_s;
        if (!list.isEmpty())
            WriteFileBytes(listPath, list);
        QString deployPath = m_run.deployPath();
        if (deploy == "<folder>") {
            deployPath = folder + u"/deploy.ini"_s;
            QVERIFY(QDir().mkpath(deployPath));
        } else if (!deploy.isEmpty()) {
            deployPath = folder + u"/deploy.ini"_s;
            WriteFileBytes(deployPath, deploy);
        }
        const QString output = folder + u"/out.csv"_s;
        if (before != "<none>")
            WriteFileBytes(output, before);

        const ProcessEnd f = m_run.runBatch(QStringList{listPath} + options
                                            + QStringList{u"--output"_s, output, u"--deploy"_s, deployPath});
        QVERIFY2(f.exitCode == exitCode, f.err.constData());
        QVERIFY2(QString::fromLocal8Bit(f.err).contains(message), f.err.constData());
        if (after == "<same>") {
            QCOMPARE(ReadFileBytes(output), before);
        } else if (after == "<none>") {
            QVERIFY(!QFileInfo::exists(output));
        } else if (after == "<whole>") {
            QCOMPARE(ReadFileBytes(output), expected());
        } else {
            const QList<QByteArray> lines = expected().split('\n');
            const RowRange share = ShardRowRange(int(lines.size()) - 2, RunShard{0, 2});
            QCOMPARE(ReadFileBytes(output), lines.mid(0, 1 + share.count).join('\n') + '\n');
            const ShardIdentityRead identity = ReadShardIdentity(output);
            QVERIFY2(identity.identity && identity.identity->complete, qPrintable(identity.errorString));
        }
        if (!list.isEmpty())
            QCOMPARE(ReadFileBytes(listPath), list);
    }

    // Ctrl-C cancels as the Cancel button does: every line written so far stays, exit code 130.
    void signal_cancelsAndKeepsTheLines()
    {
        const QString output = path(u"cancelled.csv"_s);
        auto process = m_run.startBatch(m_run.arguments(output));
        QVERIFY(QTest::qWaitFor([&] { return ReadFileBytes(output).count('\n') >= 3; }, kBatchTestTimeoutMs));
        ::kill(pid_t(process->processId()), SIGINT);
        const ProcessEnd f = WaitForEnd(*process, kBatchTestTimeoutMs);
        QCOMPARE(f.exitCode, 130);
        const QByteArray written = ReadFileBytes(output);
        QVERIFY(written.count('\n') >= 3);
        QVERIFY(expected().startsWith(written));
        QVERIFY2(f.err.contains("ordela-batch: cancelled: "), f.err.constData());
    }

    // The browser profile folder is one process's at a time: a second run on it is refused at its
    // start, naming the folder and what holds it, and goes with a folder of its own; the window's
    // hold is named as the window. A run that was killed holds nothing (killed_thenResumed...).
    void profileFolder_inUse_refusesTheSecondRun()
    {
        const QString profile = path(u"profile/ordela/browser"_s); // the default under the fixture's data folder
        const QString firstOutput = path(u"holder.csv"_s);
        QFile::remove(firstOutput);
        auto first = m_run.startBatch(m_run.arguments(firstOutput));
        QVERIFY(QTest::qWaitFor([&] { return ReadFileBytes(firstOutput).count('\n') >= 2; }, kBatchTestTimeoutMs));

        const QString second = path(u"second.csv"_s);
        QFile::remove(second);
        const ProcessEnd refused = m_run.runBatch(m_run.arguments(second));
        QCOMPARE(refused.exitCode, 2);
        const QString said = QString::fromLocal8Bit(refused.err);
        QVERIFY2(said.contains(u"the browser profile folder %1 is in use by ordela-batch (process %2): wait until it "
                               u"ends, or give --browser-profile FOLDER"_s.arg(profile)
                                   .arg(first->processId())),
                 refused.err.constData());
        QVERIFY(!QFileInfo::exists(second));

        const ProcessEnd own
            = m_run.runBatch(m_run.arguments(second, {u"--browser-profile"_s, path(u"own-profile"_s)}));
        QVERIFY2(own.exitCode == 0, own.err.constData());
        QCOMPARE(ReadFileBytes(second), expected());
        const ProcessEnd firstEnd = WaitForEnd(*first, kBatchTestTimeoutMs);
        QVERIFY2(firstEnd.exitCode == 0, firstEnd.err.constData());

        // The window holds it: the run says so in the window's words.
        BrowserProfileLock window;
        QVERIFY2(window.tryLock(profile, u"ordela"_s), qPrintable(window.errorString()));
        const ProcessEnd whileWindowOpen = m_run.runBatch(m_run.arguments(second, {u"--force"_s}));
        QCOMPARE(whileWindowOpen.exitCode, 2);
        QVERIFY2(whileWindowOpen.err.contains("is in use by the window of ordela (process "),
                 whileWindowOpen.err.constData());
        QVERIFY2(whileWindowOpen.err.contains("close the window, or give --browser-profile"),
                 whileWindowOpen.err.constData());
        window.unlock();
        // What the browser keeps there is the user's alone.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther;
        for (const QString& folder : {path(u"profile/ordela"_s), profile, path(u"own-profile"_s)}) {
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
            QVERIFY2(!(QFileInfo(folder).permissions() & others), qPrintable(folder));
        }
    }

    // Killed in the middle: the file holds the header and every row reported done. Resumed: the rows
    // in the file are not asked again, and the file ends as one uninterrupted run's.
    void killed_thenResumed_givesTheUninterruptedBytes()
    {
        const QString output = path(u"resumed.csv"_s);
        auto process = m_run.startBatch(m_run.arguments(output));
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += process->readAllStandardError();
                return err.count("\nrow ") + (err.startsWith("row ") ? 1 : 0) >= 4;
            },
            kBatchTestTimeoutMs));
        ::kill(pid_t(process->processId()), SIGKILL);
        process->waitForFinished();
        err += process->readAllStandardError();
        const int reported = int(err.count("row "));
        const QByteArray afterKill = ReadFileBytes(output);
        const QList<QByteArray> want = expected().split('\n');
        // Every reported row is in the file, whole; at most the row in progress may follow.
        QVERIFY2(afterKill.startsWith(QByteArray(want.mid(0, reported + 1).join('\n') + '\n')), afterKill.constData());
        QVERIFY(expected().startsWith(afterKill));
        const int doneRows = int(afterKill.count('\n')) - 1;
        const int yamadaSearches = m_run.sites().map().searches(u"山田商店"_s);

        // The killed run's hold on the browser profile ended with it, though its lock file is still
        // there: the same folder runs again.
        QVERIFY(QFileInfo::exists(path(u"profile/ordela/browser/"_s) + BrowserProfileLock::lockFileName()));
        const ProcessEnd f = m_run.runBatch(m_run.arguments(output, {u"--resume"_s}));
        QVERIFY2(f.exitCode == 0, f.err.constData());
        QCOMPARE(ReadFileBytes(output), expected());
        QVERIFY(doneRows >= 1);
        QCOMPARE(m_run.sites().map().searches(u"山田商店"_s), yamadaSearches); // row 1 was not asked again
        QVERIFY2(!f.err.contains("row 1/10:"), f.err.constData());
        // The summary's counts are this run's rows; the rows kept are said apart.
        QVERIFY2(f.err.contains(u"finished: 10/10 rows (%1 kept from an earlier run)"_s.arg(doneRows).toLatin1()),
                 f.err.constData());
    }

    // A cut-off last line (a crash in the middle of a write) is dropped and its row done again.
    void resume_dropsACutOffLine()
    {
        const QString output = path(u"cut.csv"_s);
        const QList<QByteArray> want = expected().split('\n');
        WriteFileBytes(output, want.mid(0, 3).join('\n') + "\n\"103\",\"存在");
        const ProcessEnd f = m_run.runBatch(m_run.arguments(output, {u"--resume"_s}));
        QVERIFY2(f.exitCode == 0, f.err.constData());
        QCOMPARE(ReadFileBytes(output), expected());
    }
};

QTEST_GUILESS_MAIN(BatchTest)
#include "batch_test.moc"
