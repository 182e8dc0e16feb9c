// SPDX-License-Identifier: MIT
// HostedBrowser against a scripted browser process without an engine (fake-browser-host): a process
// that is silent, sends garbage or what nobody knows, speaks another version, hangs, or dies half-way
// through an answer is killed and replaced, with stderr saying why; a slow one that still answers is
// kept. The waits run on a clock the test moves.
#include "browser/HostedBrowser.h"
#include "support/ManualClock.h"
#include "support/TestTimeouts.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int AnswerTimeoutMs = 10000;

bool ProcessExists(qint64 pid)
{
    return pid > 0 && QFileInfo::exists(u"/proc/%1"_s.arg(pid));
}

} // namespace

class HostedBrowserFaultsTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_folder;

    HostedBrowserOptions options(ManualClock& clock, const QString& mode, const QString& log = {})
    {
        HostedBrowserOptions o;
        o.program = QStringLiteral(ORDELA_FAKE_HOST);
        o.arguments = QStringList{mode};
        if (!log.isEmpty())
            o.arguments << log;
        o.clock = &clock;
        o.startTimeoutMs = StartTimeoutMs;
        o.answerTimeoutMs = AnswerTimeoutMs;
        return o;
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_folder.isValid());
        // A process is killed before its QProcess goes.
        QTest::failOnWarning(QRegularExpression(u"QProcess: Destroyed while process"_s));
    }

    void brokenProcessIsReplaced_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("answersFirstNavigation");
        QTest::addColumn<QList<int>>("advances"); // clock moves; the last one (if any) ends the process
        QTest::addColumn<QString>("why");         // what stderr says

        QTest::newRow("silent") << u"silent"_s << false << QList<int>{StartTimeoutMs - 1, 1}
                                << u"did not say hello within 30000 ms"_s;
        QTest::newRow("garbage") << u"garbage"_s << false << QList<int>{} << u"not a JSON object"_s;
        QTest::newRow("unknown message") << u"unknown"_s << false << QList<int>{}
                                         << u"no known type: \\{\"request\":1,\"type\":\"navigatd\"\\}"_s;
        QTest::newRow("other version") << u"version"_s << false << QList<int>{}
                                       << u"speaks version 99 of the link, this program %1"_s.arg(kLinkVersion);
        // The first look sends a ping, the second finds it unanswered.
        QTest::newRow("stuck") << u"stuck"_s << true << QList<int>{AnswerTimeoutMs, AnswerTimeoutMs}
                               << u"did not answer for 10000 ms"_s;
        QTest::newRow("dies mid-payload")
            << u"die-mid-payload"_s << true << QList<int>{} << u"ended with exit code 3"_s;
    }
    void brokenProcessIsReplaced()
    {
        QFETCH(QString, mode);
        QFETCH(bool, answersFirstNavigation);
        QFETCH(QList<int>, advances);
        QFETCH(QString, why);
        ManualClock clock;
        HostedBrowser browser(options(clock, mode));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy scripted(&browser, &Browser::scriptFinished);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression(QRegularExpression::escape(QStringLiteral(ORDELA_FAKE_HOST)) + u".*"_s + why));

        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s)));
        const qint64 pid = browser.processId();
        QVERIFY(pid > 0);
        if (answersFirstNavigation) {
            QVERIFY(completed.wait(kTestTimeoutMs));
            QVERIFY(browser.executeScript(u"document.title"_s));
        }
        for (qsizetype i = 0; i + 1 < advances.size(); ++i) {
            clock.advance(advances.at(i));
            QCoreApplication::processEvents();
            QCOMPARE(terminated.size(), 0); // not before its time
        }
        if (!advances.isEmpty())
            clock.advance(advances.last());

        QTRY_COMPARE_WITH_TIMEOUT(terminated.size(), 1, kTestTimeoutMs);
        QCOMPARE(terminated.first().at(0).toBool(), true);
        QCOMPARE(browser.processId(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessExists(pid), kTestTimeoutMs);
        QCOMPARE(scripted.size(), 0);
        QCOMPARE(completed.size(), answersFirstNavigation ? 1 : 0);

        // The next page gets a new process.
        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(browser.processId() > 0, kTestTimeoutMs);
        QVERIFY(browser.processId() != pid);
        QCOMPARE(browser.processesStarted(), 2);
    }

    // Slow is not stuck: as long as the process answers its pings, a load may take many looks.
    void slowProcessThatAnswersIsKept()
    {
        const QString log = m_folder.filePath(u"slow.log"_s);
        ManualClock clock;
        HostedBrowser browser(options(clock, u"slow"_s, log));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);
        const BrowserRequest request = browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s));
        const qint64 pid = browser.processId();
        const auto logged = [&log](const QByteArray& what) {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) ? int(file.readAll().split('\n').count(what)) : 0;
        };
        // The fake logs what it has written, so its bytes are in the pipe: a short wait lets this side
        // read them before the clock moves on.
        QTRY_COMPARE_WITH_TIMEOUT(logged("hello"), 1, kTestTimeoutMs);
        QTest::qWait(50);
        for (int look = 1; look <= 3; ++look) {
            QCOMPARE(completed.size(), 0);
            clock.advance(AnswerTimeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(logged("ping"), look, kTestTimeoutMs);
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, kTestTimeoutMs);
        QCOMPARE(qvariant_cast<NavigationResult>(completed.first().at(0)).request, request);
        QCOMPARE(terminated.size(), 0);
        QCOMPARE(browser.processId(), pid);
        QCOMPARE(browser.processesStarted(), 1);
    }

    // The process is killed at once, without a word or a crash report, and the next page loads in a
    // fresh one.
    void recreateKillsAndReplaces()
    {
        ManualClock clock;
        HostedBrowser browser(options(clock, u"stuck"_s));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);
        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s)));
        QVERIFY(completed.wait(kTestTimeoutMs));
        const qint64 pid = browser.processId();
        browser.navigate(QUrl(u"http://127.0.0.1:1/never"_s));
        browser.recreate();
        QCOMPARE(browser.processId(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessExists(pid), kTestTimeoutMs);
        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 2, kTestTimeoutMs);
        QCOMPARE(browser.processesStarted(), 2);
        QCOMPARE(terminated.size(), 0);
    }

    // A process that is stopped (kill -STOP) does not hold up the end: it is killed after endWaitMs.
    void endKillsAStoppedProcess()
    {
        ManualClock clock;
        qint64 pid = 0;
        {
            HostedBrowserOptions o = options(clock, u"stuck"_s);
            o.endWaitMs = 200;
            HostedBrowser browser(o);
            QSignalSpy completed(&browser, &Browser::navigationCompleted);
            QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:1/maps"_s)));
            QVERIFY(completed.wait(kTestTimeoutMs));
            pid = browser.processId();
            QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
        }
        QVERIFY(!ProcessExists(pid));
    }
};

QTEST_GUILESS_MAIN(HostedBrowserFaultsTest)
#include "hostedbrowser_faults_test.moc"
