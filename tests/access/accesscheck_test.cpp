// SPDX-License-Identifier: MIT
// The access check window as the user meets it: opened from the main window's command, with the
// real browser offscreen on the hidden browser's profile, against pages served on 127.0.0.1.
#include "access/Unilogin.h"
#include "analysis/OutsideServices.h"
#include "app/FrmMain.h"
#include "browser/BrowserTestMain.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "browser/webengine/WebEnginePage.h"
#include "run/PageCapture.h"
#include "support/HeavyMapSite.h"
#include "support/LocalHttpServer.h"
#include "support/TestTimeouts.h"
#include "support/WindowControls.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWheelEvent>

#include <functional>
#include <memory>

using namespace ordela;
using ordela::test::ui;
using namespace ordela::test;

namespace {

const QString kFailed = QStringLiteral("ページの読み込みに失敗しました。");

QString g_storageFolder;

// A page that is fetched anew at every navigation, so that the server sees each one.
HttpResponse Page(const QString& body)
{
    // The marker tells the test that the engine has drawn the page, after which it takes input.
    HttpResponse response = HttpResponse::html(u"<html><head><meta charset=\"utf-8\"></head><body>" % body
                                               % u"<script>requestAnimationFrame(() => requestAnimationFrame(() => "
                                                 u"document.documentElement.dataset.drawn = 1));</script>"
                                                 u"</body></html>");
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
}

HttpResponse WithCookie(HttpResponse response, const QByteArray& cookie)
{
    response.headers.append(qMakePair(QByteArray("Set-Cookie"), cookie + "; Path=/; Max-Age=3600"));
    return response;
}

// Reloads itself once it has loaded, as a restriction page that never settles does.
const QString kReloadingBody
    = QStringLiteral("<p>wait</p><script>addEventListener('load', () => location.reload());</script>");

} // namespace

