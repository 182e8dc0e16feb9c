// SPDX-License-Identifier: MIT
// The batch runner's browser in a process of its own: the real ordela-browser against pages served on
// 127.0.0.1, replaced after its loads, killed, missing, and ended with its owner.
#include "browser/HostedBrowser.h"
#include "settings/SettingsLocations.h"
#include "support/HeavyMapSite.h"
#include "support/LocalHttpServer.h"
#include "support/TestTimeouts.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

bool ProcessExists(qint64 pid)
{
    return pid > 0 && QFileInfo::exists(u"/proc/%1"_s.arg(pid));
}

// The processes whose parent is this one (ended ones not yet reaped included).
QList<qint64> OwnChildren()
{
    QList<qint64> children;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == ::getpid())
            children.append(entry.toLongLong());
    }
    return children;
}

HttpResponse Page(const QString& title, const QString& body = {})
{
    return HttpResponse::html(u"<html><head><title>"_s + title + u"</title></head><body>"_s + body
                              + u"</body></html>"_s);
}

} // namespace

class HostedBrowserTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_profile;
    LocalHttpServer m_server;

    HostedBrowserOptions options(int restartLoads = 500)
    {
        HostedBrowserOptions o;
        o.program = CurrentSettingsLocations().browserProgram; // the build's, beside this test
        o.arguments = QStringList{u"--profile"_s, m_profile.path()};
        o.restartLoads = restartLoads;
        return o;
    }
    // The completion of this navigation; nullopt when none came.
    std::optional<NavigationResult> load(HostedBrowser& browser, const QString& path)
    {
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        const BrowserRequest request = browser.navigate(m_server.url(path));
        if (!request || !completed.wait(kProcessTestTimeoutMs))
            return std::nullopt;
        const auto result = qvariant_cast<NavigationResult>(completed.first().at(0));
        if (result.request != request)
            return std::nullopt;
        return result;
    }
    // The script's value, decoded from the JSON text that came across.
    QJsonValue script(HostedBrowser& browser, const QString& source)
    {
        QSignalSpy finished(&browser, &Browser::scriptFinished);
        const BrowserRequest request = browser.executeScript(source);
        if (!request || !finished.wait(kProcessTestTimeoutMs) || finished.first().at(0).toULongLong() != request)
            return QJsonValue(QJsonValue::Undefined);
        const QByteArray json = "[" + finished.first().at(1).toString().toUtf8() + "]";
        return QJsonDocument::fromJson(json).array().at(0);
    }

    // A load that never ends: from here until cleanup() the site holds every request for /hang
    // unanswered. The navigation, once the site has its request; 0 when the request never came.
    BrowserRequest startHangingLoad(HostedBrowser& browser)
    {
        m_server.setFaults([](const HttpRequest& request) {
            HttpFault fault;
            if (request.path() == "/hang")
                fault.kind = HttpFault::Kind::NeverAnswer;
            return fault;
        });
        const qsizetype asked = m_server.requests(u"/hang"_s).size();
        const BrowserRequest request = browser.navigate(m_server.url(u"/hang"_s));
        if (!request
            || !QTest::qWaitFor([&] { return m_server.requests(u"/hang"_s).size() > asked; }, kProcessTestTimeoutMs))
            return 0;
        return request;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_profile.isValid());
        QVERIFY(m_server.isListening());
        QVERIFY2(QFileInfo(options().program).isExecutable(), qPrintable(options().program));
        m_server.route(u"/set"_s, [](const HttpRequest&) {
            HttpResponse response = Page(u"/set"_s);
            // One cookie that ends with the browser, one kept on disk.
            response.headers.append({QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")});
            response.headers.append({QByteArray("Set-Cookie"), QByteArray("kept=1; Path=/; Max-Age=3600")});
            return response;
        });
        m_server.route(u"/page*"_s, [](const HttpRequest& request) { return Page(QString::fromUtf8(request.path())); });
        m_server.route(u"/big"_s, [](const HttpRequest&) {
            // Three megabytes of text that is not ASCII, and characters that JSON escapes.
            return Page(u"big"_s, u"<pre id=t>"_s + QString(1000000, u'電') + u"\"\\\n</pre>"_s);
        });
    }

    void cleanup() { m_server.setFaults({}); }

    void replacedAfterItsLoads_keepsEveryCookie()
    {
        HostedBrowser browser(options(2));
        QList<qint64> pids;
        const QStringList paths{u"/set"_s, u"/page1"_s, u"/page2"_s, u"/page3"_s, u"/page4"_s};
        m_server.clearRequests();
        for (const QString& path : paths) {
            const auto result = load(browser, path);
            QVERIFY2(result && result->outcome == LoadOutcome::Succeeded, qPrintable(path));
            QCOMPARE(script(browser, u"document.title"_s).toString(), path);
            pids.append(browser.processId());
        }
        QCOMPARE(browser.processesStarted(), 3);
        QCOMPARE(pids, (QList<qint64>{pids[0], pids[0], pids[2], pids[2], pids[4]}));
        QVERIFY(pids[0] != pids[2] && pids[2] != pids[4]);
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessExists(pids[0]) && !ProcessExists(pids[2]), kProcessTestTimeoutMs);

        // Every page after the first was asked for with both cookies, by the processes that never
        // saw the page that set them too.
        const QList<HttpRequest> pages = m_server.requests(u"/page"_s);
        QCOMPARE(pages.size(), 4);
        for (const HttpRequest& request : pages) {
            const QByteArray cookies = request.header("Cookie");
            QVERIFY2(cookies.contains("session=abc") && cookies.contains("kept=1"),
                     QByteArray(request.path() + ": " + cookies).constData());
        }
    }

    // A navigation that waits for the old process to end can be stopped like any other: it completes
    // as stopped, never reaches the site, and the next one loads in the new process.
    void stoppedWhileTheOldProcessEnds()
    {
        HostedBrowser browser(options(1));
        QVERIFY(load(browser, u"/page1"_s));
        m_server.clearRequests();
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        const BrowserRequest waiting = browser.navigate(m_server.url(u"/page-never"_s));
        QCOMPARE(browser.processId(), 0); // the old one is still ending, the new one not started
        browser.stop();
        QVERIFY(completed.wait(kProcessTestTimeoutMs));
        const auto stopped = qvariant_cast<NavigationResult>(completed.takeFirst().at(0));
        QCOMPARE(stopped.request, waiting);
        QCOMPARE(stopped.outcome, LoadOutcome::Stopped);

        const auto next = load(browser, u"/page2"_s);
        QVERIFY(next && next->outcome == LoadOutcome::Succeeded);
        QCOMPARE(browser.processesStarted(), 2);
        QVERIFY(m_server.requests(u"/page-never"_s).isEmpty());
        QCOMPARE(completed.size(), 1); // /page2 only: the stopped one completed once
    }

    void aBigPageCrossesWhole()
    {
        HostedBrowser browser(options());
        const auto result = load(browser, u"/big"_s);
        QVERIFY(result && result->outcome == LoadOutcome::Succeeded);
        const QString text = script(browser, u"document.getElementById('t').textContent"_s).toString();
        QCOMPARE(text.size(), 1000003);
        QCOMPARE(text, QString(1000000, u'電') + u"\"\\\n"_s);
    }

    void stoppedAndKilled_theNextNavigationGetsAFreshProcess()
    {
        HostedBrowser browser(options());
        QVERIFY(load(browser, u"/page1"_s));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);

        // A load that never ends, stopped: it completes as stopped, in the same process.
        const BrowserRequest hanging = startHangingLoad(browser);
        QVERIFY(hanging != 0);
        browser.stop();
        QVERIFY(completed.wait(kProcessTestTimeoutMs));
        auto stopped = qvariant_cast<NavigationResult>(completed.takeFirst().at(0));
        QCOMPARE(stopped.request, hanging);
        QCOMPARE(stopped.outcome, LoadOutcome::Stopped);

        // The process killed while a load hangs: the page is gone, reported as a crashed renderer.
        browser.navigate(m_server.url(u"/hang"_s));
        const qint64 first = browser.processId();
        QVERIFY(::kill(pid_t(first), SIGKILL) == 0);
        QVERIFY(terminated.wait(kProcessTestTimeoutMs));
        QCOMPARE(terminated.first().at(0).toBool(), true);
        QCOMPARE(browser.processId(), 0);
        QCOMPARE(browser.executeScript(u"1"_s), BrowserRequest(0)); // no page to run it in

        const auto again = load(browser, u"/page2"_s);
        QVERIFY(again && again->outcome == LoadOutcome::Succeeded);
        QCOMPARE(browser.processesStarted(), 2);
        QVERIFY(browser.processId() != first);
    }

    // A process that hangs is dropped: killed, its hanging load never completes, nothing is reported
    // as a crash, and the next page loads in a fresh process that carries the cookies across.
    void recreated_theHangingLoadIsGone_cookiesKept()
    {
        HostedBrowser browser(options());
        QVERIFY(load(browser, u"/set"_s));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);
        QVERIFY(startHangingLoad(browser) != 0);
        const qint64 first = browser.processId();
        browser.recreate();
        QCOMPARE(browser.processId(), 0);
        QCOMPARE(browser.executeScript(u"1"_s), BrowserRequest(0));
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessExists(first), kProcessTestTimeoutMs);

        m_server.clearRequests();
        const auto next = load(browser, u"/page1"_s);
        QVERIFY(next && next->outcome == LoadOutcome::Succeeded);
        QCOMPARE(browser.processesStarted(), 2);
        QCOMPARE(completed.size(), 1); // /page1 only
        QVERIFY(terminated.isEmpty());
        const QByteArray cookies = m_server.requests(u"/page1"_s).value(0).header("Cookie");
        QVERIFY2(cookies.contains("session=abc") && cookies.contains("kept=1"), cookies.constData());
    }

    // A permanent redirect to another site does not answer for the site: not on the next try in the
    // same browser process, nor in the next run's process on the same profile folder.
    void permanentRedirectAway_everyTryReachesTheSite()
    {
        LocalHttpServer elsewhere;
        QVERIFY(elsewhere.isListening());
        elsewhere.route(u"/consent"_s, [](const HttpRequest&) { return Page(u"elsewhere"_s); });
        const QUrl target = elsewhere.url(u"/consent"_s);
        m_server.route(u"/moved"_s, [target](const HttpRequest&) {
            HttpResponse response;
            response.status = 301;
            response.headers.append({QByteArray("Location"), target.toEncoded()});
            response.headers.append({QByteArray("Cache-Control"), QByteArray("max-age=3600")});
            return response;
        });
        m_server.clearRequests();
        int asked = 0;
        for (int run = 1; run <= 2; ++run) {
            HostedBrowser browser(options());
            for (int attempt = 1; attempt <= 2; ++attempt) {
                const auto result = load(browser, u"/moved"_s);
                QVERIFY(result && result->url == target);
                QCOMPARE(m_server.requests(u"/moved"_s).size(), ++asked);
            }
        }
    }

    void aMissingProgram_isATerminatedPage()
    {
        HostedBrowserOptions o = options();
        o.program = m_profile.filePath(u"no-such-program"_s);
        HostedBrowser browser(o);
        QSignalSpy terminated(&browser, &Browser::rendererTerminated);
        QVERIFY(browser.navigate(m_server.url(u"/page1"_s)) != 0);
        QVERIFY(terminated.wait(kProcessTestTimeoutMs));
        QCOMPARE(browser.processId(), 0);
    }

    void endsItsProcessesWithIt()
    {
        const QList<qint64> before = OwnChildren();
        qint64 pid = 0;
        {
            HostedBrowser browser(options());
            QVERIFY(load(browser, u"/page1"_s));
            pid = browser.processId();
            QVERIFY(OwnChildren().contains(pid));
        }
        QVERIFY(!ProcessExists(pid));
        QCOMPARE(OwnChildren(), before);
    }

    // deploy.ini's LeanBrowser reaches the process: lean, it asks the site for no pictures, fonts
    // or video; full, for all of them.
    void lean_reachesTheProcess_data()
    {
        QTest::addColumn<bool>("lean");
        QTest::newRow("lean") << true;
        QTest::newRow("full") << false;
    }
    void lean_reachesTheProcess()
    {
        QFETCH(bool, lean);
        using Kind = HeavyMapSite::Kind;
        HeavyMapSite site;
        QVERIFY(site.isListening());
        HostedBrowserOptions o = options();
        o.lean = lean;
        HostedBrowser browser(o);
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QVERIFY(browser.navigate(site.searchUrl(u"山田商店"_s, u"東京都港区"_s)));
        QVERIFY(completed.wait(kProcessTestTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(site.requests(Kind::Data), 1, kProcessTestTimeoutMs);
        QCOMPARE(script(browser, u"document.querySelectorAll('div.n').length"_s).toInt(), 6000);
        if (lean) {
            for (const Kind kind : {Kind::Image, Kind::Font, Kind::Media})
                QVERIFY2(site.requests(kind) == 0, HeavyMapSite::KindName(kind));
        } else {
            for (const Kind kind : {Kind::Image, Kind::Font, Kind::Media})
                QTRY_VERIFY2_WITH_TIMEOUT(site.requests(kind) > 0, HeavyMapSite::KindName(kind), kProcessTestTimeoutMs);
        }
    }
};

QTEST_GUILESS_MAIN(HostedBrowserTest)
#include "hostedbrowser_test.moc"
