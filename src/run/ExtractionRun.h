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
#include "run/RunOutcome.h"
#include "run/RowQuery.h"
#include "run/RunShard.h"
#include "run/UserDialogs.h"
#include "settings/RunSettings.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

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

/// What a row's outcome is called in the run's log and the batch runner's row lines.
const char* RowOutcomeText(RowOutcome outcome);

/// RunStatus: where the run is, as its views see it. A run holds when the outside world interrupted
/// its query (a failed, refused, hung, empty or redirected load): no row is in flight then, and the
/// query goes out again later.
enum class RunState {
    Idle,            // no run, or a run that ended normally, by a cancel or a failure
    Running,         // a row is in flight or the run waits between rows
    Holding,         // the current row's query was interrupted; it goes out again after a wait
    CancelRequested, // a cancel was asked for; the run ends as soon as nothing of it is under way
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
    /// Said again every second while the run holds, with the time left, and when the access check
    /// window opens.
    virtual void runHolding(const RunHold& hold) { (void)hold; }
    /// The run gives up on a held row (RunRequest::giveUpAfterMs): the final hold, its time held
    /// complete. The run then ends as RunEnd::Interrupted.
    virtual void holdGivenUp(const RunHold& hold) { (void)hold; }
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
    /// Back to the idle state (not called for RunEnd::Closing). Also for a start that was refused
    /// before the run began (RunEnd::NotStarted without runStarted()): its message has been shown.
    virtual void runFinished(RunEnd end) { (void)end; }
};

/// What the window hands over when the start button is pressed.
struct RunRequest
{
    QString listPath;         // the company list file (edtPath)
    ColumnBindings columns;   // grid columns from 0, -1 unbound
    bool headerOption = true; // the list's first line is a header (chkRowHeader)
    int debugMode = 0;        // "dbg": 1 writes the piece logs and the extra result field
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

/// Why the start button refuses a list's bindings, in the window's words.
struct BindingRefusal
{
    QString text;
    QString caption;
};

/// The window's checks of the bindings before a run: the company and the address bound, a data line
/// under the header, and the address column looking like addresses (one cell with 市, 区, 町, ... in
/// the data lines among `firstLines`, the list's first kAddressSampleLines lines). nullopt: a run
/// may start.
std::optional<BindingRefusal> CheckBindingsForStart(const ColumnBindings& columns, const QStringList& firstLines,
                                                    bool headerOption);

struct RunSetup
{
    Browser* browser = nullptr;     // not owned
    UserDialogs* dialogs = nullptr; // not owned
    RunView* view = nullptr;        // not owned; may be null
    RunClock* clock = nullptr;      // not owned; null: the event loop's timers
    RunSettings deploy;             // [Deploy] of deploy.ini: the map site, the directory service, the waits
    QString programFolder;          // "tmp.dat" and the piece logs (SettingsLocations::workFolder); required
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
    /// Returns at once; the run goes on in browser events and timers. A start that is refused
    /// (a check, the dialog, the file) ends with runFinished(RunEnd::NotStarted) and finished().
    void Start(const RunRequest& request);
    /// The Cancel button: asks, then cancels. True when the user confirmed.
    bool RequestCancel();
    /// A cancel that needs no question. The run ends within half a second whatever the browser
    /// does: a load under way is stopped, a capture under way may still give its row's line, a
    /// settle or a hold ends at once. A cancel of a cancelled run changes nothing (the views decide
    /// whether a second one calls Stop()).
    void Cancel();
    /// Ends the run now: the browser stopped, every line written kept.
    void Stop();
    /// A view that cannot go on with the run (it could not record what the run needs): the run ends
    /// as RunEnd::Failed with `message`, every line written kept.
    void Fail(const QString& message);
    /// The window's close request; false keeps the window open and the run going.
    bool CloseQuery();

    /// The access check may open: no run, or a run that holds (no row is in flight then).
    bool AccessCheckAllowed() const;
    /// The access check window opens: a holding run sends nothing until it has closed.
    void BeginAccessCheck();
    /// The access check window has closed: a holding run sends its query again at once, so that a
    /// restriction the user has just cleared lets the run go on.
    void EndAccessCheck();

    bool isActive() const { return m_phase != Phase::Idle; }
    bool isHolding() const { return m_phase == Phase::Holding; }
    RunState RunStatus() const;

    /// Where the result file is (also after the run).
    QString OutputPath() const { return m_run.outputPath; }
    /// Rows whose line is in the result file (also after the run).
    int RowsWritten() const { return m_run.currentRow; }
    /// PlainServiceUrl: 1 when the next directory request goes without the credentials.
    int PlainServiceUrl() const { return m_run.service.plainServiceUrl; }

