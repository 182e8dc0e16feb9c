// SPDX-License-Identifier: MIT
#include "run/ExtractionRun.h"

#include "analysis/AccessCode.h"
#include "analysis/OutsideServices.h"
#include "analysis/PageAnalysis.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/PageCapture.h"
#include "run/ResumeOffer.h"
#include "run/RunLog.h"
#include "run/RunClock.h"
#include "text/Unicommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace ordela {

namespace {

constexpr int kPieceLogRows = 6;     // rows 0 to 5 leave a piece log in debug mode
constexpr int kRendererRestarts = 3; // a renderer that dies this often in a row on one query ends the run
// A cancel waits this long at most for a stopped load or a capture under way (a healthy engine
// answers within milliseconds): with the browser process's own second to quit, one cancel ends a
// run within two seconds whatever the browser does.
constexpr int kStopGraceMs = 500;
// A holding run says how long is left this often.
constexpr int kHoldTickMs = 1000;

const QString kCaptionError = QStringLiteral("Error");
const QString kCaptionConfirmEnd = QStringLiteral("終了確認");

RowOutcome OutcomeOf(const QString& foundPhone, const QString& foundVia)
{
    if (foundPhone.isEmpty())
        return RowOutcome::NotFound;
    if (foundVia == kFoundViaSearchResults)
        return RowOutcome::SearchResults;
    if (foundVia == kFoundViaPlacePage)
        return RowOutcome::PlacePage;
    return RowOutcome::Service;
}

QString ProgressText(int position, int maximum)
{
    return u"電話番号リストより " + QString::number(position) + u"件/" + QString::number(maximum) + u"件 処理中...";
}

QString LinesKeptText(int rows)
{
    return QStringLiteral("それまでに取得した%1件はファイルに保存されています。").arg(rows);
}

} // namespace

const char* RowOutcomeText(RowOutcome outcome)
{
    switch (outcome) {
    case RowOutcome::Skipped:
        return "skipped (no company name or no address)";
    case RowOutcome::SearchResults:
        return "found on the search results";
    case RowOutcome::PlacePage:
        return "found on a place page";
    case RowOutcome::Service:
        return "found by the directory service";
    case RowOutcome::NotFound:
        return "not found";
    }
    return "";
}

bool IsListFile(const QString& outputPath, const QString& listPath)
{
    return outputPath.compare(listPath, Qt::CaseInsensitive) == 0 || IsSameFile(outputPath, listPath);
}

ExtractionRun::ExtractionRun(const RunSetup& setup, QObject* parent)
    : QObject(parent)
    , m_browser(setup.browser)
    , m_dialogs(setup.dialogs)
    , m_view(setup.view)
    , m_clock(setup.clock)
    , m_deploy(setup.deploy)
    , m_programFolder(setup.programFolder)
    , m_today(setup.today)
{
    Q_ASSERT(m_browser && m_dialogs);
    if (!m_clock) {
        m_ownClock = std::make_unique<EventLoopClock>();
        m_clock = m_ownClock.get();
    }
    if (!m_today)
        m_today = [] { return QDate::currentDate(); };
    static RunView silentView;
    if (!m_view)
        m_view = &silentView;
    connect(m_browser, &Browser::navigationCompleted, this, &ExtractionRun::webBrowser1NavigationCompletd);
    connect(m_browser, &Browser::scriptFinished, this, &ExtractionRun::webBrowser1ExecuteScript);
    connect(m_browser, &Browser::rendererTerminated, this, &ExtractionRun::rendererTerminated);
}

ExtractionRun::~ExtractionRun() = default;

QString ExtractionRun::programFolder() const
{
    return m_programFolder;
}

QString ExtractionRun::ComputeDailyAccessCode() const
{
    return ordela::ComputeDailyAccessCode(m_deploy.serviceSalt, m_today());
}

// ---------------------------------------------------------------------------------------------
// Questions and the events that arrive while one is open

template <typename Dialog> auto ExtractionRun::whileAsking(Dialog dialog)
{
    // A real dialog runs a nested event loop: browser events and timers that fire meanwhile are held
    // back until the user has answered, so the answer is seen before the run moves on.
    ++m_questionsOpen;
    auto answer = dialog();
    --m_questionsOpen;
    if (m_questionsOpen == 0 && !m_deferred.isEmpty() && !m_replayPosted) {
        m_replayPosted = true;
        QMetaObject::invokeMethod(this, &ExtractionRun::replayDeferred, Qt::QueuedConnection);
    }
    return answer;
}

