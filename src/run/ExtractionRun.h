// SPDX-License-Identifier: MIT
// One extraction run at a time, from the start button to the finished result file: it checks what the
// user bound, asks for the result file, queries every row of the list through the hidden browser,
// reads the captured pages and writes one result line per row. The window and the batch runner are
// its views; the browser, the user's dialogs and the clock come in through small interfaces.
#pragma once

#include "analysis/ServiceAnswer.h"
#include "run/Browser.h"
#include "run/ResultWriter.h"
#include "run/RunHold.h"
#include "run/RowQuery.h"
#include "run/RunShard.h"
#include "run/UserDialogs.h"
#include "settings/DeploySettings.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace ordela {

class RunClock;

/// Where a row's line came from.
enum class RowOutcome {
    Skipped,       // no company name or no address: written without a query
    SearchResults, // a number on the map's search results
    PlacePage,     // a number on a single place's page
    Service,       // a number from the fallback directory service
    NotFound,      // asked everywhere, no number
};

/// How a run ended.
enum class RunEnd {
    Completed, // every row has its line
    Cancelled, // the user cancelled; the lines written so far stay
    Closing,   // the window closes during the run; the application ends
    Failed,    // a file or the browser failed; the message said what, the lines written so far stay
    NotStarted, // the result file or the list failed before the first row; no result file was left
    Interrupted, // a row held longer than the request allows; the lines written so far stay, and a
                 // resumed run goes on at that row
};

/// RunStatus: where the run is. A run holds when the outside world interrupted its query (a failed,
/// refused, hung or redirected load): no row is in flight then, and the query goes out again later.
enum class RunState {
    Idle,            // no run, or a run that ended normally or by a cancel
    Running,         // a row is in flight or the run waits between rows
    Holding,         // the current row's query was interrupted; it goes out again after a wait
    CancelRequested, // the user confirmed a cancel; the run ends as soon as nothing of it is under way
    Closing,         // the window closes during the run (stays after the run has ended)
};

/// What a run shows. Every call has a default that shows nothing.
class RunView
{
public:
    virtual ~RunView() = default;

    /// The run has started: busy cursor, controls in their running state, no dropped files.
    virtual void runStarted() {}
    /// The list has been read and the run goes on to its rows: the data rows of the whole list, and
    /// the first of them that this run's share walks.
    virtual void listRead(int listRowTotal, int firstListRow) { (void)listRowTotal, (void)firstListRow; }
    /// The progress displays from 0 to `maximum`.
    virtual void progressReset(int maximum) { (void)maximum; }
    /// A row's line is on the disk: the progress and its text ("電話番号リストより 3件/120件 処理中...").
    virtual void progressAdvanced(int position, int maximum, const QString& text)
    {
        (void)position, (void)maximum, (void)text;
    }
    virtual void rowFinished(int row, RowOutcome outcome) { (void)row, (void)outcome; }
    /// The run holds at a row: why, and when the query goes out again (HoldStatusText says it).
    virtual void runHolding(const RunHold& hold) { (void)hold; }
    /// The held query goes out again; the run is no longer holding.
    virtual void holdEnded() {}
    /// The run is over: cursor back, the progress full. The controls stay as they are until runFinished().
    virtual void runEnding(int maximum) { (void)maximum; }
    /// A normal end: the beep and the flashing window, before the completion question.
    virtual void signalCompletion() {}
    /// Opens the result file with the desktop's program for CSV files.
    virtual void openResultFile(const QString& path) { (void)path; }
    /// The window closes during the run: the Cancel button off, the settings saved, the application ends.
    virtual void closeDuringRun() {}
    /// Back to the idle state (not called for RunEnd::Closing).
    virtual void runFinished(RunEnd end) { (void)end; }
};

