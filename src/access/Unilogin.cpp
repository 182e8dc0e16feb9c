// SPDX-License-Identifier: MIT
#include "access/Unilogin.h"

#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEnginePage.h"
#include "widgets/UiFonts.h"

#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QShowEvent>
#include <QWebEngineNavigationRequest>
#include <QWebEngineView>

namespace ordela {

namespace {
constexpr int kInstructionHeight = 16;
}

namespace {

// The tenth completed navigation of a showing means that the page does not settle.
constexpr int kCompletionLimit = 10;

} // namespace

TFrmLogin::TFrmLogin(QWidget* owner, const AccessCheckSetup& setup)
    : QDialog(owner,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint)
    , m_startUrl(setup.startUrl)
{
    setObjectName(QStringLiteral("FrmLogin"));
    setWindowTitle(QStringLiteral("アクセス制限確認"));
    // The browser's place as it has always been, and one line under it saying what to do here.
    setFixedSize(414, 318 + kInstructionHeight);
    setFont(PGothicFont(12));
    setAutoFillBackground(true);
    auto* instruction = new QLabel(InstructionText(), this);
    instruction->setObjectName(QStringLiteral("lblInstruction"));
    instruction->setGeometry(8, 314, 398, kInstructionHeight);
    instruction->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Escape closes the window as its close button does, also while the page has the focus (the
    // page would keep the key to itself).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);

    QWebEngineProfile* profile = setup.profile ? setup.profile : SharedBrowserProfile::current();
    if (!profile)
        return;
    webBrowser = new QWebEngineView(this);
    webBrowser->setObjectName(QStringLiteral("webBrowser"));
    webBrowser->setGeometry(8, 8, 398, 303);
    // The view's page is made here, on the hidden browser's profile: a page the view made itself
    // would use the engine's default profile and see none of the hidden browser's cookies. The page
    // also refuses pop-ups: a page asking for a new window gets none and stays where it is.
    m_page = new WebEnginePage(profile, webBrowser);
    webBrowser->setPage(m_page);
    connect(m_page, &QWebEnginePage::navigationRequested, this, &TFrmLogin::webBrowserNavigationRequested);
    connect(m_page, &QWebEnginePage::loadFinished, this, &TFrmLogin::webBrowserLoadFinished);
}

TFrmLogin::~TFrmLogin() = default;

void TFrmLogin::setVisible(bool visible)
{
    // Centred over the main window at every showing, wherever either window was moved since.
    if (visible && !isVisible())
        setAttribute(Qt::WA_Moved, false);
    QDialog::setVisible(visible);
}

void TFrmLogin::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window manager showing the window again (after its owner was restored) is no new showing.
    if (!event->spontaneous())
        FormShow();
}

void TFrmLogin::FormShow()
{
    // A verdict from completions while the window was hidden must not reach the main window if this
    // showing ends before its start has run, nor close the window that has just opened.
    LoadCount = 0;
    CheckResult = AccessCheckResult::None;
    // Queued, so that the navigation starts once the window is on screen inside the modal loop.
    const quint64 showing = ++m_showing;
    QMetaObject::invokeMethod(
        this, [this, showing] { DeferredStart(showing); }, Qt::QueuedConnection);
}

void TFrmLogin::DeferredStart(quint64 showing)
{
    // The showing that asked for this start may already be over.
    if (showing != m_showing || !isVisible())
        return;
    LoadCount = 0;
    CheckResult = AccessCheckResult::None;
    // Loaded again even when the page already shows it: the user comes to see the site as it answers now.
    if (m_page && m_startUrl.isValid() && !m_startUrl.isRelative())
        m_page->load(m_startUrl);
}

void TFrmLogin::webBrowserNavigationRequested(QWebEngineNavigationRequest& request)
{
    if (!request.isMainFrame())
        return;
    // The engine reports the end of loading, not the end of each navigation: a page that reloads or
    // redirects itself from script while it is still loading gets one loadFinished for all of it,
    // and one that keeps doing so gets none. A navigation that starts while the one before is
    // still uncounted ends that one, so that one is counted here. The engine reports a redirect
    // answered by the server the same way, so it counts as a completion of its own.
    if (m_navigationUnderway)
        webBrowserNavigationCompleted(false);
    m_navigationUnderway = true;
}

void TFrmLogin::webBrowserLoadFinished(bool isSuccess)
{
    // Also a load that started without a request of its own (about:blank, an error page).
    m_navigationUnderway = false;
    webBrowserNavigationCompleted(isSuccess);
}

void TFrmLogin::webBrowserNavigationCompleted(bool isSuccess)
{
    // Failed navigations count as well: a page that cannot be reached does not settle either.
    Q_UNUSED(isSuccess);
    const int before = LoadCount++;
    if (before < kCompletionLimit - 1)
        return;
    CheckResult = AccessCheckResult::PageDidNotSettle;
    // While hidden the verdict only waits for the next showing, which resets it.
    if (isVisible())
        reject();
}

AccessCheckResult TFrmLogin::ShowModal()
{
    exec();
    return CheckResult;
}

QString TFrmLogin::InstructionText()
{
    return QStringLiteral("確認画面が出たら操作して解除し、閉じてください。取得が続きます。");
}

void TFrmLogin::keyPressEvent(QKeyEvent* event)
{
    QDialog::keyPressEvent(event);
}

} // namespace ordela