MessageAnswer ExtractionRun::ask(const QString& text, const QString& caption, MessageIcon icon, MessageButtons buttons)
{
    return whileAsking([&] { return m_dialogs->showMessage(text, caption, icon, buttons); });
}

void ExtractionRun::showError(const QString& text, const QString& caption)
{
    ask(text, caption, MessageIcon::Information, MessageButtons::Ok);
}

bool ExtractionRun::deferWhileAsking(std::function<void()> event)
{
    if (m_questionsOpen == 0 && (m_deferred.isEmpty() || m_replaying))
        return false;
    m_deferred.append(std::move(event));
    return true;
}

void ExtractionRun::replayDeferred()
{
    m_replayPosted = false;
    m_replaying = true;
    while (m_questionsOpen == 0 && !m_deferred.isEmpty()) {
        const std::function<void()> event = m_deferred.takeFirst();
        event();
    }
    m_replaying = false;
}

// ---------------------------------------------------------------------------------------------
// The state and its waits

RunState ExtractionRun::RunStatus() const
{
    if (m_stop == StopRequest::Close)
        return RunState::Closing;
    if (m_phase == Phase::Idle)
        return RunState::Idle;
    if (m_stop == StopRequest::Cancel)
        return RunState::CancelRequested;
    return m_phase == Phase::Holding ? RunState::Holding : RunState::Running;
}

void ExtractionRun::enter(Phase phase)
{
    m_phase = phase;
    ++m_phaseGeneration; // the waits and bounds of the phase left come to nothing
}

void ExtractionRun::after(int ms, void (ExtractionRun::*step)())
{
    afterThen(ms, [this, step] { (this->*step)(); });
}

void ExtractionRun::afterThen(int ms, std::function<void()> step)
{
    // Every wait belongs to the phase it was set in.
    const quint64 generation = m_phaseGeneration;
    m_clock->callAfter(ms, this, [this, generation, step = std::move(step)] {
        const auto fire = [this, generation, step] {
            if (generation == m_phaseGeneration && isActive())
                step();
        };
        if (!deferWhileAsking(fire))
            fire();
    });
}

// ---------------------------------------------------------------------------------------------
// Starting a run

std::optional<BindingRefusal> CheckBindingsForStart(const ColumnBindings& columns, const QStringList& firstLines,
                                                    bool headerOption)
{
    if (columns.companyColumn == -1)
        return BindingRefusal{
            QStringLiteral("企業名と列項目の関連付けが未設定です。\n関連付け設定より企業名の設定を行ってください。"),
            kCaptionError};
    if (columns.addressColumn == -1)
        return BindingRefusal{
            QStringLiteral("住所と列項目の関連付けが未設定です。\n関連付け設定より住所の設定を行ってください。"),
            kCaptionError};
    // The first lines of the list, as the window's preview shows them; the header line is not
    // sampled, and one cell that looks like an address is enough.
    const qsizetype firstData = headerOption ? 1 : 0;
    if (firstLines.size() <= firstData) {
        // Nothing to query: a result holding only its header would pass for a run over an empty list.
        return BindingRefusal{QStringLiteral("企業情報リストファイルに企業情報の行がありません。"),
                              QStringLiteral("入力エラー")};
    }
    static const QRegularExpression addressMarker(QStringLiteral("市|区|町|村|丁|都|道|府|県|〒"));
    const int column = columns.addressColumn;
    for (qsizetype r = firstData; r < std::min<qsizetype>(firstLines.size(), kAddressSampleLines); ++r) {
        const QStringList cells = SplitListLine(firstLines.at(r));
        if (column < cells.size() && addressMarker.match(TrimControl(cells.at(column))).hasMatch())
            return std::nullopt;
    }
    return BindingRefusal{QStringLiteral("住所項目の関連付け設定が正しくありません。"), QStringLiteral("入力エラー")};
}

