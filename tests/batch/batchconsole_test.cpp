// SPDX-License-Identifier: MIT
// The batch runner's command line and its progress on standard error.
#include "batch/BatchConsole.h"
#include "batch/BatchOptions.h"
#include "batch/ProxyRotation.h"
#include "run/RunHold.h"
#include "support/ResultNameRows.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

QByteArray Written(std::FILE* file)
{
    std::fflush(file);
    const long size = std::ftell(file);
    std::rewind(file);
    QByteArray bytes(size, '\0');
    if (std::fread(bytes.data(), 1, size_t(size), file) != size_t(size))
        return {};
    return bytes;
}

} // namespace

class BatchConsoleTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: accepted
        const QStringList list{u"list.csv"_s};
        const QStringList out{u"--output"_s, u"out.csv"_s};
        QTest::newRow("all options") << list
                + QStringList{u"--company"_s, u"1"_s,           u"--address"_s, u"2"_s,      u"--key"_s,
                              u"0"_s,         u"--no-header"_s, u"--debug"_s,   u"--force"_s}
                + out << QString();
        QTest::newRow("bindings left to the run's checks") << list + out << QString();
        QTest::newRow("no list") << out << u"the company list file is missing"_s;
        QTest::newRow("two lists") << list + list + out << u"only one company list file"_s;
        QTest::newRow("no output") << list << u"--output OUT.csv is missing"_s;
        QTest::newRow("negative column") << list + QStringList{u"--company"_s, u"-1"_s} + out
                                         << u"--company needs a column number"_s;
        QTest::newRow("plus sign") << list + QStringList{u"--address"_s, u"+2"_s} + out
                                   << u"--address needs a column number"_s;
        QTest::newRow("twice") << list + QStringList{u"--key"_s, u"0"_s, u"--key"_s, u"1"_s} + out
                               << u"--key is given more than once"_s;
        // Every option with a value, once: which of two would have been meant?
        QTest::newRow("output twice") << list + out + QStringList{u"--output"_s, u"other.csv"_s}
                                      << u"--output is given more than once"_s;
        QTest::newRow("deploy twice") << list + out + QStringList{u"--deploy"_s, u"a.ini"_s, u"--deploy"_s, u"b.ini"_s}
                                      << u"--deploy is given more than once"_s;
        QTest::newRow("shard twice") << list + out + QStringList{u"--shard"_s, u"0/2"_s, u"--shard"_s, u"1/2"_s}
                                     << u"--shard is given more than once"_s;
        QTest::newRow("same column") << list + QStringList{u"--company"_s, u"1"_s, u"--address"_s, u"1"_s} + out
                                     << u"name the same column"_s;
        QTest::newRow("force and resume")
            << list + out + QStringList{u"--force"_s, u"--resume"_s} << u"cannot be given together"_s;
        QTest::newRow("unknown option") << list + out + QStringList{u"--fast"_s} << u"fast"_s;
        QTest::newRow("proxy") << list + out + QStringList{u"--proxy"_s, u"socks5://127.0.0.1:1080"_s} << QString();
        QTest::newRow("proxy with a password") << list + out + QStringList{u"--proxy"_s, u"http://u:hunter2@h:1"_s}
                                               << u"--proxy http://u:***@h:1: a password on the command line"_s;
        QTest::newRow("socks with a password")
            << list + out + QStringList{u"--proxy"_s, u"socks5://u:p@h:1"_s} << u"cannot log in to a SOCKS5 proxy"_s;
        QTest::newRow("proxy and proxy file")
            << list + out + QStringList{u"--proxy"_s, u"http://h:1"_s, u"--proxy-file"_s, u"p"_s}
            << u"--proxy and --proxy-file cannot be given together"_s;
        QTest::newRow("proxy file twice")
            << list + out + QStringList{u"--proxy-file"_s, u"p"_s, u"--proxy-file"_s, u"q"_s}
            << u"--proxy-file is given more than once"_s;
        QTest::newRow("browser profile") << list + out + QStringList{u"--browser-profile"_s, u"profiles/0"_s}
                                         << QString();
        for (const QString& duration : {u"90"_s, u"90s"_s, u"15m"_s, u"2h"_s, u"720h"_s})
            QTest::newRow(qPrintable(u"give up after "_s + duration))
                << list + out + QStringList{u"--give-up-after"_s, duration} << QString();
        for (const QString& duration : {u"0"_s, u"-5"_s, u"1.5h"_s, u"15 m"_s, u"2d"_s, u"721h"_s, u"m"_s, u""_s})
            QTest::newRow(qPrintable(u"give up after \""_s + duration + u'"'))
                << list + out + QStringList{u"--give-up-after"_s, duration} << u"--give-up-after needs a duration"_s;
    }
    void options()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const BatchOptionsParse parse = ParseBatchOptions(args);
        QCOMPARE(parse.ok, error.isEmpty());
        QVERIFY2(parse.errorString.contains(error), qPrintable(parse.errorString));
        QVERIFY(!parse.errorString.contains(u"hunter2"_s));
        if (QTest::currentDataTag() == QByteArray("proxy"))
            QCOMPARE(parse.options.proxy->serverText(), u"socks5://127.0.0.1:1080"_s);
        if (QTest::currentDataTag() == QByteArray("browser profile"))
            QCOMPARE(parse.options.browserProfile, u"profiles/0"_s);
        if (QTest::currentDataTag() == QByteArray("all options")) {
            QCOMPARE(parse.options.columns.keyColumn, 0);
            QCOMPARE(parse.options.columns.companyColumn, 1);
            QCOMPARE(parse.options.columns.addressColumn, 2);
            QVERIFY(!parse.options.headerOption);
            QVERIFY(parse.options.debug && parse.options.force && !parse.options.resume);
            QCOMPARE(parse.options.giveUpAfterMs, 3600 * 1000); // an hour unless told
        }
        const QHash<QByteArray, qint64> giveUp{{"give up after 90", 90000},
                                               {"give up after 90s", 90000},
                                               {"give up after 15m", 900000},
                                               {"give up after 2h", 7200000},
                                               {"give up after 720h", 720LL * 3600000}};
        if (giveUp.contains(QTest::currentDataTag()))
            QCOMPARE(parse.options.giveUpAfterMs, giveUp.value(QTest::currentDataTag()));
    }

    // While the run holds, one line per hold says what it waits for (not one per second of its
    // countdown); an interrupted run's summary names the row, the cause and the way on, and its time
    // held is the run's one figure, the same in the give-up line and the summary.
    void holding_saysWhatItWaitsFor()
    {
        std::FILE* err = std::tmpfile();
        QVERIFY(err);
        ConsoleView view(err, false);
        view.runStarted();
        view.progressReset(4);
        view.progressAdvanced(1, 4, {});
        view.rowFinished(0, RowOutcome::SearchResults);
        RunHold hold;
        hold.stage = QueryStage::Map;
        hold.interruption.cause = InterruptionCause::Refused;
        hold.interruption.httpStatus = 429;
        hold.listRow = 1;
        hold.waitMs = hold.leftMs = 60000;
        hold.heldMs = 60000;
        view.runHolding(hold);
        hold.leftMs = 59000; // a second later
        view.runHolding(hold);
        view.holdEnded();
        hold.stage = QueryStage::Service;
        hold.attempt = 2;
        hold.interruption = Interruption{};
        hold.interruption.cause = InterruptionCause::TimedOut;
        hold.interruption.timeoutMs = 60000;
        hold.waitMs = hold.leftMs = 90000;
        hold.heldMs = 210000;
        view.runHolding(hold);
        hold.waitMs = hold.leftMs = 0;
        hold.heldMs = 270000; // the run gives up after one more load that timed out
        view.holdGivenUp(hold);
        view.runFinished(RunEnd::Interrupted);
        const QByteArray text = Written(err);
        std::fclose(err);
        QVERIFY2(
            text.contains("row 2/4: waiting: the map site refused: too many requests (HTTP 429); next try in 1 min\n"),
            text.constData());
        QVERIFY2(text.contains(
                     "row 2/4: waiting: the directory service did not answer within 1 min; next try in 1 min 30 s\n"),
                 text.constData());
        QCOMPARE(text.count("waiting: "), 2);
        QVERIFY2(text.contains("ordela-batch: interrupted: 1/4 rows"), text.constData());
        QVERIFY2(text.contains("  held 4 min 30 s\n"), text.constData());
        QVERIFY2(
            text.contains("row 2 of the list held for 4 min 30 s: the directory service did not answer within 1 min;"),
            text.constData());
        QVERIFY2(text.contains("--resume"), text.constData());
    }

    // A message while the live line stands (the proxy rotation's, the run's, a cancel's) takes the
    // line's place and the live line is drawn again below it: no message shares a line with it.
    void liveLine_messagesGetLinesOfTheirOwn()
    {
        for (const bool live : {true, false}) {
            std::FILE* err = std::tmpfile();
            QVERIFY(err);
            ConsoleView view(err, live);
            view.message(u"before the run"_s);
            view.runStarted();
            view.progressReset(4);
            view.progressAdvanced(1, 4, {});
            view.rowFinished(0, RowOutcome::SearchResults);
            view.message(u"row 2 of the list: the map site refused: too many requests (HTTP 429) through http://a:1 "
                         "(line 2); the next try goes through line 6 of the proxy file (http://c:3)"_s);
            RunHold hold;
            hold.interruption.cause = InterruptionCause::Refused;
            hold.interruption.httpStatus = 429;
            hold.listRow = 1;
            hold.waitMs = hold.leftMs = 1000;
            view.runHolding(hold);
            view.message(u"cancelling"_s);
            view.runFinished(RunEnd::Cancelled);
            view.message(u"after the run"_s);
            const QByteArray text = Written(err);
            std::fclose(err);
            // What the terminal shows: each carriage return starts its line again.
            QStringList shown;
            for (const QByteArray& line : text.split('\n')) {
                const QByteArray last = line.split('\r').constLast();
                shown << QString::fromUtf8(last.startsWith("\x1b[K") ? last.mid(3) : last);
            }
            for (const char* message : {"before the run", "row 2 of the list: ", "cancelling", "after the run"}) {
                const auto at = std::find_if(shown.begin(), shown.end(),
                                             [&](const QString& l) { return l.contains(QLatin1StringView(message)); });
                QVERIFY2(at != shown.end(), text.constData());
                QVERIFY2(at->startsWith(u"ordela-batch: "_s) && !at->contains(u"rows  search"_s), text.constData());
            }
            if (live) {
                // Drawn again after each message during the run: the counts, then the hold.
                QVERIFY2(text.contains("(http://c:3)\n1/4 rows  search 1"), text.constData());
                QVERIFY2(text.contains("ordela-batch: cancelling\n1/4 rows  search 1  place 0  service 0  not found 0  "
                                       "skipped 0  waiting"),
                         text.constData());
                QVERIFY2(text.endsWith("held 0 s\nordela-batch: after the run\n"), text.constData());
            }
        }
    }

    // On a terminal the line is redrawn in place, with the counts and the time left.
    void liveLine_isRedrawnWithCountsAndTimeLeft()
    {
        std::FILE* err = std::tmpfile();
        QVERIFY(err);
        ConsoleView view(err, true);
        view.runStarted();
        view.progressReset(4);
        view.progressAdvanced(1, 4, {});
        view.rowFinished(0, RowOutcome::SearchResults);
        view.progressAdvanced(2, 4, {});
        view.rowFinished(1, RowOutcome::Skipped);
        view.runFinished(RunEnd::Cancelled);
        const QByteArray text = Written(err);
        std::fclose(err);
        QCOMPARE(text.count("\r\x1b[K"), 3);
        QVERIFY2(text.contains(
                     "2/4 rows  search 1  place 0  service 0  not found 0  skipped 1  elapsed 00:00:00  left 00:00:00"),
                 text.constData());
        QVERIFY2(text.endsWith("ordela-batch: cancelled: 2/4 rows  search 1  place 0  service 0  not found 0  skipped "
                               "1  elapsed 00:00:00\n"),
                 text.constData());
        QVERIFY(!text.contains("row 1/4"));
    }

    // After a resume the rows an earlier run left are said apart: the counts add up to this run's rows.
    void summary_afterAResume_saysTheRowsKept()
    {
        std::FILE* err = std::tmpfile();
        QVERIFY(err);
        ConsoleView view(err, false);
        view.runStarted();
        view.progressReset(5);
        view.progressAdvanced(3, 5, {}); // three rows found in the file
        for (int row = 3; row < 5; ++row) {
            view.progressAdvanced(row + 1, 5, {});
            view.rowFinished(row, RowOutcome::NotFound);
        }
        view.runFinished(RunEnd::Completed);
        const QByteArray text = Written(err);
        std::fclose(err);
        QVERIFY2(text.contains("row 4/5: not found\n"), text.constData());
        QVERIFY2(text.contains("ordela-batch: finished: 5/5 rows (3 kept from an earlier run)  search 0  place 0  "
                               "service 0  not found 2  skipped 0"),
                 text.constData());
    }

    // The name a run writes: every check of an existing file must look at that one.
    void options_outputIsTheNameTheRunWrites_data() { test::AddResultNameRows(); }
    void options_outputIsTheNameTheRunWrites()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        const BatchOptionsParse parse = ParseBatchOptions({u"list.csv"_s, u"--output"_s, chosen});
        QVERIFY(parse.ok);
        QCOMPARE(parse.options.outputPath, written);
    }

    // A column no line of the list's first lines has is refused with the list's width.
    // --proxy wins over deploy.ini; --proxy-file gives the shard its own lines, in the order it
    // moves on; deploy.ini's proxy when neither is given.
    void runProxies_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("expected"); // the proxies shown, in order
        QTest::addColumn<QList<int>>("lines");     // their lines in the file, as its refusals count them
        const QStringList base{u"list.csv"_s, u"--output"_s, u"out.csv"_s};
        QTest::newRow("deploy.ini") << base << QStringList{u"http://d:***@deploy:1"_s} << QList<int>{};
        QTest::newRow("--proxy wins") << base + QStringList{u"--proxy"_s, u"http://cli:2"_s}
                                      << QStringList{u"http://cli:2"_s} << QList<int>{};
        QTest::newRow("file, whole run") << base + QStringList{u"--proxy-file"_s, u"FILE"_s}
                                         << QStringList{u"http://a:1"_s, u"http://b:***@b:2"_s, u"socks5://c:3"_s,
                                                        u"http://d:4"_s, u"http://e:5"_s}
                                         << QList<int>{2, 3, 5, 6, 7};
        QTest::newRow("file, shard 1/2") << base + QStringList{u"--proxy-file"_s, u"FILE"_s, u"--shard"_s, u"1/2"_s}
                                         << QStringList{u"http://b:***@b:2"_s, u"http://d:4"_s} << QList<int>{3, 6};
        QTest::newRow("file, shard 5/8 wraps")
            << base + QStringList{u"--proxy-file"_s, u"FILE"_s, u"--shard"_s, u"5/8"_s} << QStringList{u"http://a:1"_s}
            << QList<int>{2};
    }
    void runProxies()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString file = dir.filePath(u"proxies"_s);
        QFile proxies(file);
        QVERIFY(proxies.open(QIODevice::WriteOnly));
        proxies.write("# exits\nhttp://a:1\nhttp://b:pw@b:2\n\nsocks5://c:3\nhttp://d:4\nhttp://e:5\n");
        proxies.close();
        args.replaceInStrings(u"FILE"_s, file);
        const BatchOptionsParse parse = ParseBatchOptions(args);
        QVERIFY2(parse.ok, qPrintable(parse.errorString));
        const RunProxies chosen = ChooseRunProxies(parse.options, ParseProxyUrl(u"http://d:x@deploy:1"_s).proxy);
        QVERIFY2(chosen.errorString.isEmpty(), qPrintable(chosen.errorString));
        QStringList shown;
        for (const ProxySetting& proxy : chosen.proxies)
            shown << proxy.displayText();
        QCOMPARE(shown, expected);
        QFETCH(QList<int>, lines);
        QCOMPARE(chosen.fileLines, lines);
    }

    // A refused try by the map site (403, 429, a page elsewhere) moves the shard on to its next line,
    // once per try however often the hold is shown, wrapping; other holds and the directory
    // service's refusals do not move it.
    void proxyRotation_movesOncePerBlockedTry()
    {
        QList<ProxySetting> proxies;
        for (const QString& url : {u"http://a:1"_s, u"http://u:pw@b:2"_s, u"http://c:3"_s})
            proxies << *ParseProxyUrl(url).proxy;
        QStringList used;
        QStringList said;
        ProxyRotationView rotation(
            nullptr, proxies, {2, 6, 10}, [&](const ProxySetting& p) { used << p.displayText(); },
            [&](const QString& text) { said << text; });
        const auto hold = [](QueryStage stage, InterruptionCause cause, int status, int attempt) {
            RunHold h;
            h.stage = stage;
            h.interruption.cause = cause;
            h.interruption.httpStatus = status;
            h.listRow = 4;
            h.attempt = attempt;
            return h;
        };
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::Refused, 429, 1));
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::Refused, 429, 1)); // the same try again
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::Refused, 503, 2));
        rotation.runHolding(hold(QueryStage::Service, InterruptionCause::Refused, 403, 3));
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::ProxyUnreachable, 0, 4));
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::OtherOrigin, 0, 5));
        rotation.runHolding(hold(QueryStage::Map, InterruptionCause::Refused, 403, 6));
        QCOMPARE(used, (QStringList{u"http://u:***@b:2"_s, u"http://c:3"_s, u"http://a:1"_s}));
        QCOMPARE(rotation.moves(), 3);
        QCOMPARE(said.size(), 3);
        QCOMPARE(said.constFirst(),
                 u"row 5 of the list: the map site refused: too many requests (HTTP 429) through http://a:1 "
                 "(line 2); the next try goes through line 6 of the proxy file (http://u:***@b:2)"_s);
        QVERIFY(!said.join(u'\n').contains(u"pw"_s));
    }

    void columnsInList_data()
    {
        QTest::addColumn<int>("company");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("error");
        QTest::newRow("all there") << 1 << 3 << QString();
        QTest::newRow("the widest line counts") << 4 << -1 << QString();
        QTest::newRow("company beyond") << 7 << -1
                                        << u"--company 7: the list's first 3 lines have 5 columns (0 to 4)"_s;
        QTest::newRow("key beyond") << 1 << 5 << u"--key 5: the list's first 3 lines have 5 columns (0 to 4)"_s;
    }
    void columnsInList()
    {
        QFETCH(int, company);
        QFETCH(int, key);
        QFETCH(QString, error);
        const QStringList lines{u"No,会社,住所"_s, u"1,山田商店,東京都港区,x,y"_s, u"2,川田商店"_s};
        QCOMPARE(CheckColumnsInList(ColumnBindings{key, company, 2}, lines).error(), error);
    }
};

QTEST_GUILESS_MAIN(BatchConsoleTest)
#include "batchconsole_test.moc"