/// What the window hands over when the start button is pressed.
struct RunRequest
{
    QString listPath;       // the company list file (edtPath)
    ColumnBindings columns; // grid columns from 0, -1 unbound
    bool headerOption = true; // the list's first line is a header (chkRowHeader)
    int debugMode = 0;      // "dbg": 1 writes the piece logs and the extra result field
    /// Go on with an existing result file of an interrupted run: its complete lines are kept and the
    /// run starts at the list row after them. Without an existing file the run starts afresh.
    bool resume = false;
    /// Ask the user, after the save dialog, whether to go on with the chosen file when it is an
    /// interrupted result of this list, header option and bindings (ContinuableResultRows).
    bool offerResume = false;
    /// Where the save dialog starts; empty: the dialog's own choice.
    QString resultFolder;
    /// The share of the list's data rows this run walks; its progress and RowTotal count only those.
    RunShard shard;
    /// How long one row may hold before the run ends as RunEnd::Interrupted: the waits between
    /// tries and the loads that timed out. 0: hold until the site answers or the user cancels.
    qint64 giveUpAfterMs = 0;
};

/// The output file of a run would be the list it reads: the same name in any letter case, or the
/// same file under another name (a link, a relative path).
bool IsListFile(const QString& outputPath, const QString& listPath);

/// The lines of a list a run samples for the address check: the first ones, as the window's
/// preview shows them.
inline constexpr int kAddressSampleLines = 8;

struct RunSetup
{
    Browser* browser = nullptr;     // not owned
    UserDialogs* dialogs = nullptr; // not owned
    RunView* view = nullptr;        // not owned; may be null
    RunClock* clock = nullptr;      // not owned; null: the event loop's timers
    DeploySettings deploy;
    QString programFolder;          // "tmp.dat" and the piece logs; empty: CurrentSettingsLocations()
    std::function<QDate()> today;   // the local date for the access code; empty: the system's
};

class ExtractionRun final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExtractionRun)
public:
    explicit ExtractionRun(const RunSetup& setup, QObject* parent = nullptr);
    ~ExtractionRun() override;

    /// The start button: checks, the save dialog, the result file, the list, the first query.
    /// Returns at once; the run goes on in browser events and timers.
    void Start(const RunRequest& request);
    /// The Cancel button: asks, then cancels.
    void RequestCancel();
    /// A cancel that needs no question (a signal to the batch runner). The load under way is
    /// stopped; a row whose page is already being read may still be written; a holding run ends at
    /// once. A second cancel ends the run at once.
    void Cancel();
    /// Ends the run now: the browser stopped, every line written kept.
    void Stop();
    /// The window's close request; false keeps the window open and the run going.
    bool CloseQuery();

    /// The access check may open: no run, or a run that holds (no row is in flight then).
    bool AccessCheckAllowed() const;
    /// The access check window opens: a holding run sends nothing until it has closed.
    void BeginAccessCheck();
    /// The access check window has closed: a holding run sends its query again at once, so that a
    /// restriction the user has just cleared lets the run go on.
    void EndAccessCheck();

    bool isActive() const { return m_active; }
    bool isHolding() const { return m_active && m_state == RunState::Holding; }

    /// Where the result file is (also after the run).
    QString OutputPath() const { return m_outputPath; }

    /// The fallback service's code for the day, from the deployment's salt.
    QString ComputeDailyAccessCode() const;

    // The run state, for views and tests.
    RunState RunStatus() const { return m_state; }
    int RowTotal() const { return m_rowTotal; }
    int CurrentRow() const { return m_currentRow; }
    ordela::QueryStage QueryStage() const { return m_queryStage; }
    int CaptureRetries() const { return m_captureRetries; }
    int PlainServiceUrl() const { return m_service.plainServiceUrl; }
    QString DailyAccessCode() const { return m_service.dailyAccessCode; }
    int RowsWritten() const { return m_progress; }
    /// Rows a resumed run found already done in the result file.
    int RowsKept() const { return m_kept; }
    /// The data rows of the whole list, and the first of them that this run's share walks
    /// (known once the run has read the list).
    int ListRowTotal() const { return m_listRowTotal; }
    int FirstListRow() const { return m_firstListRow; }
    /// The latest hold of this run (also after it has ended).
    const RunHold& LastHold() const { return m_hold; }

Q_SIGNALS:
    /// After every end of a run, once the view has been told.
    void finished(ordela::RunEnd end);