bool ExtractionRun::startChecks(const RunRequest& request)
{
    // A list that cannot be read is said before the bindings are looked at.
    QStringList firstLines;
    if (request.columns.companyColumn != -1 && request.columns.addressColumn != -1) {
        const ListPreview preview = ReadListPreview(request.listPath, kAddressSampleLines);
        if (!preview.ok) {
            showError(QStringLiteral("企業情報リストファイルを読み込めませんでした。\n") + preview.errorString,
                      kCaptionError);
            return false;
        }
        firstLines = preview.lines;
    }
    if (const std::optional<BindingRefusal> refusal
        = CheckBindingsForStart(request.columns, firstLines, request.headerOption)) {
        showError(refusal->text, refusal->caption);
        return false;
    }

    FileDialogRequest dialog;
    dialog.title = QStringLiteral("取得情報の保存先を指定してください");
    dialog.filterDescription = QStringLiteral("CSVファイル (*.csv)");
    dialog.filterPattern = QStringLiteral("*.csv");
    dialog.fileName = QStringLiteral("Ordelaリスト.csv");
    // With an offer to go on with the chosen file, its questions come first: asked by the dialog,
    // "replace?" would come before "continue?", and a Yes to it would have meant nothing.
    dialog.confirmOverwrite = !request.offerResume;
    dialog.defaultSuffix = QStringLiteral("csv");
    dialog.folder = request.resultFolder;
    dialog.hideReadOnly = true;
    dialog.resizable = true;
    m_run.outputPath = dialog.fileName;
    const std::optional<QString> chosen = whileAsking([&] { return m_dialogs->getSaveFileName(dialog); });
    if (!chosen)
        return false;
    m_run.outputPath = ResultFilePath(*chosen);
    const bool there = QFileInfo::exists(m_run.outputPath) || QFileInfo(m_run.outputPath).isSymLink();
    const auto replaceConfirmed = [&] {
        return ask(QStringLiteral("%1 は既に存在します。\n上書きしますか？")
                       .arg(QFileInfo(m_run.outputPath).fileName()),
                   QStringLiteral("名前を付けて保存の確認"), MessageIcon::Warning, MessageButtons::YesNoDefaultNo)
            == MessageAnswer::Yes;
    };
    // The dialog asked about the name as it was chosen; a file under the name with ".csv" added
    // would otherwise be replaced without a word.
    if (dialog.confirmOverwrite && m_run.outputPath != *chosen && there
        && !IsListFile(m_run.outputPath, request.listPath) && !replaceConfirmed())
        return false;

    // A run must never overwrite the list it reads.
    if (IsListFile(m_run.outputPath, request.listPath)) {
        showError(QStringLiteral(
                      "企業情報リストファイルと同じファイル名は指定できません。\n別のファイル名を指定してください。"),
                  kCaptionError);
        return false;
    }

    const QFileInfo existing(m_run.outputPath);
    bool resume = request.resume;
    if (!resume && request.offerResume) {
        const int rows
            = ContinuableResultRows(m_run.outputPath, request.listPath, request.columns, request.headerOption);
        resume = rows > 0
            && ask(QStringLiteral("前回中断した取得結果（%1件）が見つかりました。続きから取得しますか？").arg(rows),
                   QStringLiteral("続きから取得"), MessageIcon::Question, MessageButtons::YesNo)
                == MessageAnswer::Yes;
        // Only a file that is started afresh is replaced, and only when the user says so.
        if (!resume && there && !replaceConfirmed())
            return false;
    }
    if (resume && existing.isFile()) {
        const ResultFileScan scan
            = ScanResultFile(m_run.outputPath, FormatResultLine(ResultHeaderFields(request.columns.keyColumn >= 0)));
        if (!scan.ok) {
            showError(scan.errorString, kCaptionError);
            return false;
        }
        if (!scan.startAfresh) {
            m_run.resumeBytes = scan.keepBytes;
            m_run.kept = scan.completeLines;
            return true;
        }
    }
    if (existing.exists() || existing.isSymLink()) {
        if (!QFile::remove(m_run.outputPath)) {
            showError(
                QStringLiteral("選択されたファイルが他のアプリケーションで使用中の為\n開くことができませんでした。"),
                kCaptionError);
            return false;
        }
    }
    return true;
}

void ExtractionRun::refuseStart()
{
    // Its message has been shown; the view learns that nothing started, and nothing was changed.
    m_view->runFinished(RunEnd::NotStarted);
    Q_EMIT finished(RunEnd::NotStarted);
}

