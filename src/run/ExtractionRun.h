// SPDX-License-Identifier: MIT
// One extraction run at a time, from the start button to the finished result file: it checks what the
// user bound, asks for the result file, queries every row of the list through the hidden browser,
// reads the captured pages and writes one result line per row. The window and the batch runner are
// its views; the browser, the user's dialogs and the clock come in through small interfaces.
#pragma once

#include "analysis/ServiceAnswer.h"
#include "run/Browser.h"
#include "run/ResultWriter.h"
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
};

/// What a run shows. Every call has a default that shows nothing.
class RunView
{
public:
    virtual ~RunView() = default;

    /// The run has started: busy cursor, controls in their running state, no dropped files.
    virtual void runStarted() {}
    /// The progress displays from 0 to `maximum`.
    virtual void progressReset(int maximum) { (void)maximum; }
    /// A row's line is on the disk: the progress and its text ("電話番号リストより 3件/120件 処理中...").
    virtual void progressAdvanced(int position, int maximum, const QString& text)
    {
        (void)position, (void)maximum, (void)text;
    }
    virtual void rowFinished(int row, RowOutcome outcome) { (void)row, (void)outcome; }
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
    /// The preview's lines under the title row, as the grid shows them (the header line first when
    /// the header option is on), split into cells. The address column is sampled from these.
    QList<QStringList> previewRows;
    /// Go on with an existing result file of an interrupted run: its complete lines are kept and the
    /// run starts at the list row after them. Without an existing file the run starts afresh.
    bool resume = false;
    /// The share of the list's data rows this run walks; its progress and RowTotal count only those.
    RunShard shard;
};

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
    /// The Cancel button: asks, then cancels (a second confirmed cancel ends the run at once).
    void RequestCancel();
    /// A cancel that needs no question (a signal to the batch runner).
    void Cancel();
    /// The window's close request; false keeps the window open and the run going.
    bool CloseQuery();

    bool isActive() const { return m_active; }

    /// Where the result file is (also after the run).
    QString OutputPath() const { return m_outputPath; }

    /// The fallback service's code for the day, from the deployment's salt.
    QString ComputeDailyAccessCode() const;

    // The run state, for views and tests.
    int RunStatus() const { return m_runStatus; }
    int RowTotal() const { return m_rowTotal; }
    int CurrentRow() const { return m_currentRow; }
    int QueryStage() const { return m_queryStage; }
    int CaptureRetries() const { return m_captureRetries; }
    int CaptureGate() const { return m_captureGate; }
    int PlainServiceUrl() const { return m_service.plainServiceUrl; }
    QString DailyAccessCode() const { return m_service.dailyAccessCode; }
    int RowsWritten() const { return m_progress; }
    /// Rows a resumed run found already done in the result file.
    int RowsKept() const { return m_kept; }
    /// The data rows of the whole list, and the first of them that this run's share walks
    /// (known once the run has read the list).
    int ListRowTotal() const { return m_listRowTotal; }
    int FirstListRow() const { return m_firstListRow; }

Q_SIGNALS:
    /// After every end of a run, once the view has been told.
    void finished(ordela::RunEnd end);

private:
    void QueryNextRow();
    bool WriteResultLine(RowOutcome outcome);
    void FinishRun(int status, const QString& failure = QString());
    void timerTimer();
    void webBrowser1NavigationCompletd(const NavigationResult& result);
    void webBrowser1ExecuteScript(BrowserRequest request, const QString& resultAsJson);
    void rendererTerminated();

    bool startChecks(const RunRequest& request);
    bool openResultFile(const RunRequest& request);
    void analyseCapture(const QString& resultAsJson);
    void failRun(const QString& message);
    void failStart(const QString& message, bool removeResultFile);
    void after(int ms, void (ExtractionRun::*step)());
    void startSettleTimer();
    bool deferWhileAsking(std::function<void()> event);
    MessageAnswer ask(const QString& text, const QString& caption, MessageIcon icon, MessageButtons buttons);
    template <typename Dialog>
    auto whileAsking(Dialog dialog);
    void replayDeferred();
    void showError(const QString& text, const QString& caption);
    QString programFolder() const;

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
    int m_runStatus = 0;
    int m_rowTotal = 0;
    int m_currentRow = 0;
    int m_queryStage = 0;
    int m_captureRetries = 0;
    int m_captureGate = -1;
    int m_progress = 0;
    int m_kept = 0;
    int m_listRowTotal = 0;
    int m_firstListRow = 0;
    qint64 m_resumeBytes = -1; // the part of an existing result file a resumed run keeps; -1: a new file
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

    // Which events belong to the run now: a generation per run and per wait, the browser's
    // request numbers for navigations and scripts.
    quint64 m_generation = 0;
    quint64 m_waits = 0;
    quint64 m_settleTimer = 0; // the number of the pending settle wait; 0: off
    BrowserRequest m_navigation = 0;
    BrowserRequest m_script = 0;
    int m_rendererRestarts = 0;
    bool m_pieceLogReported = false;
    bool m_startFailed = false;

    int m_questionsOpen = 0;
    QList<std::function<void()>> m_deferred;
    bool m_replayPosted = false;
    bool m_replaying = false;
};

} // namespace ordela

Q_DECLARE_METATYPE(ordela::RunEnd)
