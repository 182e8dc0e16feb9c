// SPDX-License-Identifier: MIT
// ordela-batch when the outside world interrupts it: the map site and the directory service refuse,
// drop, hang, stall and redirect, or go down altogether. No interrupted load may become a line: the
// finished file is always the uninterrupted run's, a site that stays down ends the run with exit
// code 3 and a file that --resume finishes, and one signal ends a run whose load never answers.
#include "support/BatchRunFixture.h"
#include "support/DirectoryProcess.h"
#include "text/Cp932.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(ordela::test::HttpFault)

namespace {

HttpFault Fault(HttpFault::Kind kind, int status = 0, const QUrl& location = {})
{
    HttpFault fault;
    fault.kind = kind;
    fault.status = status;
    fault.location = location;
    return fault;
}

} // namespace

class InterruptionsTest : public QObject
{
    Q_OBJECT

private:
    BatchRunFixture m_run{QStringLiteral(ORDELA_BATCH_BINARY), QStringLiteral(ORDELA_DIRECTORY_BINARY)};

    QString path(const QString& name) const { return m_run.path(name); }

    // deploy.ini with the shortest load timeout and retry wait the settings allow.
    QString writeDeploy(const QString& name, int loadTimeoutMs)
    {
        RunSettings deploy = m_run.sites().deploy();
        deploy.loadTimeoutMs = loadTimeoutMs;
        deploy.retryWaitMs = 100;
        const QString file = path(name);
        if (!WriteDeployIni(file, deploy))
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }

    LocalHttpServer& server(const QString& site)
    {
        return site == u"map" ? m_run.sites().map().server() : *m_run.sites().serviceFront();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_run.setUp({.sites = {.nullCaptureOnce = false, .serviceFront = true}});
        if (QTest::currentTestFailed())
            return;
        // A page on another origin (localhost is not 127.0.0.1) that answers 200: a consent page.
        for (LocalHttpServer* s : {&m_run.sites().map().server(), m_run.sites().serviceFront()})
            s->route(u"/sorry"_s, [](const HttpRequest&) { return HttpResponse::html(u"<p>please confirm</p>"_s); });
    }

    void cleanup()
    {
        for (LocalHttpServer* s : {&m_run.sites().map().server(), m_run.sites().serviceFront()}) {
            s->setFaults({});
            QVERIFY(s->listen());
        }
    }

    // The second and third request to the site fail; the run holds, asks again, and the file is the
    // one an uninterrupted run writes. One whole run for each way the engine reports a failure (the
    // run's handling of every cause is in the fake browser's table of extractionrun_test).
    void interruptedAnswers_giveTheUninterruptedBytes_data()
    {
        QTest::addColumn<QString>("site");
        QTest::addColumn<HttpFault>("fault");
        QTest::addColumn<QString>("said");
        using K = HttpFault::Kind;
        HttpFault empty = Fault(K::Page);
        empty.page = "";
        HttpFault neverSettles = Fault(K::Page);
        neverSettles.page
            = "<html><body><p>loading</p><script>setTimeout(function(){for(;;){}},30)</script></body></html>";
        const QUrl elsewhere(u"http://localhost:%1/sorry"_s.arg(server(u"service"_s).port()));
        QTest::newRow("map refused") << u"map"_s << Fault(K::Status, 429)
                                     << u"the map site refused: too many requests (HTTP 429)"_s;
        QTest::newRow("service closes the connection") << u"service"_s << Fault(K::Close) << u"the directory service"_s;
        QTest::newRow("map stalls in the body")
            << u"map"_s << Fault(K::StallInBody) << u"the map site did not answer within 1 s"_s;
        QTest::newRow("service redirected elsewhere")
            << u"service"_s << Fault(K::RedirectTo, 0, elsewhere)
            << u"the directory service sent the query to another site (http://localhost:"_s;
        QTest::newRow("map sends an empty page") << u"map"_s << empty << u"the map site sent an empty page"_s;
        // The renderer spins for ever: the batch runner's browser process is replaced.
        QTest::newRow("map page never settles")
            << u"map"_s << neverSettles << u"the page of the map site did not answer within 1 s"_s;
    }
    void interruptedAnswers_giveTheUninterruptedBytes()
    {
        QFETCH(QString, site);
        QFETCH(HttpFault, fault);
        QFETCH(QString, said);
        int seen = 0;
        const QByteArray prefix = site == u"map" ? "/maps" : "/api/";
        server(site).setFaults([&seen, fault, prefix](const HttpRequest& request) {
            if (!request.path().startsWith(prefix))
                return HttpFault{};
            const int n = seen++;
            return n == 1 || n == 2 ? fault : HttpFault{};
        });
        const QString output = path(u"interrupted.csv"_s);
        QFile::remove(output);
        auto process = m_run.startBatch(m_run.arguments(output, {}, writeDeploy(u"quick.ini"_s, 1000)));
        const ProcessEnd end = WaitForEnd(*process, kBatchTestTimeoutMs);
        QVERIFY2(end.exitCode == 0, end.err.constData());
        QCOMPARE(ReadFileBytes(output), m_run.sites().expected());
        QVERIFY2(QString::fromLocal8Bit(end.err).contains(u"waiting: "_s + said), end.err.constData());
        QVERIFY2(!QRegularExpression(u"waiting: [^\\n]*-\\d"_s).match(QString::fromLocal8Bit(end.err)).hasMatch(),
                 end.err.constData()); // no engine error numbers
        QVERIFY(seen > 3);
    }