class AccessCheckTest : public QObject
{
    Q_OBJECT
private:
    void makeWindows(const QUrl& startUrl, const RunSettings& deploy = {});
    // Chooses the main window's command. `whileOpen` runs inside the window's modal loop once the
    // window is on screen; a window it leaves open (a check that failed) is closed afterwards.
    void chooseCommand(const std::function<void()>& whileOpen);
    // The value of a script in the window's page; an invalid QVariant when none came back.
    QVariant evaluate(const QString& script);
    // Where the element's centre is on the widget that takes the page's mouse and keyboard input.
    QPoint centreOf(const QString& elementId);
    QWidget* input() const { return m_login->webBrowser->focusProxy(); }
    bool drawn() { return evaluate(QStringLiteral("document.documentElement.dataset.drawn")).toString() == u"1"; }
    void turnWheel()
    {
        const QPoint at(100, 100);
        QWheelEvent wheel(at, input()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(input(), &wheel);
    }
    QWebEnginePage* page() const { return m_login->webBrowser->page(); }
    QList<QByteArray> paths(const QString& prefix) const;

    std::unique_ptr<SharedBrowserProfile> m_profile;
    std::unique_ptr<LocalHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_settings;
    std::unique_ptr<WebEngineBrowser> m_hidden;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<TFrmMain> m_main;
    std::unique_ptr<TFrmLogin> m_login;

private Q_SLOTS:
    void initTestCase() { m_profile = std::make_unique<SharedBrowserProfile>(g_storageFolder); }
    void init();
    void cleanup();
    void cleanupTestCase() { m_profile.reset(); }

    void window_isLaidOutModalAndCentredOverMainWindow();
    void command_refusedWhileARowIsInFlight_clearsABlockWhileHolding();
    void completions_data();
    void completions();
    void nextShowing_startsFromZeroAndLoadsStartPageAgain();
    void popUp_opensNothingAndPageStays();
    void sharedProfile_cookiesGoBothWays();
    void consentPage_completedWithMouseAndKeyboard();
    void leanHiddenBrowser_fetchesOnlyWhatIsRead_windowFetchesEverything();
};

void AccessCheckTest::init()
{
    m_server = std::make_unique<LocalHttpServer>();
    QVERIFY(m_server->isListening());
    m_settings = std::make_unique<QTemporaryDir>();
    QVERIFY(m_settings->isValid());
    m_hidden = std::make_unique<WebEngineBrowser>(m_profile->profile());
    m_dialogs = std::make_unique<ScriptedDialogs>();
}

void AccessCheckTest::cleanup()
{
    // The access check window is a child of the main window: it goes first.
    m_login.reset();
    m_main.reset();
    m_dialogs.reset();
    m_hidden.reset();
    m_settings.reset();
    m_server.reset();
}

void AccessCheckTest::makeWindows(const QUrl& startUrl, const RunSettings& deploy)
{
    MainWindowSetup setup;
    setup.deploy = deploy;
    setup.programFolder = m_settings->path();
    setup.browser = m_hidden.get();
    setup.dialogs = m_dialogs.get();
    setup.settingsFolder = m_settings->path();
    m_main = std::make_unique<TFrmMain>(setup);
    AccessCheckSetup loginSetup;
    loginSetup.profile = m_profile->profile();
    loginSetup.startUrl = startUrl;
    m_login = std::make_unique<TFrmLogin>(m_main.get(), loginSetup);
    m_main->setLoginWindow(m_login.get());
    m_main->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
}

void AccessCheckTest::chooseCommand(const std::function<void()>& whileOpen)
{
    bool ran = false;
    // Queued before the modal loop starts, so it runs first inside it.
    QTimer::singleShot(0, m_login.get(), [&] {
        ran = m_login->isVisible();
        if (ran)
            whileOpen();
        if (m_login->isVisible())
            m_login->reject();
    });
    ui(*m_main).actAccessCheck->trigger();
    QVERIFY(ran);
    QVERIFY(!m_login->isVisible());
}

QVariant AccessCheckTest::evaluate(const QString& script)
{
    // Shared with the callback, which may come after a wait that gave up.
    auto result = std::make_shared<std::optional<QVariant>>();
    page()->runJavaScript(script, [result](const QVariant& value) { *result = value; });
    if (!QTest::qWaitFor([&] { return result->has_value(); }, kTestTimeoutMs))
        return {};
    return result->value_or(QVariant());
}

QPoint AccessCheckTest::centreOf(const QString& elementId)
{
    const QVariantList box
        = evaluate(u"(() => { const r = document.getElementById('" % elementId
                   % u"').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
              .toList();
    return box.size() == 2 ? QPoint(box.at(0).toInt(), box.at(1).toInt()) : QPoint(-1, -1);
}

QList<QByteArray> AccessCheckTest::paths(const QString& prefix) const
{
    QList<QByteArray> out;
    for (const HttpRequest& request : m_server->requests(prefix))
        out.append(request.path());
    return out;
}

void AccessCheckTest::window_isLaidOutModalAndCentredOverMainWindow()
{
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) { return Page(QStringLiteral("<p>start</p>")); });
    makeWindows(m_server->url(QStringLiteral("/start")));
    TFrmLogin& login = *m_login;