void ExtractionRun::Start(const RunRequest& request)
{
    if (isActive() || m_questionsOpen > 0)
        return;
    m_run = RunData{};
    m_stop = StopRequest::None;
    if (!startChecks(request)) {
        refuseStart();
        return;
    }

    enter(Phase::Between);
    m_run.giveUpAfterMs = request.giveUpAfterMs;
    m_run.columns = request.columns;
    m_run.debugMode = request.debugMode;
    m_view->runStarted();

    const bool resuming = m_run.resumeBytes >= 0;
    if (!resuming) {
        if (!m_result.create(m_run.outputPath)) {
            failStart(QStringLiteral("保存先のファイルを作成できませんでした。\n") + m_result.errorString(), false);
            return;
        }
        if (!m_result.writeLine(ResultHeaderFields(m_run.columns.keyColumn >= 0))) {
            failStart(QStringLiteral("保存先のファイルに書き込めませんでした。\n") + m_result.errorString(), true);
            return;
        }
    }

    ListReadResult list = ReadListFile(request.listPath);
    if (!list.ok) {
        failStart(QStringLiteral("企業情報リストファイルを読み込めませんでした。\n") + list.errorString, !resuming);
        return;
    }
    if (request.headerOption && list.lines.isEmpty()) {
        // A file with nothing but the header would look like the result of a run over an empty list.
        failStart(QStringLiteral("企業情報リストファイルにヘッダー行がありません。\n")
                      + QDir::toNativeSeparators(request.listPath),
                  !resuming);
        return;
    }
    m_run.listLines = std::move(list.lines);
    if (request.headerOption)
        m_run.listLines.removeFirst();
    // A share keeps only its own rows: from here on the run counts and walks them as a whole list.
    Q_ASSERT(request.shard.isValid());
    m_run.listRowTotal = int(m_run.listLines.size());
    const RowRange range = ShardRowRange(m_run.listRowTotal, request.shard);
    m_run.firstListRow = range.first;
    if (!request.shard.isWhole())
        m_run.listLines = m_run.listLines.mid(range.first, range.count);
    if (resuming) {
        if (m_run.kept > m_run.listLines.size()) {
            failStart(
                QDir::toNativeSeparators(m_run.outputPath)
                    + QStringLiteral(": 企業情報リストより多くの行があるため、このリストの続きとして実行できません。"),
                false);
            return;
        }
        if (!m_result.openForAppend(m_run.outputPath, m_run.resumeBytes)) {
            failStart(m_result.errorString(), false);
            return;
        }
    }

    m_run.rowTotal = int(m_run.listLines.size());
    m_run.currentRow = m_run.kept;
    m_view->listRead(m_run.listRowTotal, m_run.firstListRow);
    if (!isActive())
        return; // the view ended the run (it could not record what the run needs)
    m_view->progressReset(m_run.rowTotal);
    if (m_run.kept > 0)
        m_view->progressAdvanced(m_run.currentRow, m_run.rowTotal, ProgressText(m_run.currentRow, m_run.rowTotal));
    m_run.service.dailyAccessCode = ComputeDailyAccessCode();
    m_run.service.plainServiceUrl = 0;
    QueryNextRow();
}

// ---------------------------------------------------------------------------------------------
// Rows

void ExtractionRun::QueryNextRow()
{
    if (!isActive())
        return;
    enter(Phase::Between);
    if (stopRequested() || m_run.currentRow >= m_run.rowTotal) {
        // A cancel takes effect here at the latest: the next query is never sent.
        FinishRun(stopRequested() ? RunEnd::Cancelled : RunEnd::Completed);
        return;
    }
    m_run.foundPhone.clear();
    m_run.sourceUrl.clear();
    m_run.foundVia.clear();
    m_run.row = CleanRow(m_run.listLines.at(m_run.currentRow), m_run.columns);
    if (m_run.row.skipped()) {
        if (WriteResultLine(RowOutcome::Skipped))
            after(m_deploy.skipPauseMs, &ExtractionRun::QueryNextRow);
        return;
    }

    m_run.loads = 0;
    m_script = 0;
    const QueryTexts texts = MakeQueryTexts(m_run.row);
    m_run.queryPlain = m_run.service.plainServiceUrl;
    m_run.queryUrl = m_run.queryStage == ordela::QueryStage::Map
        ? BuildMapQueryUrl(m_deploy.mapBaseUrl, texts)
        : BuildServiceQueryUrl(m_deploy, texts, m_run.service.dailyAccessCode, m_run.service.plainServiceUrl);
    // The service's address can carry its credentials: the host only, and whether they go along.
    QString asked = m_run.queryStage == ordela::QueryStage::Map ? QStringLiteral("asks the map site ")
                                                                : QStringLiteral("asks the directory service ");
    asked += m_run.queryUrl.host();
    if (m_run.queryStage == ordela::QueryStage::Service)
        asked += m_run.queryPlain == 0 ? QStringLiteral(" with the credentials")
                                       : QStringLiteral(" without the credentials");
    qCDebug(lcRun).noquote() << "row" << m_run.firstListRow + m_run.currentRow + 1 << asked;
    m_navigation = m_browser->navigate(m_run.queryUrl);
    if (m_navigation == 0) {
        // The address can carry the service's credentials: the message names the host only.
        failRun(QStringLiteral("ブラウザでページを開けませんでした。\n") + m_run.queryUrl.host());
        return;
    }
    enter(Phase::Loading);
    afterThen(m_deploy.loadTimeoutMs, [this] { phaseTimedOut(InterruptionCause::TimedOut); });
}