    /// The fallback service's code for the day, from the deployment's salt.
    QString ComputeDailyAccessCode() const;

Q_SIGNALS:
    /// After every end of a run, once the view has been told; also after a refused start.
    void finished(ordela::RunEnd end);

private:
    /// The one state of the run: what it waits for. Idle is no run.
    enum class Phase {
        Idle,      // no run
        Between,   // a wait between queries, or nothing under way
        Loading,   // the query's page is loading
        Settling,  // the page has loaded; the capture waits for it to settle
        Capturing, // the capture script runs in the page
        Holding,   // the query was interrupted and goes out again after a wait
    };
    /// Why the run is to end early; it stays after the end, so that the window's close is still seen.
    enum class StopRequest {
        None,
        Cancel,
        Close,
    };

    /// Everything of one run, reset at Start().
    struct RunData
    {
        int rowTotal = 0;
        int currentRow = 0;      // the row under way; every row before it has its line written
        int kept = 0;            // rows a resumed run found done in the result file
        int listRowTotal = 0;    // the data rows of the whole list
        int firstListRow = 0;    // the first of them this run's share walks
        qint64 resumeBytes = -1; // the part of an existing result file a resumed run keeps; -1: a new file
        qint64 giveUpAfterMs = 0;
        ordela::QueryStage queryStage = ordela::QueryStage::Map;
        ServiceRequestState service;
        QString outputPath;
        QStringList listLines;
        ColumnBindings columns;
        int debugMode = 0;
        int rendererRestarts = 0;
        bool pieceLogReported = false;

        // The current row.
        RowValues row;
        QString foundPhone;
        QString sourceUrl;
        QString foundVia;
        QUrl queryUrl;           // what the current query asked for; its page must end on the same origin
        int queryPlain = 0;      // PlainServiceUrl as the current service request was built
        int loads = 0;           // completions of the current query's page
        int rowAttempts = 0;     // interruptions of the current row
        int captureFailures = 0; // captures of the current row that gave nothing to read
        qint64 rowHeldMs = 0;    // the current row's time held
        RunHold hold;
    };

    void QueryNextRow();
    bool WriteResultLine(RowOutcome outcome);
    void FinishRun(RunEnd end, const QString& message = QString());
    void timerTimer();
    void webBrowser1NavigationCompletd(const NavigationResult& result);
    void webBrowser1ExecuteScript(BrowserRequest request, const QString& resultAsJson);
    void rendererTerminated();

    bool startChecks(const RunRequest& request);
    void refuseStart();
    void analyseCapture(const QString& resultAsJson);
    void interrupted(Interruption interruption);
    void phaseTimedOut(InterruptionCause cause);
    void holdTick();
    /// The hold as the views see it: whether the access check window is open is the run's to say.
    RunHold shownHold() const;
    void sendHeldQuery();
    void failRun(const QString& message);
    void failStart(const QString& message, bool removeResultFile);
    void enter(Phase phase);
    void after(int ms, void (ExtractionRun::*step)());
    void afterThen(int ms, std::function<void()> step);
    bool deferWhileAsking(std::function<void()> event);
    MessageAnswer ask(const QString& text, const QString& caption, MessageIcon icon, MessageButtons buttons);
    template <typename Dialog> auto whileAsking(Dialog dialog);
    void replayDeferred();
    void showError(const QString& text, const QString& caption);
    QString programFolder() const;
    bool stopRequested() const { return m_stop != StopRequest::None; }

    Browser* m_browser;
    UserDialogs* m_dialogs;
    RunView* m_view;
    std::unique_ptr<RunClock> m_ownClock;
    RunClock* m_clock;
    RunSettings m_deploy;
    QString m_programFolder;
    std::function<QDate()> m_today;

    Phase m_phase = Phase::Idle;
    StopRequest m_stop = StopRequest::None;
    RunData m_run;
    ResultWriter m_result;
    bool m_accessCheckOpen = false; // the window's, not the run's: it may be open before a run starts

    // Which events belong to the run now: a generation per phase (its waits and bounds come to
    // nothing once the run has left it), the browser's request numbers.
    quint64 m_phaseGeneration = 0;
    BrowserRequest m_navigation = 0;
    BrowserRequest m_script = 0;

    int m_questionsOpen = 0;
    QList<std::function<void()>> m_deferred;
    bool m_replayPosted = false;
    bool m_replaying = false;
};

} // namespace ordela

Q_DECLARE_METATYPE(ordela::RunEnd)