    QCOMPARE(login.windowTitle(), QStringLiteral("アクセス制限確認"));
    QCOMPARE(login.minimumSize(), QSize(414, 334));
    QCOMPARE(login.maximumSize(), QSize(414, 334));
    // One line under the browser says what to do here, and it fits the window.
    const auto* instruction = login.findChild<QLabel*>(QStringLiteral("lblInstruction"));
    QVERIFY(instruction);
    QCOMPARE(instruction->text(), QStringLiteral("確認画面が出たら操作して解除し、閉じてください。取得が続きます。"));
    QCOMPARE(instruction->geometry(), QRect(8, 314, 398, 16));
    QVERIFY(instruction->fontMetrics().horizontalAdvance(instruction->text()) <= instruction->width());
    QVERIFY(login.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!login.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!login.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(login.webBrowser);
    QCOMPARE(login.webBrowser->geometry(), QRect(8, 8, 398, 303));
    // The same profile object, not merely one of the same name: cookies live in the object.
    QCOMPARE(login.webBrowser->page()->profile(), m_profile->profile());
    QVERIFY(qobject_cast<WebEnginePage*>(login.webBrowser->page()));

    // Centred over the main window at every showing, also after the main window has moved.
    for (const QPoint mainAt : {QPoint(40, 30), QPoint(300, 200)}) {
        m_main->move(mainAt);
        chooseCommand([&] {
            QVERIFY(QTest::qWaitForWindowExposed(&login));
            QVERIFY(login.isModal());
            QCOMPARE(login.windowModality(), Qt::ApplicationModal);
            const QPoint offset = login.frameGeometry().center() - m_main->frameGeometry().center();
            QVERIFY2(offset.manhattanLength() <= 2,
                     qPrintable(QStringLiteral("off by %1, %2").arg(offset.x()).arg(offset.y())));
            QTRY_COMPARE_WITH_TIMEOUT(login.LoadCount, 1, kTestTimeoutMs);
            login.close();
        });
    }
    QVERIFY(m_dialogs->messages.isEmpty());
}

// The command is refused while a row is in flight. A run that the map site blocks holds; the
// command then opens the window, whose page clears the block (a cookie, shared with the hidden
// browser), and its closing sends the held query at once, so that the run finishes.
void AccessCheckTest::command_refusedWhileARowIsInFlight_clearsABlockWhileHolding()
{
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
        HttpResponse response = HttpResponse::html(QStringLiteral("<p>cleared</p>"));
        response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("unblocked=1; Path=/")));
        return response;
    });
    m_server->route(QStringLiteral("/maps*"), [](const HttpRequest& request) {
        if (!request.header("Cookie").contains("unblocked=1"))
            return HttpResponse::html(QStringLiteral("<p>unusual traffic</p>"), 429);
        return HttpResponse::html(QStringLiteral("<html><body><p>no results</p></body></html>"));
    });
    m_server->route(QStringLiteral("/api/brenlist/search.php"),
                    [](const HttpRequest&) { return HttpResponse::text(QStringLiteral("nodata")); });
    RunSettings deploy;
    deploy.mapBaseUrl = m_server->url(QString());
    deploy.serviceBaseUrl = m_server->url(QString());
    deploy.serviceUser = QStringLiteral("ab");
    deploy.servicePassword = QStringLiteral("cd");
    deploy.serviceSalt = QStringLiteral("s4lt42");
    deploy.settleMs = 100;
    deploy.pauseMs = 100;
    deploy.retryWaitMs = 600000; // only the access check moves the run on within the test
    makeWindows(m_server->url(QStringLiteral("/start")), deploy);

    const QString list = m_settings->filePath(QStringLiteral("list.csv"));
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBFNo,会社名,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
    file.close();
    m_main->HandleDroppedFiles({list});
    m_main->setBindings(ColumnBindings{-1, 1, 2});
    const QString output = m_settings->filePath(QStringLiteral("result.csv"));
    m_dialogs->saveFileNames.enqueue(output);
    ui(*m_main).btnAction->click();
    QVERIFY(m_main->run()->isActive());

    ui(*m_main).actAccessCheck->trigger(); // the search is in flight
    QCOMPARE(m_dialogs->messages.size(), 1);
    QCOMPARE(m_dialogs->messages[0].text, QStringLiteral("データ取得中はアクセス制限の確認はできません。"));
    QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("しばらくお待ちください。"));
    QVERIFY(!m_login->isVisible());

    QTRY_VERIFY_WITH_TIMEOUT(m_main->run()->isHolding(), kTestTimeoutMs);
    QCOMPARE(ui(*m_main).lblStatus->text(),
             QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。10分後に再試行します。"));
    m_dialogs->answers.enqueue(MessageAnswer::No); // the completion question
    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        m_login->close();
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_main->run()->isActive(), kTestTimeoutMs);
    QCOMPARE(m_dialogs->messages.size(), 2);
    QCOMPARE(m_dialogs->messages[1].text,
             QStringLiteral("データの抽出処理が完了しました。\n保存した一覧のファイルを開きますか？"));
    QFile result(output);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll().count("\r\n"), 2);
    QCOMPARE(m_server->requests(QStringLiteral("/maps")).size(), 2);

    // Once the run is over the command opens the window again.
    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        m_login->close();
    });
    QCOMPARE(m_dialogs->messages.size(), 2);
    QCOMPARE(m_login->CheckResult, AccessCheckResult::None);
}

