// SPDX-License-Identifier: MIT
// ordela-batch through proxies: Debian's tinyproxy (with Basic authentication) and microsocks
// (SOCKS5), started on loopback by the test, and stand-ins for what a real proxy does not do on
// demand (a 407 to every request, an exit the map site blocks). The engine leaves loopback out of any
// proxy, so the runs' deploy.ini says "<-loopback>".
#include "batch/LiveState.h"
#include "support/BatchRunFixture.h"
#include "support/LocalHttpServer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// A real proxy of Debian's on loopback, ended with the test.
struct RealProxy
{
    RealProxy() = default;
    RealProxy(RealProxy&&) = default;
    ~RealProxy()
    {
        if (!process)
            return;
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(5000);
    }

    std::unique_ptr<QProcess> process;
    quint16 port = 0;
    QString log; // the proxy's own log of the requests it passed on
};

// Every command line of the machine, as ps shows them.
QByteArray AllCommandLines()
{
    QByteArray all;
    QDirIterator processes(u"/proc"_s, QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        QFile cmdline(processes.next() + u"/cmdline"_s);
        if (cmdline.open(QIODevice::ReadOnly))
            all += cmdline.readAll().replace('\0', ' ') + '\n';
    }
    return all;
}

} // namespace

class ProxyTest : public QObject
{
    Q_OBJECT

private:
    BatchRunFixture m_run{QStringLiteral(ORDELA_BATCH_BINARY), QStringLiteral(ORDELA_DIRECTORY_BINARY)};

    QString path(const QString& name) const { return m_run.path(name); }

    RealProxy startTinyproxy(const QString& name, const QString& user, const QString& password)
    {
        RealProxy proxy;
        proxy.port = FreePort();
        proxy.log = path(name + u".log"_s);
        const QString config = path(name + u".conf"_s);
        WriteFileBytes(config,
                       u"Port %1\nListen 127.0.0.1\nTimeout 60\nLogFile \"%2\"\nLogLevel Connect\nMaxClients 50\n"
                       "BasicAuth %3 %4\nAllow 127.0.0.1\n"_s.arg(proxy.port)
                           .arg(proxy.log, user, password)
                           .toUtf8());
        proxy.process = std::make_unique<QProcess>();
        EndWithTheTest(*proxy.process);
        proxy.process->start(u"tinyproxy"_s, {u"-d"_s, u"-c"_s, config});
        waitForPort(proxy.port);
        return proxy;
    }

    RealProxy startMicrosocks()
    {
        RealProxy proxy;
        proxy.port = FreePort();
        proxy.process = std::make_unique<QProcess>();
        EndWithTheTest(*proxy.process);
        proxy.process->setProcessChannelMode(QProcess::MergedChannels);
        proxy.process->start(u"microsocks"_s, {u"-i"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(proxy.port)});
        waitForPort(proxy.port);
        return proxy;
    }