bool ExtractionRun::WriteResultLine(RowOutcome outcome)
{
    QStringList fields;
    if (m_run.columns.keyColumn >= 0)
        fields.append(m_run.row.currentKey);
    if (m_run.columns.companyColumn >= 0)
        fields.append(m_run.row.currentCompany);
    fields << m_run.row.currentAddress << m_run.foundPhone << m_run.sourceUrl;
    if (m_run.debugMode == 1)
        fields.append(m_run.foundVia);
    if (!m_result.writeLine(fields)) {
        failRun(QStringLiteral("取得結果をファイルに保存できませんでした。\n") + m_result.errorString());
        return false;
    }
    qCDebug(lcRun).noquote() << "row" << m_run.firstListRow + m_run.currentRow + 1
                             << "written:" << RowOutcomeText(outcome);
    const int written = m_run.currentRow++;
    m_view->progressAdvanced(m_run.currentRow, m_run.rowTotal, ProgressText(m_run.currentRow, m_run.rowTotal));
    m_view->rowFinished(written, outcome);
    m_run.queryStage = ordela::QueryStage::Map;
    m_run.rowAttempts = 0;
    m_run.captureFailures = 0;
    m_run.rowHeldMs = 0;
    return true;
}

void ExtractionRun::failStart(const QString& message, bool removeResultFile)
{
    if (removeResultFile) {
        m_result.close();
        QFile::remove(m_run.outputPath);
    }
    FinishRun(RunEnd::NotStarted, message);
}

void ExtractionRun::failRun(const QString& message)
{
    FinishRun(RunEnd::Failed, message + u'\n' + LinesKeptText(m_run.currentRow));
}

void ExtractionRun::Fail(const QString& message)
{
    if (isActive())
        failRun(message);
}

// ---------------------------------------------------------------------------------------------
// Browser events

void ExtractionRun::webBrowser1NavigationCompletd(const NavigationResult& result)
{
    if (deferWhileAsking([this, result] { webBrowser1NavigationCompletd(result); }))
        return;
    // Loads of an ended run, of the start-up page, of an earlier row, one that navigate() cut short
    // or one the run gave up on.
    if (!isActive() || result.request == 0 || result.request != m_navigation)
        return;
    if (stopRequested()) {
        FinishRun(RunEnd::Cancelled);
        return;
    }
    // Only the first completion of a request starts a capture; a later one (the page loading again
    // by itself) still must not have left the query's site.
    const bool first = m_run.loads == 0;
    ++m_run.loads;
    if (first || result.outcome != LoadOutcome::Stopped) {
        const Interruption interruption = ClassifyLoad(result, m_run.queryUrl);
        if (interruption.interrupted() && (first || interruption.cause == InterruptionCause::OtherOrigin)) {
            interrupted(interruption);
            return;
        }
    }
    if (first) {
        enter(Phase::Settling);
        after(m_deploy.settleMs, &ExtractionRun::timerTimer);
    }
}

void ExtractionRun::timerTimer()
{
    enter(Phase::Capturing);
    m_script = m_browser->executeScript(kCaptureScript.toString());
    if (m_script == 0) {
        failRun(QStringLiteral("ブラウザでページの内容を読み取れませんでした。"));
        return;
    }
    // A renderer that hangs never answers: the page is given as long as a load.
    afterThen(m_deploy.loadTimeoutMs, [this] { phaseTimedOut(InterruptionCause::NotAnswering); });
}

void ExtractionRun::phaseTimedOut(InterruptionCause cause)
{
    if (stopRequested()) {
        FinishRun(RunEnd::Cancelled);
        return;
    }
    Interruption interruption;
    interruption.cause = cause;
    interruption.timeoutMs = m_deploy.loadTimeoutMs;
    interrupted(interruption);
}