    // The directory's empty answer is one of its answers, not a fault: the row is written without a
    // number at once, nothing holds, and the next request to the service carries the credentials
    // again. Only 森木材株式会社's first request (row 4 of the list) is answered empty.
    void emptyServiceAnswer_writesTheRowWithoutANumber_andSendsTheCredentialsNext()
    {
        const QByteArray name = QUrl::toPercentEncoding(u"森木材"_s);
        bool emptied = false;
        server(u"service"_s).setFaults([&emptied, name](const HttpRequest& request) {
            if (emptied || !request.path().startsWith("/api/") || !request.query().contains(name))
                return HttpFault{};
            emptied = true;
            HttpFault fault = Fault(HttpFault::Kind::Page);
            fault.page = "";
            return fault;
        });
        const QString output = path(u"empty-answer.csv"_s);
        QFile::remove(output);
        QProcessEnvironment env = m_run.environment();
        env.insert(u"QT_LOGGING_RULES"_s, u"ordela.run.debug=true"_s);
        auto process = m_run.startProgram(m_run.batchBinary(),
                                          m_run.arguments(output, {}, writeDeploy(u"quick.ini"_s, 1000)), env);
        const ProcessEnd end = WaitForEnd(*process, kBatchTestTimeoutMs);
        QVERIFY2(end.exitCode == 0, end.err.constData());
        QVERIFY(emptied);
        QByteArray expected = m_run.sites().expected();
        const QByteArray found = EncodeCp932(
            u"\"104\",\"森木材株式会社\",\"愛知県名古屋市中区栄3-1-1\",\"052-333-3333\",\"https://example.jp/mori?a=1&b=2\"\r\n"_s);
        const QByteArray none
            = EncodeCp932(u"\"104\",\"森木材株式会社\",\"愛知県名古屋市中区栄3-1-1\",\"\",\"\"\r\n"_s);
        QVERIFY(expected.contains(found));
        expected.replace(found, none);
        QCOMPARE(ReadFileBytes(output), expected);
        const QString err = QString::fromLocal8Bit(end.err);
        QVERIFY2(!err.contains(u"waiting: "_s), end.err.constData());
        for (const QString& asked : {u"row 3 asks the directory service 127.0.0.1 with the credentials"_s,
                                     u"row 4 asks the directory service 127.0.0.1 without the credentials"_s,
                                     u"row 10 asks the directory service 127.0.0.1 with the credentials"_s})
            QVERIFY2(err.contains(asked), qPrintable(asked + u"\n"_s + err));
    }

