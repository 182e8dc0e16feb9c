// SPDX-License-Identifier: MIT
// The real engine, offscreen, against pages served on 127.0.0.1.
#include "BrowserTestMain.h"
#include "analysis/OutsideServices.h"
#include "run/PageCapture.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "browser/webengine/WebEngineEnvironment.h"
#include "browser/webengine/WebEnginePage.h"
#include "support/LocalHttpServer.h"
#include "support/TestTimeouts.h"

#include <QGuiApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace ordela;
using namespace ordela::test;

namespace {

// The run's own capture script, so that a change to it is caught here.
const QString CaptureScript = kCaptureScript.toString();

QString g_storageFolder;

QString FromUtf8PercentEncoding(const QString& text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}

} // namespace

class WebEngineBrowserTest : public QObject
{
    Q_OBJECT
private:
    // Navigates and waits for the completion; whether the page loaded, or nullopt without a completion.
    std::optional<bool> navigate(Browser& browser, const QUrl& url)
    {
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        const BrowserRequest request = browser.navigate(url);
        if (!request || !completed.wait(kTestTimeoutMs))
            return std::nullopt;
        const auto result = qvariant_cast<NavigationResult>(completed.first().at(0));
        if (result.request != request)
            return std::nullopt;
        return result.outcome == LoadOutcome::Succeeded;
    }
    // The script's value as the browser hands it on; a null QString when nothing came back.
    QString runScript(Browser& browser, const QString& script)
    {
        QSignalSpy finished(&browser, &Browser::scriptFinished);
        const BrowserRequest request = browser.executeScript(script);
        if (!request || !finished.wait(kTestTimeoutMs) || finished.first().at(0).toULongLong() != request)
            return {};
        return finished.first().at(1).toString();
    }
    QString loadAndCapture(Browser& browser, const QUrl& url)
    {
        return navigate(browser, url) ? runScript(browser, CaptureScript) : QString();
    }

    std::unique_ptr<SharedBrowserProfile> m_profile;
    std::unique_ptr<LocalHttpServer> m_server;

private Q_SLOTS:
    void initTestCase() { m_profile = std::make_unique<SharedBrowserProfile>(g_storageFolder); }
    void init()
    {
        m_server = std::make_unique<LocalHttpServer>();
        QVERIFY(m_server->isListening());
    }
    void cleanup() { m_server.reset(); }
    void cleanupTestCase() { m_profile.reset(); }

    void capture_returnsQuotedUriEncodedHtml()
    {
        const QString body = QStringLiteral("株式会社テスト 東京都千代田区丸の内１丁目 TEL +81 3-1234-5678 A&B 1+2");
        m_server->route(QStringLiteral("/maps/search/*"), [body](const HttpRequest&) {
            return HttpResponse::html(u"<html><head><meta charset=\"utf-8\"></head><body><p>" % body
                                      % u"</p></body></html>");
        });
        WebEngineBrowser browser(m_profile->profile());

        QCOMPARE(navigate(browser, m_server->url(QStringLiteral("/maps/search/x"))), std::optional<bool>(true));
        const QString json = runScript(browser, CaptureScript);

        QVERIFY2(json.size() > 2 && json.startsWith(u'"') && json.endsWith(u'"'), qPrintable(json));
        QVERIFY2(json.startsWith(u"\"%3Chtml%3E") && json.endsWith(u"%3C/html%3E\""), qPrintable(json));
        // encodeURI leaves '+' and '&' as they are: the run's decoder later turns the plus into a space.
        QVERIFY2(json.contains(u"+81") && json.contains(u"A&amp;B") && json.contains(u"1+2"), qPrintable(json));
        for (const QChar c : json)
            QVERIFY2(c.unicode() < 0x80, "non-ASCII left unencoded");
        // What the analysers get: the page in its JSON quotes, every plus sign read as a space.
        const QString decoded = DecodeCapturedPage(json);
        QVERIFY2(decoded.startsWith(u"\"<html>") && decoded.endsWith(u"</html>\""), qPrintable(decoded));
        QVERIFY2(decoded.contains(u"<p>株式会社テスト 東京都千代田区丸の内１丁目 TEL  81 3-1234-5678 A&amp;B 1 2</p>"),
                 qPrintable(decoded));
    }