    static void waitForPort(quint16 port)
    {
        QVERIFY(QTest::qWaitFor(
            [port] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(100);
            },
            10000));
    }

    QStringList arguments(const QString& output, const QStringList& more) const
    {
        return m_run.arguments(output, QStringList{u"--force"_s} + more);
    }

    QString proxyFile(const QString& name, const QStringList& lines)
    {
        const QString file = path(name);
        WriteFileBytes(file, (u"# the test's exits\n"_s + lines.join(u'\n') + u'\n').toUtf8());
        return file;
    }

    // The map site's requests a proxy passed on: the query strings of its /maps requests.
    QSet<QByteArray> mapRequests(const RealProxy& proxy) const
    {
        const QByteArray map = "GET " + m_run.sites().deploy().mapBaseUrl.toEncoded() + "/maps";
        QSet<QByteArray> requests;
        for (const QByteArray& line : ReadFileBytes(proxy.log).split('\n')) {
            const qsizetype at = line.indexOf(map);
            if (at >= 0)
                requests.insert(line.mid(at + 4).split(' ').constFirst());
        }
        return requests;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(u"tinyproxy"_s).isEmpty()
            || QStandardPaths::findExecutable(u"microsocks"_s).isEmpty())
            QFAIL("tinyproxy and microsocks are needed (scripts/install-deps.sh installs them)");
        m_run.setUp({.profilePerProcess = true});
        if (QTest::currentTestFailed())
            return;
        // Loopback through the proxy too: the stand-ins live there.
        WriteFileBytes(
            m_run.deployPath(),
            ReadFileBytes(m_run.deployPath()).replace("[Directory]", "ProxyBypass=<-loopback>\n[Directory]"));
    }

    // Two shards, each with its line of the proxy file: every map request of a shard reaches its own
    // proxy and no other, the merge gives the whole run's bytes, and no password shows in a process's
    // arguments, an output or a file the run writes.
    void shards_eachThroughItsOwnProxy_passwordsNowhere()
    {
        const RealProxy first = startTinyproxy(u"tiny-a"_s, u"alice"_s, u"Pw4alice9x"_s);
        const RealProxy second = startTinyproxy(u"tiny-b"_s, u"bob"_s, u"Pw4bob7zq"_s);
        const QString proxies = proxyFile(u"proxies.txt"_s,
                                          {u"http://alice:Pw4alice9x@127.0.0.1:%1"_s.arg(first.port),
                                           u"http://bob:Pw4bob7zq@127.0.0.1:%1"_s.arg(second.port)});
        QStringList shards;
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int k = 0; k < 2; ++k) {
            shards << path(u"via-%1-of-2.csv"_s.arg(k));
            runs.push_back(m_run.startBatch(
                arguments(shards.last(), {u"--shard"_s, u"%1/2"_s.arg(k), u"--proxy-file"_s, proxies})));
        }
        QByteArray commandLines;
        QVERIFY(QTest::qWaitFor(
            [&] {
                commandLines += AllCommandLines();
                return runs[0]->state() == QProcess::NotRunning && runs[1]->state() == QProcess::NotRunning;
            },
            kSharesTestTimeoutMs));
        QVERIFY(commandLines.contains("ordela-browser")); // the browsers were seen
        QVERIFY(commandLines.contains("--proxy-server"));
        QByteArray output;
        for (auto& run : runs) {
            const ProcessEnd end = WaitForEnd(*run, kSharesTestTimeoutMs);
            QVERIFY2(end.exitCode == 0, end.err.constData());
            output += end.err + end.out;
        }
        const QSet<QByteArray> viaFirst = mapRequests(first);
        const QSet<QByteArray> viaSecond = mapRequests(second);
        QVERIFY(!viaFirst.isEmpty() && !viaSecond.isEmpty());
        QVERIFY(!viaFirst.intersects(viaSecond));
        // Every search the map site saw came through one of the two.
        QCOMPARE(qsizetype(viaFirst.size() + viaSecond.size()),
                 qsizetype(QSet<QByteArray>(viaFirst + viaSecond).size()));

        QByteArray written = output;
        for (const QString& shard : shards)
            written
                += ReadFileBytes(shard) + ReadFileBytes(LiveStatePath(shard)) + ReadFileBytes(shard + u".shard.json"_s);
        QVERIFY2(ReadFileBytes(LiveStatePath(shards[0])).contains("alice:***@127.0.0.1"),
                 ReadFileBytes(LiveStatePath(shards[0])).constData());
        QDirIterator debugFiles(m_run.folder(), QDir::Files, QDirIterator::Subdirectories);
        while (debugFiles.hasNext()) {
            const QString file = debugFiles.next();
            if (file != proxies && !file.endsWith(u".conf"))
                written += ReadFileBytes(file);
        }
        for (const char* password : {"Pw4alice9x", "Pw4bob7zq"}) {
            QVERIFY2(!commandLines.contains(password), password);
            QVERIFY2(!written.contains(password), password);
        }

        auto merge = m_run.startBatch({u"merge"_s, path(u"via-merged.csv"_s), shards[0], shards[1]});
        QCOMPARE(WaitForEnd(*merge, kSharesTestTimeoutMs).exitCode, 0);
        QCOMPARE(ReadFileBytes(path(u"via-merged.csv"_s)), m_run.sites().expected());
    }

    // A SOCKS5 proxy (no password: the engine cannot log in to one) carries the whole run.
    void socks5_carriesTheRun()
    {
        RealProxy socks = startMicrosocks();
        const QString output = path(u"socks.csv"_s);
        auto run = m_run.startBatch(arguments(output, {u"--proxy"_s, u"socks5://127.0.0.1:%1"_s.arg(socks.port)}));
        const ProcessEnd end = WaitForEnd(*run, kSharesTestTimeoutMs);
        QVERIFY2(end.exitCode == 0, end.err.constData());
        QCOMPARE(ReadFileBytes(output), m_run.sites().expected());
        const QByteArray log = socks.process->readAll();
        QVERIFY2(log.contains(QByteArray("connected to 127.0.0.1:"
                                         + QByteArray::number(m_run.sites().deploy().mapBaseUrl.port()))),
                 log.constData());
    }

    // A proxy that refuses the credentials and one that does not answer hold the row and say so;
    // no line is written, and the run ends with exit 3 for a later --resume.
    void proxyFaults_holdAndSaySo_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said");
        QTest::newRow("407") << u"407"_s << u"the proxy refused the user name and password"_s;
        QTest::newRow("refused connection") << u"dead"_s << u"the proxy 127.0.0.1:%1 does not answer"_s;
        // The engine cannot tell the proxy's silence or its 502 from the site's: both are named.
        QTest::newRow("takes the connection, never answers")
            << u"hangs"_s << u"the map site or the proxy 127.0.0.1:%1 did not answer within 1 s"_s;
        QTest::newRow("502") << u"502"_s << u"the map site or the proxy 127.0.0.1:%1 had a server error (HTTP 502)"_s;
    }
    void proxyFaults_holdAndSaySo()
    {
        QFETCH(QString, fault);
        QFETCH(QString, said);
        LocalHttpServer standIn;
        standIn.route(u"*"_s, [](const HttpRequest&) {
            HttpResponse response = HttpResponse::text(u"login first"_s, 407);
            response.headers.append(qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"exit\"")));
            return response;
        });
        if (fault == u"hangs")
            standIn.setFaults([](const HttpRequest&) {
                HttpFault never;
                never.kind = HttpFault::Kind::NeverAnswer;
                return never;
            });
        if (fault == u"502")
            standIn.route(u"*"_s, [](const HttpRequest&) { return HttpResponse::text(u"bad gateway"_s, 502); });
        quint16 port = standIn.port();
        if (fault == u"dead")
            port = FreePort(); // nothing listens there
        if (said.contains(u"%1"_s))
            said = said.arg(port);
        const QString output = path(u"fault-%1.csv"_s.arg(fault));
        const QString proxies = proxyFile(u"fault.txt"_s, {u"http://carol:Pw4carol3@127.0.0.1:%1"_s.arg(port)});
        // Loads given up on after a second, so that the run gives up within the test's time.
        RunSettings settings = m_run.sites().deploy();
        settings.loadTimeoutMs = 1000;
        settings.retryWaitMs = 100;
        const QString quick = path(u"quick.ini"_s);
        QVERIFY(WriteDeployIni(quick, settings));
        WriteFileBytes(quick, ReadFileBytes(quick).replace("[Directory]", "ProxyBypass=<-loopback>\n[Directory]"));
        auto run = m_run.startBatch(m_run.arguments(
            output, {u"--force"_s, u"--proxy-file"_s, proxies, u"--give-up-after"_s, u"4s"_s, u"--debug"_s}, quick));
        const ProcessEnd end = WaitForEnd(*run, kSharesTestTimeoutMs);
        QCOMPARE(end.exitCode, 3);
        QVERIFY2(end.err.contains(said.toUtf8()), end.err.constData());
        QVERIFY2(!end.err.contains("Pw4carol3"), end.err.constData()); // not even with --debug
        QCOMPARE(ReadFileBytes(output).count('\n'), 1);                // the header line only
        const QByteArray state = ReadFileBytes(LiveStatePath(output));
        QVERIFY2(state.contains("\"end\": \"interrupted\"") && state.contains("carol:***@"), state.constData());
        if (fault == u"407")
            QVERIFY(!standIn.requests().isEmpty());
    }

    // The first exit is blocked by the map site (429 to every request): the run moves on to the next
    // line before the retry, says so, and finishes with the bytes of an uninterrupted run.
    void blockedExit_movesOnToTheNextLine()
    {
        LocalHttpServer blocked;
        blocked.route(u"*"_s, [](const HttpRequest&) { return HttpResponse::text(u"too many requests"_s, 429); });
        const RealProxy open = startTinyproxy(u"tiny-next"_s, u"dave"_s, u"Pw4dave5k"_s);
        const QString proxies = proxyFile(
            u"rotate.txt"_s,
            {u"http://127.0.0.1:%1"_s.arg(blocked.port()), u"http://dave:Pw4dave5k@127.0.0.1:%1"_s.arg(open.port)});
        const QString output = path(u"rotated.csv"_s);
        auto run = m_run.startBatch(arguments(output, {u"--proxy-file"_s, proxies}));
        const ProcessEnd end = WaitForEnd(*run, kSharesTestTimeoutMs);
        QVERIFY2(end.exitCode == 0, end.err.constData());
        const QByteArray moved = "the map site refused: too many requests (HTTP 429) through http://127.0.0.1:"
            + QByteArray::number(blocked.port())
            + " (line 2); the next try goes through line 3 of the proxy file (http://dave:***@127.0.0.1:";
        QVERIFY2(end.err.contains(moved), end.err.constData());
        QCOMPARE(ReadFileBytes(output), m_run.sites().expected());
        QVERIFY(!blocked.requests().isEmpty());
        QVERIFY(!mapRequests(open).isEmpty());
        QVERIFY(ReadFileBytes(LiveStatePath(output)).contains("dave:***@127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(ProxyTest)
#include "proxy_test.moc"