void AccessCheckTest::completions_data()
{
    QTest::addColumn<int>("reloads"); // how often the start page reloads itself before it settles; -1: always
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("shortLink"); // the start page is a link that the server redirects
    QTest::addColumn<int>("completions");
    QTest::addColumn<bool>("closesItself");

    QTest::newRow("page that settles") << 0 << true << false << 1 << false;
    QTest::newRow("start page unreachable") << 0 << false << false << 1 << false;
    // The engine reports a server's redirect like any other navigation, so it counts.
    QTest::newRow("server redirect") << 0 << true << true << 2 << false;
    QTest::newRow("nine completions") << 8 << true << false << 9 << false;
    QTest::newRow("tenth completion") << 9 << true << false << 10 << true;
    QTest::newRow("tenth after a server redirect") << 8 << true << true << 10 << true;
    QTest::newRow("page that never settles") << -1 << true << false << 10 << true;
}

void AccessCheckTest::completions()
{
    QFETCH(int, reloads);
    QFETCH(bool, reachable);
    QFETCH(bool, shortLink);
    QFETCH(int, completions);
    QFETCH(bool, closesItself);
    auto served = std::make_shared<int>(0);
    m_server->route(QStringLiteral("/start"), [served, reloads](const HttpRequest&) {
        const bool reload = reloads < 0 || (*served)++ < reloads;
        return Page(reload ? kReloadingBody : QStringLiteral("<p>settled</p>"));
    });
    m_server->route(QStringLiteral("/read"), [](const HttpRequest&) { return Page(QStringLiteral("<p>read</p>")); });
    m_server->route(QStringLiteral("/short"), [](const HttpRequest&) {
        HttpResponse response;
        response.status = 302;
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/start")));
        return response;
    });
    QUrl start = m_server->url(shortLink ? QStringLiteral("/short") : QStringLiteral("/start"));
    if (!reachable) {
        QTcpServer closed; // a port that was free a moment ago and has nobody listening now
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        start.setPort(closed.serverPort());
    }
    makeWindows(start);
    int countAtClose = -1;
    connect(m_login.get(), &QDialog::finished, this, [&] { countAtClose = m_login->LoadCount; });

    chooseCommand([&] {
        if (closesItself) {
            QTRY_VERIFY_WITH_TIMEOUT(!m_login->isVisible(), kTestTimeoutMs);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, completions, kTestTimeoutMs);
        if (reachable)
            QCOMPARE(evaluate(QStringLiteral("document.body.innerText")).toString(), QStringLiteral("settled"));
        QVERIFY(m_login->isVisible());
        QCOMPARE(m_login->CheckResult, AccessCheckResult::None);
        m_login->close(); // the user's close button
    });

    QCOMPARE(countAtClose, completions);
    QCOMPARE(m_login->CheckResult, closesItself ? AccessCheckResult::PageDidNotSettle : AccessCheckResult::None);
    if (closesItself) {
        QCOMPARE(m_dialogs->messages.size(), 1);
        QCOMPARE(m_dialogs->messages[0].text, kFailed);
        QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("ページ確認エラー"));
        QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Information);
        QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::Ok);
    } else {
        QVERIFY(m_dialogs->messages.isEmpty());
    }
    // However the window closed, the hidden browser goes on as before.
    QSignalSpy hiddenCompleted(m_hidden.get(), &Browser::navigationCompleted);
    QVERIFY(m_hidden->navigate(m_server->url(QStringLiteral("/read"))));
    QVERIFY(hiddenCompleted.wait(kTestTimeoutMs));
    QCOMPARE(qvariant_cast<NavigationResult>(hiddenCompleted.first().at(0)).outcome, LoadOutcome::Succeeded);
    QCOMPARE(paths(QStringLiteral("/read")).size(), 1);
}