    void scriptResult_isJsonText_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("json");
        QTest::newRow("string with quote, backslash, newline")
            << QStringLiteral("'a\"b\\\\c\\n'") << QStringLiteral("\"a\\\"b\\\\c\\n\"");
        QTest::newRow("Japanese string") << QStringLiteral("'東京'") << QStringLiteral("\"東京\"");
        QTest::newRow("empty string") << QStringLiteral("''") << QStringLiteral("\"\"");
        QTest::newRow("undefined") << QStringLiteral("undefined") << QStringLiteral("null");
        QTest::newRow("null") << QStringLiteral("null") << QStringLiteral("null");
        QTest::newRow("integer") << QStringLiteral("6 * 7") << QStringLiteral("42");
        QTest::newRow("fraction") << QStringLiteral("2.5") << QStringLiteral("2.5");
        QTest::newRow("boolean") << QStringLiteral("1 < 2") << QStringLiteral("true");
        QTest::newRow("array and object")
            << QStringLiteral("[1, 'x', {a: null}]") << QStringLiteral("[1,\"x\",{\"a\":null}]");
        QTest::newRow("thrown error") << QStringLiteral("(() => { throw new Error('x'); })()")
                                      << QStringLiteral("null");
    }
    void scriptResult_isJsonText()
    {
        QFETCH(QString, script);
        QFETCH(QString, json);
        m_server->route(QStringLiteral("/"),
                        [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>x</p>")); });
        WebEngineBrowser browser(m_profile->profile());
        QVERIFY(navigate(browser, m_server->url()));

        QCOMPARE(runScript(browser, script), json);
    }

    void navigate_refusesUrlThatCannotBeLoaded()
    {
        WebEngineBrowser browser(m_profile->profile());
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QVERIFY(!browser.navigate(QUrl()));
        QVERIFY(!browser.navigate(QUrl(QStringLiteral("relative/path"))));
        QVERIFY(!browser.navigate(QUrl(QStringLiteral("http://[::1"))));
        QCoreApplication::processEvents();
        QCOMPARE(completed.count(), 0);
    }

    void stop_endsAPendingNavigationAsStopped()
    {
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        WebEngineBrowser browser(m_profile->profile());
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy connected(&silent, &QTcpServer::newConnection);

        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:" % QString::number(silent.serverPort()) % u"/maps")));
        QVERIFY(connected.wait(kTestTimeoutMs));
        browser.stop();

        QVERIFY(completed.wait(kTestTimeoutMs));
        // A stopped load is told apart from a page that loaded.
        QCOMPARE(qvariant_cast<NavigationResult>(completed.first().at(0)).outcome, LoadOutcome::Stopped);
    }

    // A page that does not answer is dropped: its load never completes, and the new page on the same
    // profile loads the next address with the cookies the old one had.
    void recreate_dropsTheHangingPage_keepsCookies()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        m_server->route(QStringLiteral("/recreated/set"), [](const HttpRequest&) {
            HttpResponse response = HttpResponse::html(QStringLiteral("<p>set</p>"));
            response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("recreated=kept; Path=/recreated")));
            return response;
        });
        m_server->route(QStringLiteral("/recreated/read"),
                        [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>read</p>")); });
        // Its own path, so that the cookie stays out of the other cases on the shared profile.
        WebEngineBrowser browser(m_profile->profile());
        QVERIFY(navigate(browser, m_server->url(QStringLiteral("/recreated/set"))));
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        QSignalSpy connected(&silent, &QTcpServer::newConnection);
        QVERIFY(browser.navigate(QUrl(u"http://127.0.0.1:" % QString::number(silent.serverPort()) % u"/maps")));
        QVERIFY(connected.wait(kTestTimeoutMs));
        const QPointer<WebEnginePage> old = browser.page();

        browser.recreate();

        QVERIFY(browser.page() != old);
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), kTestTimeoutMs);
        QCOMPARE(completed.count(), 0); // the hanging load's end never arrives
        QVERIFY(navigate(browser, m_server->url(QStringLiteral("/recreated/read"))) == std::optional<bool>(true));
        const QList<HttpRequest> reads = m_server->requests(QStringLiteral("/recreated/read"));
        QVERIFY(!reads.isEmpty());
        QVERIFY2(reads.first().header("Cookie").contains("recreated=kept"), reads.first().header("Cookie").constData());
    }

    // Map pages build their content from script; a hidden page would never get an animation frame.
    void page_rendersLikeAShownPage()
    {
        m_server->route(QStringLiteral("/"), [](const HttpRequest&) {
            return HttpResponse::html(QStringLiteral(
                "<body><script>requestAnimationFrame(() => document.body.dataset.frame = 'drawn');</script></body>"));
        });
        WebEngineBrowser browser(m_profile->profile());
        QVERIFY(navigate(browser, m_server->url()));

        QTRY_COMPARE_WITH_TIMEOUT(
            runScript(browser, QStringLiteral("document.visibilityState + ' ' + document.body.dataset.frame")),
            QStringLiteral("\"visible drawn\""), kTestTimeoutMs);
    }

    void newWindow_opensNothingAndPageStays()
    {
        m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
            return HttpResponse::html(QStringLiteral(
                "<body><p>start</p><a id=\"blank\" href=\"/popup-link\" target=\"_blank\">x</a>"
                "<script>window.open('/popup-script'); document.getElementById('blank').click();</script></body>"));
        });
        m_server->route(QStringLiteral("/popup*"),
                        [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>popup</p>")); });
        WebEngineBrowser browser(m_profile->profile());
        int requested = 0;
        connect(browser.page(), &QWebEnginePage::newWindowRequested, this, [&requested] { ++requested; });
        const QUrl start = m_server->url(QStringLiteral("/start"));

        QVERIFY(navigate(browser, start));
        // The engine reports the request only after the page declined to make a window for it.
        QTRY_COMPARE_WITH_TIMEOUT(requested, 2, kTestTimeoutMs);
        // A window that had been opened would ask for its page at once; give it the time to do so.
        QTest::qWait(1500);

        QCOMPARE(m_server->requests(QStringLiteral("/popup")).size(), 0);
        QCOMPARE(browser.page()->url(), start);
        QVERIFY(FromUtf8PercentEncoding(runScript(browser, CaptureScript)).contains(u"<p>start</p>"));
    }

    // The service's first URL carries "user:password@"; later ones rely on what the browser remembered.
    void basicAuth_credentialsFromUrlServeLaterPlainRequests()
    {
        m_server->requireBasicAuth(QStringLiteral("/api/"), "ab", "cd");
        m_server->route(QStringLiteral("/api/*"), [](const HttpRequest& request) {
            return HttpResponse::html(u"<p>authorised " % QString::fromLatin1(request.target) % u"</p>");
        });
        WebEngineBrowser browser(m_profile->profile());
        QUrl first = m_server->url(QStringLiteral("/api/find?a=1"));
        first.setUserInfo(QStringLiteral("ab:cd"));

        QVERIFY(FromUtf8PercentEncoding(loadAndCapture(browser, first)).contains(u"<p>authorised /api/find?a=1</p>"));
        const QString later
            = FromUtf8PercentEncoding(loadAndCapture(browser, m_server->url(QStringLiteral("/api/find?a=2"))));
        QVERIFY2(later.contains(u"<p>authorised /api/find?a=2</p>"), qPrintable(later));
        const QString deeper
            = FromUtf8PercentEncoding(loadAndCapture(browser, m_server->url(QStringLiteral("/api/v2/find?a=3"))));
        QVERIFY2(deeper.contains(u"<p>authorised /api/v2/find?a=3</p>"), qPrintable(deeper));

        const QList<HttpRequest> requests = m_server->requests(QStringLiteral("/api/"));
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().target, QByteArray("/api/v2/find?a=3"));
        QCOMPARE(requests.last().basicCredentials(), QByteArray("ab:cd"));
    }

    // Nobody can answer a login prompt in the hidden browser: the refusal is shown like any page, and
    // the engine must not go on trying with empty credentials.
    void basicAuth_refusedRequestEndsOnTheRefusalPage_data()
    {
        QTest::addColumn<QString>("userInfo");
        QTest::newRow("wrong credentials") << QStringLiteral("zz:yy");
        QTest::newRow("no credentials") << QString();
    }
    void basicAuth_refusedRequestEndsOnTheRefusalPage()
    {
        QFETCH(QString, userInfo);
        m_server->requireBasicAuth(QStringLiteral("/api/"), "ab", "cd");
        m_server->route(QStringLiteral("/api/*"),
                        [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>authorised</p>")); });
        WebEngineBrowser browser(m_profile->profile());
        QUrl url = m_server->url(QStringLiteral("/api/find?a=1"));
        url.setUserInfo(userInfo);

        const QString page = FromUtf8PercentEncoding(loadAndCapture(browser, url));

        QVERIFY2(page.contains(u"unauthorised") && !page.contains(u"authorised</p>"), qPrintable(page));
        const QList<HttpRequest> requests = m_server->requests(QStringLiteral("/api/"));
        QVERIFY2(requests.size() <= 2, QByteArray::number(requests.size()).constData());
        for (const HttpRequest& request : requests)
            QVERIFY(request.basicCredentials().isEmpty() || request.basicCredentials() == userInfo.toLatin1());
    }

    // A lean page does no work once the run has read it: its timers stand still until the next
    // load, which finds the site's cookie kept. A full page goes on as a shown page does.
    void leanPage_restsBetweenCaptureAndNextLoad_data()
    {
        QTest::addColumn<bool>("lean");
        QTest::newRow("lean") << true;
        QTest::newRow("full") << false;
    }
    void leanPage_restsBetweenCaptureAndNextLoad()
    {
        QFETCH(bool, lean);
        m_server->route(QStringLiteral("/busy"), [](const HttpRequest&) {
            HttpResponse response = HttpResponse::html(
                QStringLiteral("<p>busy</p><script>window.ticks = 0; setInterval(() => ++window.ticks, 20);</script>"));
            response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("seen=1; Path=/busy")));
            return response;
        });
        WebEngineBrowser browser(m_profile->profile(), lean ? PageWeight::Lean : PageWeight::Full);
        QCOMPARE(navigate(browser, m_server->url(QStringLiteral("/busy"))), std::optional<bool>(true));
        QTRY_VERIFY_WITH_TIMEOUT(runScript(browser, QStringLiteral("window.ticks")).toInt() > 0, kTestTimeoutMs);
        const QPointer<QWebEnginePage> page = browser.page();

        // The read: the script that answers is the last thing the lean page does.
        const int atRead = runScript(browser, QStringLiteral("window.ticks")).toInt();
        QCOMPARE(page->lifecycleState(),
                 lean ? QWebEnginePage::LifecycleState::Frozen : QWebEnginePage::LifecycleState::Active);
        QTest::qWait(500);
        const int later = runScript(browser, QStringLiteral("window.ticks")).toInt();
        if (lean)
            QVERIFY2(later - atRead <= 1, qPrintable(QStringLiteral("%1 ticks while frozen").arg(later - atRead)));
        else
            QVERIFY2(later - atRead >= 5, qPrintable(QStringLiteral("%1 ticks in 500 ms").arg(later - atRead)));

        // The next row's load wakes the page, which runs again and sends the cookie.
        QCOMPARE(navigate(browser, m_server->url(QStringLiteral("/busy"))), std::optional<bool>(true));
        QCOMPARE(page->lifecycleState(), QWebEnginePage::LifecycleState::Active);
        QVERIFY(page->isVisible());
        QVERIFY(m_server->requests(QStringLiteral("/busy")).last().header("Cookie").contains("seen=1"));
        QTRY_VERIFY_WITH_TIMEOUT(runScript(browser, QStringLiteral("window.ticks")).toInt() > 0, kTestTimeoutMs);
    }

    void sharedProfile_cookieSetInOnePageIsSentByAnother()
    {
        m_server->route(QStringLiteral("/set"), [](const HttpRequest&) {
            HttpResponse response = HttpResponse::html(QStringLiteral("<p>set</p>"));
            response.headers.append(
                qMakePair(QByteArray("Set-Cookie"), QByteArray("restriction=cleared; Path=/; Max-Age=3600")));
            return response;
        });
        m_server->route(QStringLiteral("/read"),
                        [](const HttpRequest&) { return HttpResponse::html(QStringLiteral("<p>read</p>")); });
        // The access check window's view and the hidden browser: two pages on the one profile.
        WebEngineBrowser visible(SharedBrowserProfile::current());
        WebEngineBrowser hidden(m_profile->profile());

        QVERIFY(navigate(visible, m_server->url(QStringLiteral("/set"))));
        QVERIFY(navigate(hidden, m_server->url(QStringLiteral("/read"))));

        const QList<HttpRequest> reads = m_server->requests(QStringLiteral("/read"));
        QVERIFY(!reads.isEmpty());
        QVERIFY2(reads.first().header("Cookie").contains("restriction=cleared"),
                 reads.first().header("Cookie").constData());
        QCOMPARE(runScript(hidden, QStringLiteral("document.cookie")), QStringLiteral("\"restriction=cleared\""));
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<WebEngineBrowserTest>(argc, argv, g_storageFolder);
}

#include "WebEngineBrowser_test.moc"