void ExtractionRun::webBrowser1ExecuteScript(BrowserRequest request, const QString& resultAsJson)
{
    if (deferWhileAsking([this, request, resultAsJson] { webBrowser1ExecuteScript(request, resultAsJson); }))
        return;
    if (!isActive() || request == 0 || request != m_script)
        return;
    m_script = 0;
    enter(Phase::Between);
    analyseCapture(resultAsJson);
}

void ExtractionRun::analyseCapture(const QString& resultAsJson)
{
    if (CaptureFailed(resultAsJson)) {
        if (stopRequested()) {
            FinishRun(RunEnd::Cancelled);
            return;
        }
        // The first failure sends the same query again after the pause. A page that keeps giving
        // nothing would be asked every second for ever: from the second failure of the row on it
        // holds like any other fault, its wait doubling and counted against the give-up time.
        if (++m_run.captureFailures == 1) {
            after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow);
            return;
        }
        Interruption interruption;
        interruption.cause = InterruptionCause::NothingCaptured;
        interrupted(interruption);
        return;
    }
    m_run.rendererRestarts = 0;
    const QString page = DecodeCapturedPage(resultAsJson);
    if (m_run.queryStage == ordela::QueryStage::Map && IsEmptyDocument(page)) {
        // The map site never answers a search with an empty page: read, it would send the row on to
        // the directory service for nothing. The directory's empty answer is one of its answers:
        // the row gets its line without a number, and the next request carries the credentials.
        Interruption interruption;
        interruption.cause = InterruptionCause::EmptyPage;
        interrupted(interruption);
        return;
    }
    PageFindings findings;
    if (m_run.queryStage == ordela::QueryStage::Service) {
        findings = AnalyseServiceAnswer(page, m_run.service, [this] { return ComputeDailyAccessCode(); });
    } else {
        // Named by the list's row, so that the shares of a list leave the logs one whole run leaves.
        const int listRow = m_run.firstListRow + m_run.currentRow;
        if (m_run.debugMode == 1 && listRow < kPieceLogRows) {
            const QString name = u"log" + QString::number(listRow) + u".txt";
            const QString error = WritePieceLog(QDir(programFolder()).filePath(name), page);
            if (!error.isEmpty() && !m_run.pieceLogReported) {
                // A debugging aid: the row is analysed all the same, and the user hears of it once.
                m_run.pieceLogReported = true;
                showError(QStringLiteral("ログファイルを書き込めませんでした。\n") + error, kCaptionError);
                if (!isActive())
                    return;
            }
        }
        SearchPageContext context;
        context.currentCompany = m_run.row.currentCompany;
        context.currentAddress = m_run.row.currentAddress;
        context.mapBaseUrl = m_deploy.mapBaseUrl;
        context.isCancelled = [this] { return stopRequested(); };
        findings = AnalyseSearchResults(page, context);
    }
    m_run.foundPhone = findings.foundPhone;
    m_run.sourceUrl = findings.sourceUrl;
    m_run.foundVia = findings.foundVia;

    if (!m_run.foundPhone.isEmpty() || m_run.queryStage == ordela::QueryStage::Service) {
        if (!WriteResultLine(OutcomeOf(m_run.foundPhone, m_run.foundVia)))
            return;
    } else {
        m_run.queryStage
            = ordela::QueryStage::Service; // nothing on the map: the directory service is asked for the same row
    }
    if (stopRequested()) {
        FinishRun(RunEnd::Cancelled); // the row under way is done: a cancel needs no pause before it ends the run
        return;
    }
    after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow);
}

void ExtractionRun::rendererTerminated()
{
    if (deferWhileAsking([this] { rendererTerminated(); }))
        return;
    if (!isActive())
        return;
    if (stopRequested()) {
        FinishRun(RunEnd::Cancelled);
        return;
    }
    if (m_phase == Phase::Holding)
        return; // nothing is under way; the held query starts a new renderer
    // Whatever was under way died with the page: forget it and send the row's query again, which
    // starts a new renderer. Nothing written is lost and no row is skipped.
    m_navigation = 0;
    m_script = 0;
    enter(Phase::Between);
    if (++m_run.rendererRestarts > kRendererRestarts) {
        failRun(QStringLiteral("ブラウザのページ表示が繰り返し停止したため、処理を中止しました。"));
        return;
    }
    after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow);
}

