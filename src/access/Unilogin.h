// SPDX-License-Identifier: MIT
// The access check window: the map site in a visible browser, where the user clears an access
// restriction by hand. Created once after the main window and only hidden between showings.
#pragma once

#include "widgets/AccessCheck.h"

#include <QDialog>
#include <QUrl>

class QWebEngineNavigationRequest;
class QWebEngineProfile;
class QWebEngineView;

namespace ordela {

class WebEnginePage;

struct AccessCheckSetup
{
    // The browser profile of the hidden browser, so that what the user clears here holds there too;
    // it must outlive the window. nullptr: SharedBrowserProfile::current(). With no profile at all
    // (a main window tested without a browser engine) the window has no browser and loads nothing.
    QWebEngineProfile* profile = nullptr;
    QUrl startUrl; // AccessCheckUrl of deploy.ini, loaded at the start of every showing
};

class TFrmLogin final : public QDialog, public AccessCheckWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFrmLogin)
public:
    /// `owner` is the main window; every showing opens centred over it.
    explicit TFrmLogin(QWidget* owner = nullptr, const AccessCheckSetup& setup = {});
    ~TFrmLogin() override;

    void setVisible(bool visible) override;
    /// exec(), then CheckResult.
    AccessCheckResult ShowModal() override;

    /// The one line under the browser: what to do in the window and that closing it lets the run go on.
    static QString InstructionText();

    AccessCheckResult CheckResult = AccessCheckResult::None;
    /// Navigations of webBrowser that have completed since the window was last shown. It goes on
    /// counting while the window is hidden; the next showing starts again from 0.
    int LoadCount = 0;

    /// The visible browser at 8, 8; nullptr without a profile.
    QWebEngineView* webBrowser = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormShow();
    void DeferredStart(quint64 showing);
    void webBrowserNavigationRequested(QWebEngineNavigationRequest& request);
    void webBrowserLoadFinished(bool isSuccess);
    void webBrowserNavigationCompleted(bool isSuccess);

    WebEnginePage* m_page = nullptr;
    QUrl m_startUrl;
    quint64 m_showing = 0;             // counts the showings, so that a late start of an earlier one does nothing
    bool m_navigationUnderway = false; // a main-frame navigation has started and is not yet counted
};

} // namespace ordela