private:
    /// What the current row waits for.
    enum class Phase {
        Between,   // a wait between queries, or nothing under way
        Loading,   // the query's page is loading
        Settling,  // the page has loaded; the capture waits for it to settle
        Capturing, // the capture script runs in the page
        Holding,   // the query was interrupted and goes out again after a wait
    };

    void QueryNextRow();
    bool WriteResultLine(RowOutcome outcome);
    void FinishRun(RunState status, const QString& failure = QString(), RunEnd failedAs = RunEnd::Failed);
    void timerTimer();
    void webBrowser1NavigationCompletd(const NavigationResult& result);
    void webBrowser1ExecuteScript(BrowserRequest request, const QString& resultAsJson);
    void rendererTerminated();

    bool startChecks(const RunRequest& request);
    bool addressColumnPlausible(const RunRequest& request);
    void analyseCapture(const QString& resultAsJson);
    void interrupted(Interruption interruption);
    void loadTimedOut(BrowserRequest navigation);
    void retryHeld(quint64 hold);
    void sendHeldQuery();
    void finishCancelledRunAfter(int ms);
    void failRun(const QString& message);
    void failStart(const QString& message, bool removeResultFile);
    void after(int ms, void (ExtractionRun::*step)());
    void afterThen(int ms, std::function<void()> step);
    void startSettleTimer();
    bool deferWhileAsking(std::function<void()> event);
    MessageAnswer ask(const QString& text, const QString& caption, MessageIcon icon, MessageButtons buttons);
    template <typename Dialog>
    auto whileAsking(Dialog dialog);
    void replayDeferred();
    void showError(const QString& text, const QString& caption);
    QString programFolder() const;
    bool stopRequested() const { return m_state == RunState::CancelRequested || m_state == RunState::Closing; }

    Browser* m_browser;
    UserDialogs* m_dialogs;
    RunView* m_view;
    std::unique_ptr<RunClock> m_ownClock;
    RunClock* m_clock;
    DeploySettings m_deploy;
    QString m_programFolder;
    std::function<QDate()> m_today;

    // Run state, reset at every start.
    bool m_active = false;
    RunState m_state = RunState::Idle;
    Phase m_phase = Phase::Between;
    int m_rowTotal = 0;
    int m_currentRow = 0;
    ordela::QueryStage m_queryStage = ordela::QueryStage::Map;
    int m_captureRetries = 0;
    int m_progress = 0;
    int m_kept = 0;
    int m_listRowTotal = 0;
    int m_firstListRow = 0;
    qint64 m_resumeBytes = -1; // the part of an existing result file a resumed run keeps; -1: a new file
    qint64 m_giveUpAfterMs = 0;
    ServiceRequestState m_service;
    QString m_outputPath;
    QStringList m_listLines;
    ColumnBindings m_columns;
    int m_debugMode = 0;
    ResultWriter m_result;

    // The current row.
    RowValues m_row;
    QString m_foundPhone;
    QString m_sourceUrl;
    QString m_foundVia;
    QUrl m_queryUrl;          // what the current query asked for; its page must end on the same origin
    int m_queryPlain = 0;     // PlainServiceUrl as the current service request was built
    int m_rowAttempts = 0;    // interruptions of the current row
    qint64 m_rowHeldMs = 0;   // the current row's time held
    RunHold m_hold;
    quint64 m_holdWait = 0;   // the number of the pending hold wait; 0: none
    bool m_accessCheckOpen = false;

    // Which events belong to the run now: a generation per run and per wait, the browser's
    // request numbers for navigations and scripts.
    quint64 m_generation = 0;
    quint64 m_waits = 0;
    quint64 m_settleTimer = 0; // the number of the pending settle wait; 0: off
    BrowserRequest m_navigation = 0;
    BrowserRequest m_script = 0;
    int m_rendererRestarts = 0;
    bool m_pieceLogReported = false;

    int m_questionsOpen = 0;
    QList<std::function<void()>> m_deferred;
    bool m_replayPosted = false;
    bool m_replaying = false;
};

} // namespace ordela

Q_DECLARE_METATYPE(ordela::RunEnd)