// ---------------------------------------------------------------------------------------------
// Holding at a row

void ExtractionRun::interrupted(Interruption interruption)
{
    // Nothing of this page is read: no settle wait, no capture, no line.
    m_navigation = 0;
    m_script = 0;
    enter(Phase::Between);
    if (stopRequested()) {
        FinishRun(RunEnd::Cancelled);
        return;
    }
    // A load given up on has no word of the proxy it went through: the browser's.
    WeighProxyDoubt(m_run.queryStage, m_run.queryUrl,
                    interruption.proxy.isEmpty() ? m_browser->proxyInUse() : interruption.proxy, interruption);
    qCDebug(lcRun).noquote() << "row" << m_run.firstListRow + m_run.currentRow + 1
                             << "interrupted:" << InterruptionDebugText(interruption);
    if (m_run.queryStage == ordela::QueryStage::Service && interruption.cause == InterruptionCause::Refused
        && interruption.httpStatus == 401) {
        if (m_run.queryPlain == 1) {
            // The browser no longer has the credentials: the same request with them, at once.
            m_run.service.plainServiceUrl = 0;
            QueryNextRow();
            return;
        }
        interruption.cause = InterruptionCause::CredentialsRefused;
    }
    // A page or a browser process that does not answer may never answer again: the next try goes
    // to a fresh one.
    if (interruption.browserHung())
        m_browser->recreate();

    RunData& run = m_run;
    ++run.rowAttempts;
    // The row's time held counts what it waited for in vain: a load given up, or the settle wait
    // and a capture given up.
    if (interruption.cause == InterruptionCause::TimedOut)
        run.rowHeldMs += interruption.timeoutMs;
    else if (interruption.cause == InterruptionCause::NotAnswering)
        run.rowHeldMs += m_deploy.settleMs + interruption.timeoutMs;
    int wait = RetryWaitFor(m_deploy.retryWaitMs, run.rowAttempts);
    run.hold.stage = run.queryStage;
    run.hold.interruption = interruption;
    run.hold.listRow = run.firstListRow + run.currentRow;
    run.hold.attempt = run.rowAttempts;
    if (run.giveUpAfterMs > 0) {
        const qint64 left = run.giveUpAfterMs - run.rowHeldMs;
        if (left <= 0) {
            run.hold.waitMs = 0;
            run.hold.leftMs = 0;
            run.hold.heldMs = run.rowHeldMs;
            m_view->holdGivenUp(shownHold());
            FinishRun(
                RunEnd::Interrupted,
                InterruptionText(run.queryStage, interruption)
                    + QStringLiteral("\n企業情報リストの%1件目で%2待ちましたが応答がないため、処理を中断しました。")
                          .arg(run.hold.listRow + 1)
                          .arg(JapaneseDuration(run.rowHeldMs))
                    + u'\n' + LinesKeptText(run.currentRow));
            return;
        }
        wait = int(std::min<qint64>(wait, left));
    }
    run.rowHeldMs += wait;
    run.hold.waitMs = wait;
    run.hold.leftMs = wait;
    run.hold.heldMs = run.rowHeldMs;
    qCDebug(lcRun).noquote() << "row" << run.hold.listRow + 1 << "holds" << wait << "ms before try"
                             << run.rowAttempts + 1 << "having held" << run.rowHeldMs << "ms";
    enter(Phase::Holding);
    m_view->runHolding(shownHold());
    afterThen(std::min(kHoldTickMs, wait), [this] { holdTick(); });
}

void ExtractionRun::holdTick()
{
    RunHold& hold = m_run.hold;
    hold.leftMs -= std::min(kHoldTickMs, hold.leftMs);
    if (hold.leftMs == 0) {
        if (!m_accessCheckOpen)
            sendHeldQuery(); // else the query goes out when the access check window closes
        return;
    }
    if (!m_accessCheckOpen)
        m_view->runHolding(shownHold());
    afterThen(std::min(kHoldTickMs, hold.leftMs), [this] { holdTick(); });
}

void ExtractionRun::sendHeldQuery()
{
    m_view->holdEnded();
    QueryNextRow();
}

// ---------------------------------------------------------------------------------------------
// The access check while a run holds

RunHold ExtractionRun::shownHold() const
{
    RunHold hold = m_run.hold;
    hold.accessCheckOpen = m_accessCheckOpen;
    return hold;
}

bool ExtractionRun::AccessCheckAllowed() const
{
    return !isActive() || isHolding();
}

