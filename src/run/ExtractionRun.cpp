// SPDX-License-Identifier: MIT
#include "run/ExtractionRun.h"

#include "analysis/AccessCode.h"
#include "analysis/OutsideServices.h"
#include "analysis/PageAnalysis.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/PageCapture.h"
#include "run/ResumeOffer.h"
#include "run/RunClock.h"
#include "settings/SettingsLocations.h"
#include "text/Unicommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>


namespace ordela {

namespace {

constexpr int kPieceLogRows = 6;    // rows 0 to 5 leave a piece log in debug mode
constexpr int kRendererRestarts = 3; // a renderer that dies this often in a row on one query ends the run
// A cancelled load whose stop the engine never reports ends the run after this all the same.
constexpr int kStopGraceMs = 1000;
// A cancelled run whose page is being read ends after the settle wait and this at the latest.
constexpr int kCaptureGraceMs = 5000;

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
    return m_programFolder.isEmpty() ? CurrentSettingsLocations().workFolder : m_programFolder;
}

QString ExtractionRun::ComputeDailyAccessCode() const
{
    return ordela::ComputeDailyAccessCode(m_deploy.serviceSalt, m_today());
}

// ---------------------------------------------------------------------------------------------
// Questions and the events that arrive while one is open

template <typename Dialog>
auto ExtractionRun::whileAsking(Dialog dialog)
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

MessageAnswer ExtractionRun::ask(const QString& text, const QString& caption, MessageIcon icon,
                                 MessageButtons buttons)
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
// Waits

void ExtractionRun::after(int ms, void (ExtractionRun::*step)())
{
    afterThen(ms, [this, step] { (this->*step)(); });
}

void ExtractionRun::afterThen(int ms, std::function<void()> step)
{
    const quint64 generation = m_generation;
    m_clock->callAfter(ms, this, [this, generation, step = std::move(step)] {
        const auto fire = [this, generation, step] {
            if (generation == m_generation && m_active)
                step();
        };
        if (!deferWhileAsking(fire))
            fire();
    });
}

void ExtractionRun::startSettleTimer()
{
    const quint64 token = ++m_waits;
    m_settleTimer = token;
    m_phase = Phase::Settling;
    m_clock->callAfter(m_deploy.settleMs, this, [this, token] {
        const auto fire = [this, token] {
            if (m_active && m_settleTimer == token) {
                m_settleTimer = 0;
                timerTimer();
            }
        };
        if (!deferWhileAsking(fire))
            fire();
    });
}

// ---------------------------------------------------------------------------------------------
// Starting a run

bool ExtractionRun::addressColumnPlausible(const RunRequest& request)
{
    // The first lines of the list, as the window's preview shows them; the header line is not
    // sampled, and one cell that looks like an address is enough.
    const ListPreview preview = ReadListPreview(request.listPath, kAddressSampleLines);
    if (!preview.ok) {
        showError(QStringLiteral("企業情報リストファイルを読み込めませんでした。\n") + preview.errorString, kCaptionError);
        return false;
    }
    const qsizetype firstData = request.headerOption ? 1 : 0;
    if (preview.lines.size() <= firstData) {
        // Nothing to query: a result holding only its header would pass for a run over an empty list.
        showError(QStringLiteral("企業情報リストファイルに企業情報の行がありません。"), QStringLiteral("入力エラー"));
        return false;
    }
    static const QRegularExpression addressMarker(QStringLiteral("市|区|町|村|丁|都|道|府|県|〒"));
    const int column = request.columns.addressColumn;
    for (qsizetype r = firstData; r < preview.lines.size(); ++r) {
        const QStringList cells = SplitListLine(preview.lines.at(r));
        if (column < cells.size() && addressMarker.match(TrimControl(cells.at(column))).hasMatch())
            return true;
    }
    showError(QStringLiteral("住所項目の関連付け設定が正しくありません。"), QStringLiteral("入力エラー"));
    return false;
}

bool ExtractionRun::startChecks(const RunRequest& request)
{
    if (request.columns.companyColumn == -1) {
        showError(QStringLiteral("企業名と列項目の関連付けが未設定です。\n関連付け設定より企業名の設定を行ってください。"),
                  kCaptionError);
        return false;
    }
    if (request.columns.addressColumn == -1) {
        showError(QStringLiteral("住所と列項目の関連付けが未設定です。\n関連付け設定より住所の設定を行ってください。"),
                  kCaptionError);
        return false;
    }
    if (!addressColumnPlausible(request))
        return false;

    FileDialogRequest dialog;
    dialog.title = QStringLiteral("取得情報の保存先を指定してください");
    dialog.filterDescription = QStringLiteral("CSVファイル (*.csv)");
    dialog.filterPattern = QStringLiteral("*.csv");
    dialog.fileName = QStringLiteral("Ordelaリスト.csv");
    dialog.confirmOverwrite = true;
    dialog.defaultSuffix = QStringLiteral("csv");
    dialog.folder = request.resultFolder;
    dialog.hideReadOnly = true;
    dialog.resizable = true;
    m_outputPath = dialog.fileName;
    const std::optional<QString> chosen = whileAsking([&] { return m_dialogs->getSaveFileName(dialog); });
    if (!chosen)
        return false;
    m_outputPath = ResultFilePath(*chosen);
    // The dialog asked about the name as it was chosen; a file under the name with ".csv" added
    // would otherwise be replaced without a word.
    if (m_outputPath != *chosen && (QFileInfo::exists(m_outputPath) || QFileInfo(m_outputPath).isSymLink())
        && !IsListFile(m_outputPath, request.listPath)
        && ask(QStringLiteral("%1 は既に存在します。\n上書きしますか？").arg(QFileInfo(m_outputPath).fileName()),
               QStringLiteral("名前を付けて保存の確認"), MessageIcon::Warning, MessageButtons::YesNoDefaultNo)
               != MessageAnswer::Yes)
        return false;

    // A run must never overwrite the list it reads.
    if (IsListFile(m_outputPath, request.listPath)) {
        showError(QStringLiteral("企業情報リストファイルと同じファイル名は指定できません。\n別のファイル名を指定してください。"),
                  kCaptionError);
        return false;
    }

    const QFileInfo existing(m_outputPath);
    m_resumeBytes = -1;
    m_kept = 0;
    bool resume = request.resume;
    if (!resume && request.offerResume) {
        const int rows = ContinuableResultRows(m_outputPath, request.listPath, request.columns, request.headerOption);
        resume = rows > 0
                 && ask(QStringLiteral("前回中断した取得結果（%1件）が見つかりました。続きから取得しますか？").arg(rows),
                        QStringLiteral("続きから取得"), MessageIcon::Question, MessageButtons::YesNo)
                        == MessageAnswer::Yes;
    }
    if (resume && existing.isFile()) {
        const ResultFileScan scan =
            ScanResultFile(m_outputPath, FormatResultLine(ResultHeaderFields(request.columns.keyColumn >= 0)));
        if (!scan.ok) {
            showError(scan.errorString, kCaptionError);
            return false;
        }
        if (!scan.startAfresh) {
            m_resumeBytes = scan.keepBytes;
            m_kept = scan.completeLines;
            return true;
        }
    }
    if (existing.exists() || existing.isSymLink()) {
        if (!QFile::remove(m_outputPath)) {
            showError(QStringLiteral("選択されたファイルが他のアプリケーションで使用中の為\n開くことができませんでした。"),
                      kCaptionError);
            return false;
        }
    }
    return true;
}

void ExtractionRun::Start(const RunRequest& request)
{
    if (m_active || m_questionsOpen > 0)
        return;
    if (!startChecks(request))
        return;

    m_active = true;
    ++m_generation;
    m_state = RunState::Running;
    m_phase = Phase::Between;
    m_progress = 0;
    m_rowTotal = 0;
    m_listRowTotal = 0;
    m_firstListRow = 0;
    m_settleTimer = 0;
    m_navigation = 0;
    m_script = 0;
    m_rendererRestarts = 0;
    m_pieceLogReported = false;
    m_rowAttempts = 0;
    m_rowHeldMs = 0;
    m_hold = RunHold{};
    m_holdWait = 0;
    m_giveUpAfterMs = request.giveUpAfterMs;
    m_columns = request.columns;
    m_debugMode = request.debugMode;
    m_view->runStarted();

    const bool resuming = m_resumeBytes >= 0;
    if (!resuming) {
        if (!m_result.create(m_outputPath)) {
            failStart(QStringLiteral("保存先のファイルを作成できませんでした。\n") + m_result.errorString(), false);
            return;
        }
        if (!m_result.writeLine(ResultHeaderFields(m_columns.keyColumn >= 0))) {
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
    m_listLines = std::move(list.lines);
    if (request.headerOption)
        m_listLines.removeFirst();
    // A share keeps only its own rows: from here on the run counts and walks them as a whole list.
    Q_ASSERT(request.shard.isValid());
    m_listRowTotal = int(m_listLines.size());
    const RowRange range = ShardRowRange(m_listRowTotal, request.shard);
    m_firstListRow = range.first;
    if (!request.shard.isWhole())
        m_listLines = m_listLines.mid(range.first, range.count);
    if (resuming) {
        if (m_kept > m_listLines.size()) {
            failStart(QDir::toNativeSeparators(m_outputPath)
                          + QStringLiteral(": 企業情報リストより多くの行があるため、このリストの続きとして実行できません。"),
                      false);
            return;
        }
        if (!m_result.openForAppend(m_outputPath, m_resumeBytes)) {
            failStart(m_result.errorString(), false);
            return;
        }
    }

    m_queryStage = ordela::QueryStage::Map;
    m_rowTotal = int(m_listLines.size());
    m_currentRow = m_kept;
    m_progress = m_kept;
    m_view->listRead(m_listRowTotal, m_firstListRow);
    if (!m_active)
        return; // the view ended the run (it could not record what the run needs)
    m_view->progressReset(m_rowTotal);
    if (m_kept > 0)
        m_view->progressAdvanced(m_progress, m_rowTotal, ProgressText(m_progress, m_rowTotal));
    m_service.dailyAccessCode = ComputeDailyAccessCode();
    m_service.plainServiceUrl = 0;
    m_captureRetries = 0;
    QueryNextRow();
}

// ---------------------------------------------------------------------------------------------
// Rows

void ExtractionRun::QueryNextRow()
{
    if (!m_active)
        return;
    m_phase = Phase::Between;
    if (stopRequested() || m_currentRow >= m_rowTotal) {
        // A cancel takes effect here at the latest: the next query is never sent.
        FinishRun(m_state);
        return;
    }
    m_foundPhone.clear();
    m_sourceUrl.clear();
    m_foundVia.clear();
    m_row = CleanRow(m_listLines.at(m_currentRow), m_columns);
    if (m_row.skipped()) {
        if (WriteResultLine(RowOutcome::Skipped))
            after(m_deploy.skipPauseMs, &ExtractionRun::QueryNextRow);
        return;
    }

    m_captureRetries = 0;
    m_settleTimer = 0;
    m_script = 0;
    const QueryTexts texts = MakeQueryTexts(m_row);
    m_queryPlain = m_service.plainServiceUrl;
    m_queryUrl = m_queryStage == ordela::QueryStage::Map
                     ? BuildMapQueryUrl(m_deploy.mapBaseUrl, texts)
                     : BuildServiceQueryUrl(m_deploy, texts, m_service.dailyAccessCode, m_service.plainServiceUrl);
    m_navigation = m_browser->navigate(m_queryUrl);
    if (m_navigation == 0) {
        // The address can carry the service's credentials: the message names the host only.
        failRun(QStringLiteral("ブラウザでページを開けませんでした。\n") + m_queryUrl.host());
        return;
    }
    m_phase = Phase::Loading;
    const BrowserRequest navigation = m_navigation;
    afterThen(m_deploy.loadTimeoutMs, [this, navigation] { loadTimedOut(navigation); });
}

bool ExtractionRun::WriteResultLine(RowOutcome outcome)
{
    QStringList fields;
    if (m_columns.keyColumn >= 0)
        fields.append(m_row.currentKey);
    if (m_columns.companyColumn >= 0)
        fields.append(m_row.currentCompany);
    fields << m_row.currentAddress << m_foundPhone << m_sourceUrl;
    if (m_debugMode == 1)
        fields.append(m_foundVia);
    if (!m_result.writeLine(fields)) {
        failRun(QStringLiteral("取得結果をファイルに保存できませんでした。\n") + m_result.errorString());
        return false;
    }
    ++m_progress;
    m_view->progressAdvanced(m_progress, m_rowTotal, ProgressText(m_progress, m_rowTotal));
    m_view->rowFinished(m_currentRow, outcome);
    ++m_currentRow;
    m_queryStage = ordela::QueryStage::Map;
    m_rowAttempts = 0;
    m_rowHeldMs = 0;
    return true;
}

void ExtractionRun::failStart(const QString& message, bool removeResultFile)
{
    if (removeResultFile) {
        m_result.close();
        QFile::remove(m_outputPath);
    }
    FinishRun(RunState::Idle, message, RunEnd::NotStarted);
}

void ExtractionRun::failRun(const QString& message)
{
    FinishRun(RunState::Idle, message + u'\n' + LinesKeptText(m_progress));
}

// ---------------------------------------------------------------------------------------------
// Browser events

void ExtractionRun::webBrowser1NavigationCompletd(const NavigationResult& result)
{
    if (deferWhileAsking([this, result] { webBrowser1NavigationCompletd(result); }))
        return;
    // Loads of an ended run, of the start-up page, of an earlier row, one that navigate() cut short
    // or one the run gave up on.
    if (!m_active || result.request == 0 || result.request != m_navigation)
        return;
    if (stopRequested()) {
        FinishRun(m_state);
        return;
    }
    // Only the first completion of a request starts a capture; a later one (the page loading again
    // by itself) still must not have left the query's site.
    const bool first = m_captureRetries == 0;
    ++m_captureRetries;
    if (first || result.outcome != LoadOutcome::Stopped) {
        const Interruption interruption = ClassifyLoad(result, m_queryUrl);
        if (interruption.interrupted() && (first || interruption.cause == InterruptionCause::OtherOrigin)) {
            interrupted(interruption);
            return;
        }
    }
    if (first)
        startSettleTimer();
}

void ExtractionRun::loadTimedOut(BrowserRequest navigation)
{
    if (navigation != m_navigation || m_captureRetries > 0 || m_phase != Phase::Loading)
        return;
    Interruption interruption;
    interruption.cause = InterruptionCause::TimedOut;
    interruption.timeoutMs = m_deploy.loadTimeoutMs;
    m_navigation = 0; // the stopped load's completion is not this query's any more
    m_browser->stop();
    interrupted(interruption);
}

void ExtractionRun::interrupted(Interruption interruption)
{
    // Nothing of this page is read: no settle wait, no capture, no line.
    m_navigation = 0;
    m_settleTimer = 0;
    m_script = 0;
    m_phase = Phase::Between;
    if (stopRequested()) {
        FinishRun(m_state);
        return;
    }
    if (m_queryStage == ordela::QueryStage::Service && interruption.cause == InterruptionCause::Refused
        && interruption.httpStatus == 401) {
        if (m_queryPlain == 1) {
            // The browser no longer has the credentials: the same request with them, at once.
            m_service.plainServiceUrl = 0;
            QueryNextRow();
            return;
        }
        interruption.cause = InterruptionCause::CredentialsRefused;
    }

    ++m_rowAttempts;
    if (interruption.cause == InterruptionCause::TimedOut)
        m_rowHeldMs += interruption.timeoutMs;
    int wait = RetryWaitFor(m_deploy.retryWaitMs, m_rowAttempts);
    m_hold.stage = m_queryStage;
    m_hold.interruption = interruption;
    m_hold.listRow = m_firstListRow + m_currentRow;
    m_hold.attempt = m_rowAttempts;
    if (m_giveUpAfterMs > 0) {
        const qint64 left = m_giveUpAfterMs - m_rowHeldMs;
        if (left <= 0) {
            m_hold.waitMs = 0;
            m_hold.heldMs = m_rowHeldMs;
            FinishRun(RunState::Idle,
                      InterruptionText(m_queryStage, interruption)
                          + QStringLiteral("\n企業情報リストの%1件目で%2待ちましたが応答がないため、処理を中断しました。")
                                .arg(m_hold.listRow + 1)
                                .arg(JapaneseDuration(m_rowHeldMs))
                          + u'\n' + LinesKeptText(m_progress),
                      RunEnd::Interrupted);
            return;
        }
        wait = int(std::min<qint64>(wait, left));
    }
    m_rowHeldMs += wait;
    m_hold.waitMs = wait;
    m_hold.heldMs = m_rowHeldMs;
    m_state = RunState::Holding;
    m_phase = Phase::Holding;
    const quint64 token = ++m_waits;
    m_holdWait = token;
    m_view->runHolding(m_hold);
    afterThen(wait, [this, token] { retryHeld(token); });
}

void ExtractionRun::retryHeld(quint64 hold)
{
    if (m_holdWait != hold || m_state != RunState::Holding)
        return;
    if (m_accessCheckOpen)
        return; // the query goes out when the access check window closes
    sendHeldQuery();
}

void ExtractionRun::sendHeldQuery()
{
    m_holdWait = 0;
    m_state = RunState::Running;
    m_view->holdEnded();
    QueryNextRow();
}

void ExtractionRun::timerTimer()
{
    m_phase = Phase::Capturing;
    m_script = m_browser->executeScript(kCaptureScript.toString());
    if (m_script == 0)
        failRun(QStringLiteral("ブラウザでページの内容を読み取れませんでした。"));
}

void ExtractionRun::webBrowser1ExecuteScript(BrowserRequest request, const QString& resultAsJson)
{
    if (deferWhileAsking([this, request, resultAsJson] { webBrowser1ExecuteScript(request, resultAsJson); }))
        return;
    if (!m_active || request == 0 || request != m_script)
        return;
    m_script = 0;
    m_phase = Phase::Between;
    analyseCapture(resultAsJson);
}

void ExtractionRun::analyseCapture(const QString& resultAsJson)
{
    if (CaptureFailed(resultAsJson)) {
        after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow); // the same query again
        return;
    }
    m_rendererRestarts = 0;
    const QString page = DecodeCapturedPage(resultAsJson);
    PageFindings findings;
    if (m_queryStage == ordela::QueryStage::Service) {
        findings = AnalyseServiceAnswer(page, m_service, [this] { return ComputeDailyAccessCode(); });
    } else {
        // Named by the list's row, so that the shares of a list leave the logs one whole run leaves.
        const int listRow = m_firstListRow + m_currentRow;
        if (m_debugMode == 1 && listRow < kPieceLogRows) {
            const QString name = u"log" + QString::number(listRow) + u".txt";
            const QString error = WritePieceLog(QDir(programFolder()).filePath(name), page);
            if (!error.isEmpty() && !m_pieceLogReported) {
                // A debugging aid: the row is analysed all the same, and the user hears of it once.
                m_pieceLogReported = true;
                showError(QStringLiteral("ログファイルを書き込めませんでした。\n") + error, kCaptionError);
                if (!m_active)
                    return;
            }
        }
        SearchPageContext context;
        context.currentCompany = m_row.currentCompany;
        context.currentAddress = m_row.currentAddress;
        context.mapBaseUrl = m_deploy.mapBaseUrl;
        context.isCancelled = [this] { return stopRequested(); };
        findings = AnalyseSearchResults(page, context);
    }
    m_foundPhone = findings.foundPhone;
    m_sourceUrl = findings.sourceUrl;
    m_foundVia = findings.foundVia;

    if (!m_foundPhone.isEmpty() || m_queryStage == ordela::QueryStage::Service) {
        if (!WriteResultLine(OutcomeOf(m_foundPhone, m_foundVia)))
            return;
    } else {
        m_queryStage = ordela::QueryStage::Service; // nothing on the map: the directory service is asked for the same row
    }
    if (stopRequested()) {
        FinishRun(m_state); // the row under way is done: a cancel needs no pause before it ends the run
        return;
    }
    after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow);
}

void ExtractionRun::rendererTerminated()
{
    if (deferWhileAsking([this] { rendererTerminated(); }))
        return;
    if (!m_active)
        return;
    if (stopRequested()) {
        FinishRun(m_state);
        return;
    }
    if (m_state == RunState::Holding)
        return; // nothing is under way; the held query starts a new renderer
    // Whatever was under way died with the page: forget it and send the row's query again, which
    // starts a new renderer. Nothing written is lost and no row is skipped.
    ++m_generation;
    m_settleTimer = 0;
    m_navigation = 0;
    m_script = 0;
    m_phase = Phase::Between;
    if (++m_rendererRestarts > kRendererRestarts) {
        failRun(QStringLiteral("ブラウザのページ表示が繰り返し停止したため、処理を中止しました。"));
        return;
    }
    after(m_deploy.pauseMs, &ExtractionRun::QueryNextRow);
}

// ---------------------------------------------------------------------------------------------
// The access check while a run holds

bool ExtractionRun::AccessCheckAllowed() const
{
    return !m_active || m_state == RunState::Holding;
}

void ExtractionRun::BeginAccessCheck()
{
    m_accessCheckOpen = true;
}

void ExtractionRun::EndAccessCheck()
{
    m_accessCheckOpen = false;
    if (isHolding())
        sendHeldQuery();
}

// ---------------------------------------------------------------------------------------------
// Cancel, close, finish

void ExtractionRun::RequestCancel()
{
    if (!m_active)
        return;
    if (ask(QStringLiteral("取得処理を終了します。\nよろしいですか？"), kCaptionConfirmEnd, MessageIcon::Question,
            MessageButtons::YesNo)
        != MessageAnswer::Yes)
        return;
    Cancel();
}

void ExtractionRun::Cancel()
{
    if (!m_active)
        return;
    if (m_state == RunState::CancelRequested) {
        Stop();
        return;
    }
    if (m_state == RunState::Closing)
        return;
    const Phase phase = m_phase;
    m_state = RunState::CancelRequested;
    switch (phase) {
    case Phase::Loading: {
        // The stopped load's completion ends the run; should the engine never report it, the run
        // ends all the same.
        m_browser->stop();
        finishCancelledRunAfter(kStopGraceMs);
        break;
    }
    case Phase::Settling:
    case Phase::Capturing: {
        // The page is being read: its row may still be written, then the run ends. A capture that
        // never answers (a renderer that hangs) must not keep the run alive.
        finishCancelledRunAfter(m_deploy.settleMs + kCaptureGraceMs);
        break;
    }
    case Phase::Between:
    case Phase::Holding:
        FinishRun(RunState::CancelRequested);
        break;
    }
}

void ExtractionRun::finishCancelledRunAfter(int ms)
{
    // afterThen drops the wait when the run has ended meanwhile.
    afterThen(ms, [this] {
        if (m_state == RunState::CancelRequested)
            FinishRun(RunState::CancelRequested);
    });
}

void ExtractionRun::Stop()
{
    if (!m_active)
        return;
    m_state = RunState::CancelRequested;
    m_browser->stop();
    FinishRun(RunState::CancelRequested);
}

bool ExtractionRun::CloseQuery()
{
    if (m_active) {
        if (ask(QStringLiteral("取得処理の実行中ですが終了しますか？"), kCaptionConfirmEnd, MessageIcon::Question,
                MessageButtons::YesNo)
            != MessageAnswer::Yes)
            return false;
        // The run may have ended while the question was open.
        if (m_active)
            m_state = RunState::Closing;
    }
    m_browser->stop();
    if (m_active)
        FinishRun(RunState::Closing); // closes the result file now rather than at some later exit
    m_listLines.clear();
    m_listLines.squeeze();
    return true;
}

void ExtractionRun::FinishRun(RunState status, const QString& failure, RunEnd failedAs)
{
    if (!m_active)
        return;
    m_active = false;
    ++m_generation; // every wait of this run now comes to nothing
    m_settleTimer = 0;
    m_navigation = 0;
    m_script = 0;
    m_holdWait = 0;
    m_phase = Phase::Between;
    // Closing stays, so that a look at the run after the window's close request still tells why it ended.
    m_state = status == RunState::Closing ? RunState::Closing : RunState::Idle;

    QString problem = failure;
    if (!m_result.close() && problem.isEmpty()) {
        problem = QStringLiteral("取得結果をファイルに保存できませんでした。\n") + m_result.errorString() + u'\n'
                  + LinesKeptText(m_progress);
        failedAs = RunEnd::Failed;
    }
    m_view->runEnding(m_rowTotal);
    const QString workFile = QDir(programFolder()).filePath(QStringLiteral("tmp.dat"));
    if (QFileInfo::exists(workFile))
        QFile::remove(workFile);

    if (status == RunState::Closing) {
        m_view->closeDuringRun();
        Q_EMIT finished(RunEnd::Closing);
        return;
    }

    RunEnd end = status == RunState::CancelRequested ? RunEnd::Cancelled : RunEnd::Completed;
    if (!problem.isEmpty()) {
        end = failedAs;
        showError(problem, kCaptionError);
    } else if (end == RunEnd::Completed) {
        m_view->signalCompletion();
        const MessageAnswer open =
            ask(QStringLiteral("データの抽出処理が完了しました。\n保存した一覧のファイルを開きますか？"),
                QStringLiteral("処理確認"), MessageIcon::Question, MessageButtons::YesNoDefaultNo);
        if (open == MessageAnswer::Yes) {
            if (QFileInfo::exists(m_outputPath))
                m_view->openResultFile(m_outputPath);
            else
                showError(QStringLiteral("該当するファイルが見つかりませんでした。"), kCaptionError);
        }
    }
    m_view->runFinished(end);
    Q_EMIT finished(end);
}

} // namespace ordela