    // The map site goes down after the first lines: the run holds at its row, gives up after
    // --give-up-after with exit code 3 and only whole, right lines on disk; with the site back, the
    // same command with --resume finishes the uninterrupted run's bytes.
    void siteDown_endsWithExit3_andResumeFinishes()
    {
        const QString output = path(u"down.csv"_s);
        QFile::remove(output);
        const QString deploy = writeDeploy(u"quick.ini"_s, 1000);
        auto process = m_run.startBatch(m_run.arguments(output, {u"--give-up-after"_s, u"3s"_s}, deploy));
        QVERIFY(QTest::qWaitFor([&] { return ReadFileBytes(output).count('\n') >= 3; }, kBatchTestTimeoutMs));
        m_run.sites().map().server().stopListening();
        const ProcessEnd end = WaitForEnd(*process, kBatchTestTimeoutMs);
        QVERIFY2(end.exitCode == 3, end.err.constData());
        const QByteArray written = ReadFileBytes(output);
        QVERIFY(written.endsWith("\r\n"));
        QVERIFY(m_run.sites().expected().startsWith(written));
        QVERIFY(written.size() < m_run.sites().expected().size());
        QVERIFY2(end.err.contains("ordela-batch: interrupted: "), end.err.constData());
        QVERIFY2(end.err.contains("--resume"), end.err.constData());
        // One figure for the hold: the summary and the give-up line say the same time held.
        const QString err = QString::fromLocal8Bit(end.err);
        const QString summaryHeld = QRegularExpression(u"interrupted: .*  held ([^\n]+)\n"_s).match(err).captured(1);
        const QString giveUpHeld = QRegularExpression(u"of the list held for ([^:]+): "_s).match(err).captured(1);
        QVERIFY2(!summaryHeld.isEmpty() && summaryHeld == giveUpHeld, end.err.constData());

        QVERIFY(m_run.sites().map().server().listen());
        auto resumed = m_run.startBatch(m_run.arguments(output, {u"--resume"_s}, deploy));
        const ProcessEnd again = WaitForEnd(*resumed, kBatchTestTimeoutMs);
        QVERIFY2(again.exitCode == 0, again.err.constData());
        QCOMPARE(ReadFileBytes(output), m_run.sites().expected());
    }

    // One Ctrl-C while a load hangs ends the run at once, long before the load would time out. The
    // browser's process is not in the terminal's group: it is ended by the runner, not by the signal,
    // so nothing reports it as crashed and the run is cancelled, not restarted.
    void oneSignal_duringALoadThatNeverAnswers_endsTheRun()
    {
        m_run.sites().map().server().setFaults([](const HttpRequest&) { return Fault(HttpFault::Kind::NeverAnswer); });
        const QString output = path(u"hung.csv"_s);
        QFile::remove(output);
        const int before = int(m_run.sites().map().server().requests(u"/maps"_s).size());
        auto process = m_run.startBatch(m_run.arguments(output, {}, writeDeploy(u"patient.ini"_s, 600000)),
                                        BatchRunFixture::Group::OwnAsAtATerminal);
        QVERIFY(QTest::qWaitFor([&] { return m_run.sites().map().server().requests(u"/maps"_s).size() > before; },
                                kBatchTestTimeoutMs));
        QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        ::kill(-pid_t(process->processId()), SIGINT);
        const ProcessEnd end = WaitForEnd(*process, kBatchTestTimeoutMs);
        const qint64 took = clock.elapsed();
        QVERIFY2(end.exitCode == 130, end.err.constData());
        QVERIFY2(!end.err.contains("ordela-browser"), end.err.constData());
        // The load would wait ten minutes; the cancel does not wait for it.
        QVERIFY2(took < 15000, qPrintable(QString::number(took)));
        QCOMPARE(ReadFileBytes(output), m_run.sites().expected().left(m_run.sites().expected().indexOf("\r\n") + 2));
    }
};

QTEST_GUILESS_MAIN(InterruptionsTest)
#include "interruptions_test.moc"