void ExtractionRun::BeginAccessCheck()
{
    m_accessCheckOpen = true;
    if (isHolding()) {
        m_view->runHolding(shownHold());
    }
}

void ExtractionRun::EndAccessCheck()
{
    m_accessCheckOpen = false;
    if (isHolding())
        sendHeldQuery();
}

// ---------------------------------------------------------------------------------------------
// Cancel, close, finish

bool ExtractionRun::RequestCancel()
{
    if (!isActive())
        return false;
    if (ask(QStringLiteral("取得処理を終了します。\nよろしいですか？"), kCaptionConfirmEnd, MessageIcon::Question,
            MessageButtons::YesNo)
        != MessageAnswer::Yes)
        return false;
    Cancel();
    return true;
}

void ExtractionRun::Cancel()
{
    if (!isActive() || stopRequested())
        return;
    m_stop = StopRequest::Cancel;
    switch (m_phase) {
    case Phase::Loading:
        // The stopped load's completion ends the run; should the engine never report it, the run
        // ends all the same.
        m_browser->stop();
        afterThen(kStopGraceMs, [this] { FinishRun(RunEnd::Cancelled); });
        break;
    case Phase::Capturing:
        // The page is being read: its row may still be written, then the run ends. A capture that
        // never answers (a renderer that hangs) must not keep the run alive.
        afterThen(kStopGraceMs, [this] { FinishRun(RunEnd::Cancelled); });
        break;
    case Phase::Settling: // nothing has been read yet: a capture now would find nothing for the row
    case Phase::Between:
    case Phase::Holding:
    case Phase::Idle:
        FinishRun(RunEnd::Cancelled);
        break;
    }
}

void ExtractionRun::Stop()
{
    if (!isActive())
        return;
    if (m_stop == StopRequest::None)
        m_stop = StopRequest::Cancel;
    m_browser->stop();
    FinishRun(RunEnd::Cancelled);
}

bool ExtractionRun::CloseQuery()
{
    if (isActive()) {
        if (ask(QStringLiteral("取得処理の実行中ですが終了しますか？"), kCaptionConfirmEnd, MessageIcon::Question,
                MessageButtons::YesNo)
            != MessageAnswer::Yes)
            return false;
        // The run may have ended while the question was open.
        if (isActive())
            m_stop = StopRequest::Close;
    }
    m_browser->stop();
    if (isActive())
        FinishRun(RunEnd::Closing); // closes the result file now rather than at some later exit
    m_run.listLines.clear();
    m_run.listLines.squeeze();
    return true;
}

void ExtractionRun::FinishRun(RunEnd end, const QString& message)
{
    if (!isActive())
        return;
    enter(Phase::Idle); // every wait of this run now comes to nothing
    qCDebug(lcRun) << "the run ends" << RunEndWords(end).logName << "after" << m_run.currentRow << "of"
                   << m_run.rowTotal << "rows";
    m_navigation = 0;
    m_script = 0;

    QString problem = message;
    if (!m_result.close() && problem.isEmpty()) {
        problem = QStringLiteral("取得結果をファイルに保存できませんでした。\n") + m_result.errorString() + u'\n'
            + LinesKeptText(m_run.currentRow);
        if (end != RunEnd::Closing)
            end = RunEnd::Failed;
    }
    m_view->runEnding(m_run.rowTotal);
    const QString workFile = QDir(programFolder()).filePath(QStringLiteral("tmp.dat"));
    if (QFileInfo::exists(workFile))
        QFile::remove(workFile);

    if (end == RunEnd::Closing) {
        m_view->closeDuringRun();
        Q_EMIT finished(RunEnd::Closing);
        return;
    }
    if (!problem.isEmpty()) {
        showError(problem, kCaptionError);
    } else if (end == RunEnd::Completed) {
        m_view->signalCompletion();
        const MessageAnswer open
            = ask(QStringLiteral("データの抽出処理が完了しました。\n保存した一覧のファイルを開きますか？"),
                  QStringLiteral("処理確認"), MessageIcon::Question, MessageButtons::YesNoDefaultNo);
        if (open == MessageAnswer::Yes) {
            if (QFileInfo::exists(m_run.outputPath))
                m_view->openResultFile(m_run.outputPath);
            else
                showError(QStringLiteral("該当するファイルが見つかりませんでした。"), kCaptionError);
        }
    }
    m_view->runFinished(end);
    Q_EMIT finished(end);
}

} // namespace ordela
