// SPDX-License-Identifier: MIT
// The main window: the company list preview, the column bindings and the start and cancel
// buttons. It owns the program's state for the process's lifetime.
#pragma once

#include "widgets/AccessCheck.h"
#include "run/ExtractionRun.h"
#include "run/RunTally.h"
#include "settings/RunSettings.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableView;
class QAction;

namespace ordela {

class Browser;
class ListPreviewModel;
class RunClock;
class TaskbarProgress;
class UserDialogs;

/// Control modes of SetControlState.
enum class ControlMode {
    NoList,  // no list loaded
    Ready,   // a list is loaded and no run is active
    Running, // a run is active
};

/// The system-menu command that opens the access check window.
inline constexpr int IDM_ACCESSCHECK = 301;

struct MainWindowSetup
{
    Browser* browser = nullptr;     // webBrowser1, the hidden browser; not owned, must outlive the window
    UserDialogs* dialogs = nullptr; // not owned, must outlive the window
    QString settingsFolder;         // where vesk.ini lives (SettingsLocations::settingsFolder); required
    QUrl mapTopUrl;                 // the map site's top page, opened by the deferred start-up
    RunSettings deploy;             // the map site, the directory service and the waits of a run
    QString programFolder;          // "tmp.dat" and the piece logs (SettingsLocations::workFolder); required
    RunClock* clock = nullptr;      // the run's waits; null: the event loop's timers
    /// Milliseconds on a steady clock, for the run's elapsed time; empty: the system's.
    std::function<qint64()> now;
    /// Opens a file or a folder with the desktop's program for it; false when none could be
    /// started. Empty: QDesktopServices::openUrl.
    std::function<bool(const QUrl&)> openUrl;
};

/// The main window is the run's view: it forwards its buttons and its close request to the run and
/// shows what the run reports.
class TFrmMain final : public QWidget, private RunView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFrmMain)
public:
    explicit TFrmMain(const MainWindowSetup& setup, QWidget* parent = nullptr);
    ~TFrmMain() override;

    /// The access check window, created after this one; not owned.
    void setLoginWindow(AccessCheckWindow* login);

    /// Enables the controls for the mode.
    void SetControlState(ControlMode mode);
    /// The mode by its number (0 NoList, 1 Ready, 2 Running); any other value changes nothing.
    void SetControlState(int mode);

    /// Handles a system-menu command; true when it was IDM_ACCESSCHECK. Elsewhere than on Windows
    /// the command sits in the window's context menu, which every part of the window without a
    /// menu of its own opens: by the right button, the menu key or Shift+F10.
    bool HandleSystemCommand(int id);

    /// The window's context menu, holding actAccessCheck.
    QMenu* systemMenu() const { return m_systemMenu; }

    // Settings file (vesk.ini).
    QString SettingsPath() const;
    void LoadSettings();
    bool SaveSettings(); // false when a write failed; keys written before it stay written

    // Company list loading.
    void btnPathClick();
    void HandleDroppedFiles(const QStringList& paths);
    /// A list handed over by a second start of the program (`ordela list.csv`): loaded as a
    /// dropped one when the window is idle; during a run the user is told that the list cannot
    /// change now. The window comes to the front either way.
    void OpenFromOtherStart(const QStringList& paths);
    void edtPathDblClick();

    // Column binding, header option and start row.
    void lblCellTextClick(int tag);
    void sGridMouseUp(Qt::MouseButton button, const QPoint& viewportPos);
    void chkRowHeaderClick();
    void chkCountClick();
    void edtCountExit();

    /// The start and Cancel buttons, forwarded to the run.
    void btnActionClick();
    void btnCancelClick();

    /// The close request: false keeps the window open (the user wants the run to go on).
    bool FormCloseQuery();

    /// The run this window shows.
    ExtractionRun* run() const { return m_run; }

    /// The column bindings (CompanyColumn, AddressColumn, KeyColumn): grid column indices from 0,
    /// -1 unset; never two equal unless -1.
    const ColumnBindings& bindings() const { return m_bindings; }
    void setBindings(const ColumnBindings& bindings);

    /// A dropped file is being loaded: btnPathClick skips the dialog.
    bool dropInProgress() const { return DropInProgress; }
    /// "dbg" of vesk.ini; 1 switches the debug outputs on.
    int debugMode() const { return DebugMode; }
    /// The company list's path as the path field shows it.
    QString listPath() const;

    /// The help text of img01, shown as its tool tip while the hint is on.
    static QString img01Hint();