void AccessCheckTest::nextShowing_startsFromZeroAndLoadsStartPageAgain()
{
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
        return Page(
            QStringLiteral("<p>start</p><a id=\"next\" href=\"/next\" style=\"display:block;height:40px\">next</a>"));
    });
    m_server->route(QStringLiteral("/next"), [](const HttpRequest&) { return Page(QStringLiteral("<p>next</p>")); });
    // Eleven reloads while the window is hidden, then it settles.
    auto served = std::make_shared<int>(0);
    m_server->route(QStringLiteral("/burst"), [served](const HttpRequest&) {
        return Page((*served)++ < 11 ? kReloadingBody : QStringLiteral("<p>settled</p>"));
    });
    const QUrl start = m_server->url(QStringLiteral("/start"));
    makeWindows(start);

    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        // A page the user opens inside the window counts too.
        QTRY_VERIFY_WITH_TIMEOUT(drawn(), kTestTimeoutMs);
        QTest::mouseClick(input(), Qt::LeftButton, {}, centreOf(QStringLiteral("next")));
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 2, kTestTimeoutMs);
        QCOMPARE(page()->url(), m_server->url(QStringLiteral("/next")));
        m_login->close();
    });

    // Completions while the window is hidden keep counting, and the tenth gives a verdict that
    // nobody reads until the next showing.
    page()->load(m_server->url(QStringLiteral("/burst")));
    QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 2 + 12, kTestTimeoutMs);
    QCOMPARE(m_login->CheckResult, AccessCheckResult::PageDidNotSettle);
    QVERIFY(!m_login->isVisible());
    QVERIFY(m_dialogs->messages.isEmpty());

    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(paths(QStringLiteral("/start")).size(), 2, kTestTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        QCOMPARE(m_login->CheckResult, AccessCheckResult::None);
        QCOMPARE(page()->url(), start);
        m_login->close();
    });
    QCOMPARE(m_login->CheckResult, AccessCheckResult::None);
    QVERIFY(m_dialogs->messages.isEmpty());

    // Loaded again even when the window already shows the start page.
    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(paths(QStringLiteral("/start")).size(), 3, kTestTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        m_login->close();
    });
}

void AccessCheckTest::popUp_opensNothingAndPageStays()
{
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
        return Page(QStringLiteral(
            "<p>start</p>"
            "<a id=\"blank\" href=\"/popup-link\" target=\"_blank\" style=\"display:block;height:40px\">x</a>"
            "<script>window.open('/popup-script');</script>"));
    });
    m_server->route(QStringLiteral("/popup*"), [](const HttpRequest&) { return Page(QStringLiteral("<p>popup</p>")); });
    const QUrl start = m_server->url(QStringLiteral("/start"));
    makeWindows(start);
    const QWidgetList windowsBefore = QApplication::topLevelWidgets();

    chooseCommand([&] {
        int requested = 0;
        // The engine reports a request only after the page declined to make a window for it.
        connect(page(), &QWebEnginePage::newWindowRequested, m_login.get(), [&requested] { ++requested; });
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(requested, 1, kTestTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawn(), kTestTimeoutMs);
        QTest::mouseClick(input(), Qt::LeftButton, {}, centreOf(QStringLiteral("blank")));
        QTRY_COMPARE_WITH_TIMEOUT(requested, 2, kTestTimeoutMs);

        QVERIFY(m_login->isVisible());
        QCOMPARE(page()->url(), start);
        QCOMPARE(evaluate(QStringLiteral("document.querySelector('p').innerText")).toString(), QStringLiteral("start"));
        QCOMPARE(m_login->LoadCount, 1);
        QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore.size());
        QVERIFY(m_server->requests(QStringLiteral("/popup")).isEmpty());
        m_login->close();
    });
    QVERIFY(m_dialogs->messages.isEmpty());
}