Q_SIGNALS:
    /// The deferred start-up has run (settings loaded, top page requested).
    void deferredStartDone();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // RunView
    void runStarted() override;
    void progressReset(int maximum) override;
    void progressAdvanced(int position, int maximum, const QString& text) override;
    void rowFinished(int row, RowOutcome outcome) override;
    void runHolding(const RunHold& hold) override;
    void holdEnded() override;
    void runEnding(int maximum) override;
    void signalCompletion() override;
    void openResultFile(const QString& path) override;
    void closeDuringRun() override;
    void runFinished(RunEnd end) override;

    void buildLayout();
    void buildPathControls();
    void buildGrid();
    void buildCellGroup();
    void buildRunControls();
    void applyLayout();
    void FormCreate();
    void DeferredStart();
    void showError(const QString& text);
    void setGridColumnWidth(int width);
    void openContextMenuFromKeyboard();
    void setImgHint(bool on);
    BindingRole chosenRole() const;
    qint64 runElapsedMs() const;
    void showProgress();
    void showStatus(const QString& text, const QString& toolTip);
    void showRunSummary(RunEnd end);
    QString unusableListReason(const QString& path) const;
    void showHeaderOnlyHint();

    bool DropInProgress = false; // a dropped file is being loaded: btnPathClick skips the dialog
    int DebugMode = 0;           // "dbg" of vesk.ini; 1 switches the debug outputs on

    // Controls, named as in the window layout; tests find them by these names.
    QLabel* lblPath = nullptr;
    QLineEdit* edtPath = nullptr;
    QPushButton* btnPath = nullptr;
    QCheckBox* chkRowHeader = nullptr;
    QTableView* sGrid = nullptr; // its model holds the preview (title row, then the list's lines)
    QGroupBox* grpCell = nullptr;
    QLabel* lblConfCell = nullptr;
    QLabel* img01 = nullptr;
    QRadioButton* rdoCell0 = nullptr;
    QRadioButton* rdoCell1 = nullptr;
    QRadioButton* rdoCell2 = nullptr;
    QRadioButton* rdoCell3 = nullptr;
    QLabel* lblCell1 = nullptr;
    QLabel* lblCell2 = nullptr;
    QLabel* lblCell3 = nullptr;
    QLabel* lblCellText0 = nullptr;
    QLabel* lblCellText1 = nullptr;
    QLabel* lblCellText2 = nullptr;
    QLabel* lblCellText3 = nullptr;
    QCheckBox* chkCount = nullptr;
    QLineEdit* edtCount = nullptr;
    QLabel* lblCount = nullptr;
    QPushButton* btnAction = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblStatus = nullptr;
    QProgressBar* prgBar = nullptr;

    QAction* actAccessCheck = nullptr; // "アクセス制限確認(&D)"

    Browser* webBrowser1 = nullptr; // the hidden browser the run drives
    bool TaskbarAvailable = false;  // the desktop shows a progress on the program's launcher
    UserDialogs* m_dialogs = nullptr;
    AccessCheckWindow* m_login = nullptr;
    QString m_settingsFolder;
    QUrl m_mapTopUrl;
    QMenu* m_systemMenu = nullptr;
    ListPreviewModel* m_preview = nullptr; // sGrid's model
    ColumnBindings m_bindings;
    QString m_runningText; // what lblStatus showed before the run held
    bool m_holdShown = false;
    bool m_deferredStartPosted = false;
    ExtractionRun* m_run = nullptr;
    TaskbarProgress* m_taskbar = nullptr;
    std::function<qint64()> m_now;
    std::function<bool(const QUrl&)> m_openUrl;
    RunTally m_tally;        // this run's rows by outcome, for the progress and the summary
    qint64 m_runStartMs = 0; // m_now() when the run's rows began
    /// m_now() when the run's last line reached the file, or -1: the time taken ends there, not
    /// after the questions that follow it (the completion question, a cancel's).
    qint64 m_lastLineMs = -1;
    QString m_progressText; // the run's own progress text, before the times
    QString m_listFolder;   // where the open dialog starts ("ListFolder" of vesk.ini)
    QString m_resultFolder; // where the save dialog starts ("ResultFolder")
};

} // namespace ordela