void AccessCheckTest::sharedProfile_cookiesGoBothWays()
{
    m_server->route(QStringLiteral("/hidden-set"), [](const HttpRequest&) {
        return WithCookie(Page(QStringLiteral("<p>hidden</p>")), "fromHidden=h1");
    });
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
        return WithCookie(Page(QStringLiteral("<p>start</p>")), "fromWindow=w1");
    });
    m_server->route(QStringLiteral("/read"), [](const HttpRequest&) { return Page(QStringLiteral("<p>read</p>")); });
    makeWindows(m_server->url(QStringLiteral("/start")));
    QSignalSpy hiddenCompleted(m_hidden.get(), &Browser::navigationCompleted);

    QVERIFY(m_hidden->navigate(m_server->url(QStringLiteral("/hidden-set"))));
    QVERIFY(hiddenCompleted.wait(kTestTimeoutMs));

    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        const QList<HttpRequest> starts = m_server->requests(QStringLiteral("/start"));
        QCOMPARE(starts.size(), 1);
        QVERIFY2(starts[0].header("Cookie").contains("fromHidden=h1"), starts[0].header("Cookie").constData());
        QVERIFY(evaluate(QStringLiteral("document.cookie")).toString().contains(u"fromHidden=h1"));
        m_login->close();
    });
    // Closing the window left the hidden browser where it was.
    QCOMPARE(m_hidden->page()->url(), m_server->url(QStringLiteral("/hidden-set")));
    QCOMPARE(hiddenCompleted.size(), 1);

    QVERIFY(m_hidden->navigate(m_server->url(QStringLiteral("/read"))));
    QVERIFY(hiddenCompleted.wait(kTestTimeoutMs));
    const QList<HttpRequest> reads = m_server->requests(QStringLiteral("/read"));
    QCOMPARE(reads.size(), 1);
    QVERIFY2(reads[0].header("Cookie").contains("fromWindow=w1"), reads[0].header("Cookie").constData());
}

// A consent or verification page must be completable in the window: the mouse reaches the page,
// typing reaches its fields and the wheel scrolls it; Escape closes the window, wherever the focus is.
void AccessCheckTest::consentPage_completedWithMouseAndKeyboard()
{
    m_server->route(QStringLiteral("/start"), [](const HttpRequest&) {
        return Page(QStringLiteral(
            "<form action=\"/consent\" method=\"get\">"
            "<input id=\"name\" name=\"name\" style=\"position:absolute;left:10px;top:10px;width:200px;height:30px\">"
            "<button id=\"agree\" type=\"submit\" "
            "style=\"position:absolute;left:10px;top:60px;width:120px;height:40px\">同意する</button>"
            "</form><script>addEventListener('keydown', e => window.lastKey = e.key);</script>"));
    });
    m_server->route(QStringLiteral("/consent"), [](const HttpRequest& request) {
        return WithCookie(Page(QStringLiteral("<div id=\"tall\" style=\"height:3000px\">thanks</div>")),
                          "consent=" + request.query());
    });
    m_server->route(QStringLiteral("/read"), [](const HttpRequest&) { return Page(QStringLiteral("<p>read</p>")); });
    makeWindows(m_server->url(QStringLiteral("/start")));

    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 1, kTestTimeoutMs);
        QVERIFY(QTest::qWaitForWindowActive(m_login.get()));
        QTRY_VERIFY_WITH_TIMEOUT(drawn(), kTestTimeoutMs);

        QTest::mouseClick(input(), Qt::LeftButton, {}, centreOf(QStringLiteral("name")));
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("document.activeElement.id")).toString(),
                                  QStringLiteral("name"), kTestTimeoutMs);
        QTest::keyClicks(input(), QStringLiteral("yamada"));
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("document.getElementById('name').value")).toString(),
                                  QStringLiteral("yamada"), kTestTimeoutMs);
        QCOMPARE(evaluate(QStringLiteral("window.lastKey")).toString(), QStringLiteral("a"));

        QTest::mouseClick(input(), Qt::LeftButton, {}, centreOf(QStringLiteral("agree")));
        QTRY_COMPARE_WITH_TIMEOUT(m_login->LoadCount, 2, kTestTimeoutMs);
        QCOMPARE(paths(QStringLiteral("/consent")).size(), 1);
        QCOMPARE(m_server->requests(QStringLiteral("/consent"))[0].query(), QByteArray("name=yamada"));

        QTRY_VERIFY_WITH_TIMEOUT(drawn(), kTestTimeoutMs);
        turnWheel();
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(QStringLiteral("window.scrollY")).toDouble() > 0, kTestTimeoutMs);
        QVERIFY(m_login->isVisible());
        QTest::keyClick(input(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!m_login->isVisible(), kTestTimeoutMs);
    });
    QVERIFY(m_dialogs->messages.isEmpty());

    // What the user agreed to holds for the hidden browser's next request.
    QSignalSpy hiddenCompleted(m_hidden.get(), &Browser::navigationCompleted);
    QVERIFY(m_hidden->navigate(m_server->url(QStringLiteral("/read"))));
    QVERIFY(hiddenCompleted.wait(kTestTimeoutMs));
    const QList<HttpRequest> reads = m_server->requests(QStringLiteral("/read"));
    QCOMPARE(reads.size(), 1);
    QVERIFY2(reads[0].header("Cookie").contains("consent=name=yamada"), reads[0].header("Cookie").constData());
}

// The hidden browser, lean as the program makes it, asks the heavy map site only for what the
// analysis reads; the access check window on the same profile shows the user the whole site.
void AccessCheckTest::leanHiddenBrowser_fetchesOnlyWhatIsRead_windowFetchesEverything()
{
    using Kind = HeavyMapSite::Kind;
    HeavyMapSite site;
    QVERIFY(site.isListening());
    site.add(QStringLiteral("山田商店"), QStringLiteral("03-3433-5111"), QStringLiteral("株式会社山田商店"),
             QStringLiteral("東京都港区芝公園4-2-8"));
    const QUrl search = site.searchUrl(QStringLiteral("山田商店"), QStringLiteral("東京都港区"));
    m_hidden = std::make_unique<WebEngineBrowser>(m_profile->profile(), PageWeight::Lean);
    makeWindows(search);

    // Twice, as rows follow each other: the second load wakes the page the first capture froze,
    // and by its end whatever the first page would still have asked for (its icon) has been asked.
    for (int load = 1; load <= 2; ++load) {
        QSignalSpy completed(m_hidden.get(), &Browser::navigationCompleted);
        QVERIFY(m_hidden->navigate(search));
        QVERIFY(completed.wait(kTestTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(site.requests(Kind::Data), load, kTestTimeoutMs);
        QSignalSpy scripted(m_hidden.get(), &Browser::scriptFinished);
        QVERIFY(m_hidden->executeScript(kCaptureScript.toString()));
        QVERIFY(scripted.wait(kTestTimeoutMs));
        const QString page = DecodeCapturedPage(scripted.first().at(1).toString());
        QVERIFY2(page.contains(u"03-3433-5111"), "the result list is read as before");
        QVERIFY2(page.contains(u"<div class=\"n\">"), "the page's script built its nodes");
    }
    QCOMPARE(site.requests(Kind::Document), 2);
    QVERIFY(site.requests(Kind::Script) >= 1);
    QVERIFY(site.requests(Kind::Stylesheet) >= 1);
    for (const Kind kind : {Kind::Image, Kind::Font, Kind::Media, Kind::Prefetch, Kind::Beacon, Kind::Favicon}) {
        QVERIFY2(site.requests(kind) == 0,
                 qPrintable(QStringLiteral("%1 %2 requests")
                                .arg(site.requests(kind))
                                .arg(QLatin1StringView(HeavyMapSite::KindName(kind)))));
    }

    site.clearCounts();
    chooseCommand([&] {
        QTRY_COMPARE_WITH_TIMEOUT(site.requests(Kind::Document), 1, kTestTimeoutMs);
        for (const Kind kind : {Kind::Image, Kind::Font, Kind::Media, Kind::Favicon})
            QTRY_VERIFY2_WITH_TIMEOUT(site.requests(kind) > 0, HeavyMapSite::KindName(kind), kTestTimeoutMs);
        QCOMPARE(site.requests(Kind::Image), 20);
        QCOMPARE(site.requests(Kind::Font), 2);
        m_login->close();
    });
}

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<AccessCheckTest, QApplication>(argc, argv, g_storageFolder);
}

#include "accesscheck_test.moc"
