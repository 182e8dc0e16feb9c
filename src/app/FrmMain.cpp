// SPDX-License-Identifier: MIT
#include "app/FrmMain.h"

#include "app/GridCellDelegate.h"
#include "app/GridLineResizer.h"
#include "app/TaskbarProgress.h"
#include "list/ListPreviewModel.h"
#include "list/ListReader.h"
#include "run/Browser.h"
#include "run/UserDialogs.h"
#include "settings/AppSettings.h"
#include "text/Unicommon.h"
#include "widgets/UiFonts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QDropEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTableView>

namespace ordela {
namespace {

constexpr int kGridRowHeight = 20;
constexpr int kGridDefaultColumnWidth = 60;
constexpr int kPreviewLines = 10;                 // lines split for the column count
constexpr int kPreviewRows = kAddressSampleLines; // lines the grid shows under the title row: what the run samples
constexpr int kEmptyGridColumns = 8;
constexpr int kEmptyGridRows = 2;

const QString kIdeographicSpaces = QStringLiteral("\u3000\u3000");
const QString kUnusableList = QStringLiteral("選択したファイルは企業情報リストファイルとして使用できません。");

qint64 SteadyNowMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// "検索 5・施設 2・サービス 1・なし 3・対象外 1": the rows this run did, by where their line came from.
QString CountsText(const RunTally& tally)
{
    return QStringLiteral("検索 %1・施設 %2・サービス %3・なし %4・対象外 %5")
        .arg(tally.count(RowOutcome::SearchResults))
        .arg(tally.count(RowOutcome::PlacePage))
        .arg(tally.count(RowOutcome::Service))
        .arg(tally.count(RowOutcome::NotFound))
        .arg(tally.count(RowOutcome::Skipped));
}

// The same counts in words, one a line, for the status's tool tip.
QString CountsInWords(const RunTally& tally, qint64 elapsedMs)
{
    QString text = QStringLiteral("検索結果で見つかった件数: %1件\n施設のページで見つかった件数: %2件\n"
                                  "ディレクトリサービスで見つかった件数: %3件\n見つからなかった件数: %4件\n"
                                  "企業名か住所がないため対象外とした件数: %5件\n所要時間: %6")
                       .arg(tally.count(RowOutcome::SearchResults))
                       .arg(tally.count(RowOutcome::PlacePage))
                       .arg(tally.count(RowOutcome::Service))
                       .arg(tally.count(RowOutcome::NotFound))
                       .arg(tally.count(RowOutcome::Skipped))
                       .arg(ClockDuration(elapsedMs));
    if (tally.kept() > 0)
        text += QStringLiteral("\n前回までに取得済みの件数: %1件").arg(tally.kept());
    return text;
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->adjustSize();
    return label;
}

// A colour swatch: opaque background in every colour group, white text.
QLabel* makeSwatch(QWidget* parent, const QString& name, const QColor& colour)
{
    auto* label = new QLabel(kIdeographicSpaces, parent);
    label->setObjectName(name);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, colour);
        palette.setColor(group, QPalette::WindowText, Qt::white);
    }
    label->setPalette(palette);
    return label;
}

QRadioButton* makeRadio(QWidget* parent, const QString& name)
{
    auto* radio = new QRadioButton(parent);
    radio->setObjectName(name);
    return radio;
}

void setBaseColour(QLineEdit* edit, const QColor& colour)
{
    QPalette palette = edit->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, colour);
    edit->setPalette(palette);
}

// Where every control sits: x, y, width and height within its parent (the window, or grpCell for
// the controls of the bindings). A label with no size takes its text's size at its place; the
// status line takes the font's height.
struct ControlPlace
{
    const char* name;
    QRect rect;
};
constexpr ControlPlace kLayout[] = {
    {"lblPath", {10, 12, 0, 0}},          {"edtPath", {8, 28, 290, 20}},      {"btnPath", {300, 27, 28, 22}},
    {"chkRowHeader", {365, 30, 134, 17}}, {"sGrid", {8, 56, 492, 210}},       {"grpCell", {8, 276, 492, 42}},
    {"lblConfCell", {16, 16, 0, 0}},      {"img01", {90, 15, 17, 17}},        {"rdoCell0", {125, 12, 16, 22}},
    {"lblCellText0", {147, 16, 0, 0}},    {"rdoCell1", {205, 12, 16, 22}},    {"lblCell1", {222, 16, 16, 12}},
    {"lblCellText1", {238, 16, 0, 0}},    {"rdoCell2", {303, 12, 16, 22}},    {"lblCell2", {320, 16, 16, 12}},
    {"lblCellText2", {336, 16, 0, 0}},    {"rdoCell3", {400, 12, 16, 22}},    {"lblCell3", {417, 16, 16, 12}},
    {"lblCellText3", {433, 16, 0, 0}},    {"chkCount", {11, 334, 18, 17}},    {"edtCount", {31, 332, 50, 20}},
    {"lblCount", {88, 336, 0, 0}},        {"btnAction", {280, 326, 110, 32}}, {"btnCancel", {390, 326, 110, 32}},
    {"lblStatus", {8, 362, 501 - 8, 0}}, // its right edge at 501; one line of the window's font high
    {"prgBar", {0, 392 - 16, 508, 16}},  // along the bottom edge
};
constexpr QSize kWindowSize{508, 392};

} // namespace

QString TFrmMain::img01Hint()
{
    return QStringLiteral("関連付けは表示されたリストのタイトル列をクリックすることで行えます。");
}

TFrmMain::TFrmMain(const MainWindowSetup& setup, QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , webBrowser1(setup.browser)
    , m_dialogs(setup.dialogs)
    , m_settingsFolder(setup.settingsFolder)
    , m_mapTopUrl(setup.mapTopUrl)
    , m_now(setup.now ? setup.now : std::function<qint64()>(SteadyNowMs))
    , m_openUrl(setup.openUrl ? setup.openUrl : std::function<bool(const QUrl&)>([](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    }))
{
    Q_ASSERT(m_dialogs);
    RunSetup run;
    run.browser = setup.browser;
    run.dialogs = setup.dialogs;
    run.view = this;
    run.clock = setup.clock;
    run.deploy = setup.deploy;
    run.programFolder = setup.programFolder;
    m_run = new ExtractionRun(run, this);
    m_taskbar = new TaskbarProgress(this);
    buildLayout();
    setAcceptDrops(true);
    FormCreate();
}

TFrmMain::~TFrmMain() = default;

void TFrmMain::setLoginWindow(AccessCheckWindow* login)
{
    m_login = login;
}

void TFrmMain::buildLayout()
{
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Ordelaソフト"));
    setFixedSize(kWindowSize);
    setFont(PGothicFont(12));

    buildPathControls();
    buildGrid();
    buildCellGroup();
    buildRunControls();
    applyLayout();

    setTabOrder(edtPath, btnPath);
    setTabOrder(btnPath, chkRowHeader);
    setTabOrder(chkRowHeader, rdoCell0);
    setTabOrder(rdoCell0, chkCount);
    setTabOrder(chkCount, edtCount);
    setTabOrder(edtCount, btnAction);
    setTabOrder(btnAction, btnCancel);

    // Where Windows has the window's system menu, this platform has the window's context menu.
    m_systemMenu = new QMenu(this);
    actAccessCheck = m_systemMenu->addAction(QStringLiteral("アクセス制限確認(&D)"));
    actAccessCheck->setObjectName(QStringLiteral("actAccessCheck"));
    connect(actAccessCheck, &QAction::triggered, this, [this] { HandleSystemCommand(IDM_ACCESSCHECK); });
}

// The list file: its name, the button that picks it, whether its first line is a header.
void TFrmMain::buildPathControls()
{
    lblPath = makeLabel(this, QStringLiteral("lblPath"), QStringLiteral("企業情報リストファイル選択"));

    edtPath = new QLineEdit(this);
    edtPath->setObjectName(QStringLiteral("edtPath"));
    edtPath->setReadOnly(true);
    edtPath->setFont(GothicFont(12));
    edtPath->setAttribute(Qt::WA_InputMethodEnabled, false);
    setBaseColour(edtPath, palette().color(QPalette::Active, QPalette::Button));
    edtPath->installEventFilter(this);

    btnPath = new QPushButton(QStringLiteral("..."), this);
    btnPath->setObjectName(QStringLiteral("btnPath"));
    connect(btnPath, &QPushButton::clicked, this, [this] { btnPathClick(); });

    chkRowHeader = new QCheckBox(QStringLiteral("1行目をヘッダーとする"), this);
    chkRowHeader->setObjectName(QStringLiteral("chkRowHeader"));
    chkRowHeader->setChecked(true);
    connect(chkRowHeader, &QCheckBox::clicked, this, [this] { chkRowHeaderClick(); });
}

// The preview of the list, whose columns are bound by clicking them.
void TFrmMain::buildGrid()
{
    m_preview = new ListPreviewModel(this);
    // However the option changes (a click, the settings, a test), the first line's colour follows.
    connect(chkRowHeader, &QCheckBox::toggled, m_preview, &ListPreviewModel::setHeaderOption);
    m_preview->clear(kEmptyGridColumns, kEmptyGridRows);
    sGrid = new QTableView(this);
    sGrid->setObjectName(QStringLiteral("sGrid"));
    sGrid->setModel(m_preview);
    sGrid->setFont(PGothicFont(13));
    // Row 0 is the title row, an ordinary row drawn like a header, so the rows of the grid are
    // the title row followed by the file's lines.
    sGrid->horizontalHeader()->hide();
    sGrid->verticalHeader()->hide();
    sGrid->horizontalHeader()->setMinimumSectionSize(1);
    sGrid->verticalHeader()->setMinimumSectionSize(1);
    sGrid->horizontalHeader()->setDefaultSectionSize(kGridDefaultColumnWidth);
    sGrid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    sGrid->setShowGrid(true);
    sGrid->setWordWrap(false);
    sGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    sGrid->setFocusPolicy(Qt::ClickFocus);
    sGrid->setItemDelegate(new GridCellDelegate(sGrid));
    sGrid->viewport()->installEventFilter(this);
    // The headers are hidden, so the lines between the cells take their part in sizing. Installed
    // after this window's filter, it sees a drag's clicks first and keeps them from binding.
    new GridLineResizer(sGrid);
    sGrid->setEnabled(false);
}

// What a click on a column binds it to.
void TFrmMain::buildCellGroup()
{
    grpCell = new QGroupBox(this);
    grpCell->setObjectName(QStringLiteral("grpCell"));

    lblConfCell = makeLabel(grpCell, QStringLiteral("lblConfCell"), QStringLiteral("関連付け設定"));

    img01 = new QLabel(grpCell);
    img01->setObjectName(QStringLiteral("img01"));
    img01->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(16, 16));
    img01->setAttribute(Qt::WA_TranslucentBackground);

    rdoCell0 = makeRadio(grpCell, QStringLiteral("rdoCell0"));
    lblCellText0 = makeLabel(grpCell, QStringLiteral("lblCellText0"), QStringLiteral("関連なし"));
    rdoCell1 = makeRadio(grpCell, QStringLiteral("rdoCell1"));
    lblCell1 = makeSwatch(grpCell, QStringLiteral("lblCell1"), clTeal);
    lblCellText1 = makeLabel(grpCell, QStringLiteral("lblCellText1"), QStringLiteral(" 企業名"));
    rdoCell2 = makeRadio(grpCell, QStringLiteral("rdoCell2"));
    lblCell2 = makeSwatch(grpCell, QStringLiteral("lblCell2"), clPurple);
    lblCellText2 = makeLabel(grpCell, QStringLiteral("lblCellText2"), QStringLiteral(" 住所"));
    rdoCell3 = makeRadio(grpCell, QStringLiteral("rdoCell3"));
    lblCell3 = makeSwatch(grpCell, QStringLiteral("lblCell3"), clOlive);
    lblCellText3 = makeLabel(grpCell, QStringLiteral("lblCellText3"), QStringLiteral(" キーNo."));
    rdoCell0->setChecked(true);
    // Only the first radio button is reached with Tab; the arrow keys move between them.
    for (QRadioButton* radio : {rdoCell1, rdoCell2, rdoCell3})
        radio->setFocusPolicy(Qt::ClickFocus);
    const std::pair<QLabel*, int> tagged[] = {{lblCellText0, 0}, {lblCell1, 1}, {lblCellText1, 1}, {lblCell2, 2},
                                              {lblCellText2, 2}, {lblCell3, 3}, {lblCellText3, 3}};
    for (const auto& [label, tag] : tagged) {
        label->setProperty("tag", tag);
        label->installEventFilter(this);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{rdoCell0, rdoCell1, rdoCell2, rdoCell3, lblCell1, lblCell2,
                                                      lblCell3, lblCellText0, lblCellText1, lblCellText2, lblCellText3})
        w->setEnabled(false);
}

// Where the run starts, its buttons, its status and its progress.
void TFrmMain::buildRunControls()
{
    chkCount = new QCheckBox(this);
    chkCount->setObjectName(QStringLiteral("chkCount"));
    chkCount->setEnabled(false);
    connect(chkCount, &QCheckBox::clicked, this, [this] { chkCountClick(); });

    edtCount = new QLineEdit(QStringLiteral("0"), this);
    edtCount->setObjectName(QStringLiteral("edtCount"));
    edtCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edtCount->setMaxLength(6);
    edtCount->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtCount));
    edtCount->setAttribute(Qt::WA_InputMethodEnabled, false);
    setBaseColour(edtCount, palette().color(QPalette::Active, QPalette::Button));
    edtCount->setEnabled(false);
    edtCount->installEventFilter(this);

    lblCount = makeLabel(this, QStringLiteral("lblCount"), QStringLiteral("行目から抽出を行う"));
    lblCount->setEnabled(false);

    btnAction = new QPushButton(QStringLiteral("取得開始 (&R)"), this);
    btnAction->setObjectName(QStringLiteral("btnAction"));
    btnAction->setEnabled(false);
    connect(btnAction, &QPushButton::clicked, this, [this] { btnActionClick(); });

    btnCancel = new QPushButton(QStringLiteral("キャンセル (&C)"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setEnabled(false);
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

    // Right-aligned at x 501 whatever the text: the label spans the window and aligns its text.
    lblStatus = new QLabel(kIdeographicSpaces, this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setAlignment(Qt::AlignRight | Qt::AlignTop);

    prgBar = new QProgressBar(this);
    prgBar->setObjectName(QStringLiteral("prgBar"));
    prgBar->setRange(0, 100);
    prgBar->setValue(0);
    prgBar->setTextVisible(false);
}

void TFrmMain::applyLayout()
{
    for (const ControlPlace& place : kLayout) {
        auto* control = findChild<QWidget*>(QLatin1StringView(place.name));
        Q_ASSERT(control);
        QRect rect = place.rect;
        if (control == lblStatus)
            rect.setHeight(QFontMetrics(font()).height());
        if (rect.isEmpty()) {
            control->adjustSize();
            control->move(rect.topLeft());
        } else {
            control->setGeometry(rect);
        }
    }
}

void TFrmMain::FormCreate()
{
    setBindings(ColumnBindings{});
    TaskbarAvailable = m_taskbar->isAvailable();
    img01->setToolTipDuration(60000);
    setImgHint(true);
}

void TFrmMain::setImgHint(bool on)
{
    img01->setToolTip(on ? img01Hint() : QString());
}

void TFrmMain::setGridColumnWidth(int width)
{
    // Also resizes every column and row, those the user dragged included: each list starts from
    // the layout's sizes. A column that already has this width costs nothing, which keeps a grid
    // of a million columns quick.
    sGrid->horizontalHeader()->setDefaultSectionSize(width);
    sGrid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
}

void TFrmMain::SetControlState(int mode)
{
    switch (mode) {
    case 0:
        SetControlState(ControlMode::NoList);
        break;
    case 1:
        SetControlState(ControlMode::Ready);
        break;
    case 2:
        SetControlState(ControlMode::Running);
        break;
    default:
        break;
    }
}

void TFrmMain::SetControlState(ControlMode mode)
{
    const bool ready = mode == ControlMode::Ready;
    lblStatus->setToolTip(QString());
    QPalette statusPalette = lblStatus->palette();
    statusPalette.setColor(QPalette::WindowText, palette().color(QPalette::Active, QPalette::WindowText));
    lblStatus->setPalette(statusPalette);
    prgBar->setValue(0);

    if (mode == ControlMode::NoList) {
        setGridColumnWidth(kGridDefaultColumnWidth);
        m_preview->clear(kEmptyGridColumns, kEmptyGridRows);
        rdoCell0->setChecked(true);
    }
    sGrid->setEnabled(ready);
    for (QWidget* w : std::initializer_list<QWidget*>{rdoCell0, rdoCell1, rdoCell2, rdoCell3, lblCell1, lblCell2,
                                                      lblCell3, lblCellText0, lblCellText1, lblCellText2, lblCellText3,
                                                      lblConfCell, grpCell, btnAction})
        w->setEnabled(ready);
    if (mode != ControlMode::NoList) {
        btnCancel->setEnabled(mode == ControlMode::Running);
        btnPath->setEnabled(ready);
        chkRowHeader->setEnabled(ready);
        setImgHint(ready);
    }
    if (mode == ControlMode::Running) {
        chkCount->setEnabled(false);
        edtCount->setEnabled(false);
        lblCount->setEnabled(false);
        lblStatus->setText(QStringLiteral("ページ情報を取得中です。しばらくお待ちください。"));
    } else {
        lblStatus->clear();
    }
    sGrid->viewport()->update();
}

bool TFrmMain::HandleSystemCommand(int id)
{
    if (id != IDM_ACCESSCHECK)
        return false;
    // Refused while a row is in flight; a run that holds waits for the user to clear the block.
    if (!m_run->AccessCheckAllowed()) {
        m_dialogs->showMessage(QStringLiteral("データ取得中はアクセス制限の確認はできません。"),
                               QStringLiteral("しばらくお待ちください。"), MessageIcon::Information,
                               MessageButtons::Ok);
        return true;
    }
    if (!m_login)
        return true;
    m_run->BeginAccessCheck();
    const AccessCheckResult result = m_login->ShowModal();
    m_run->EndAccessCheck();
    if (result == AccessCheckResult::PageDidNotSettle)
        m_dialogs->showMessage(QStringLiteral("ページの読み込みに失敗しました。"), QStringLiteral("ページ確認エラー"),
                               MessageIcon::Information, MessageButtons::Ok);
    return true;
}

QString TFrmMain::SettingsPath() const
{
    return SettingsFilePath(m_settingsFolder);
}

void TFrmMain::LoadSettings()
{
    const auto stored = ReadSettingsFile(SettingsPath());
    if (!stored)
        return;
    if (chkRowHeader->isChecked() != stored->setHeader) {
        chkRowHeader->setChecked(stored->setHeader);
        chkRowHeaderClick(); // a changed state acts as the user's click would
    }
    DebugMode = stored->debugMode;
    m_listFolder = stored->listFolder;
    m_resultFolder = stored->resultFolder;
}

bool TFrmMain::SaveSettings()
{
    SettingsToSave settings;
    settings.setHeader = chkRowHeader->isChecked();
    settings.chkCount = chkCount->isChecked();
    settings.count = TrimControl(edtCount->text());
    settings.listFolder = m_listFolder;
    settings.resultFolder = m_resultFolder;
    return WriteSettingsFile(SettingsPath(), settings).ok();
}

void TFrmMain::showError(const QString& text)
{
    m_dialogs->showMessage(text, QStringLiteral("Error"), MessageIcon::Information, MessageButtons::Ok);
}

void TFrmMain::btnPathClick()
{
    if (!DropInProgress) {
        FileDialogRequest request;
        request.title = QStringLiteral("電話番号記載のリストファイルを選択してください");
        request.filterDescription = QStringLiteral("CSVファイル(*.csv;)");
        request.filterPattern = QStringLiteral("*.csv;");
        request.folder = m_listFolder;
        const auto chosen = m_dialogs->getOpenFileName(request);
        if (!chosen)
            return;
        edtPath->setText(*chosen);
        m_listFolder = QFileInfo(*chosen).absolutePath();
    }
    const QString path = edtPath->text();
    if (path.isEmpty())
        return;

    // A workbook or another binary file would split into fields of garbage: said before its preview.
    if (const QString reason = unusableListReason(path); !reason.isEmpty()) {
        setBindings(ColumnBindings{});
        showError(kUnusableList + u'\n' + reason);
        SetControlState(ControlMode::NoList);
        return;
    }

    // Only the first lines are read: the preview of a huge list costs what a small one does.
    const ListPreview preview = ReadListPreview(path, kPreviewLines);
    if (!preview.ok) {
        showError(preview.overlongLine > 0 ? OverlongListLineText(preview.overlongLine)
                                           : QStringLiteral("選択したファイルを開けませんでした。"));
        return;
    }

    setBindings(ColumnBindings{});

    const qsizetype lineCount = preview.lines.size();
    const bool moreThanShown = lineCount > kPreviewRows - 1 || preview.moreLines;
    const int rows = moreThanShown ? kPreviewRows + 1 : int(lineCount) + 1;

    // Columns come into being at the default width: from a narrow list's wide default, a million
    // new columns would each be resized (and announced) once more.
    setGridColumnWidth(kGridDefaultColumnWidth);
    // The ninth and tenth lines are split for the column count only: they lie below the last row.
    const int widest = m_preview->showLines(preview.lines.mid(0, kPreviewLines), rows);
    if (widest == 0) {
        showError(kUnusableList + u'\n'
                  + (QFileInfo(path).size() == 0 ? QStringLiteral("ファイルが空です。")
                                                 : QStringLiteral("最初の10行に項目がありません。")));
        SetControlState(ControlMode::NoList);
        return;
    }

    setGridColumnWidth(widest <= 7 ? (sGrid->width() - 6) / widest : kGridDefaultColumnWidth);
    SetControlState(ControlMode::Ready);
    if (chkRowHeader->isChecked() && m_preview->rowCount() == 2) {
        btnAction->setEnabled(false);
        showHeaderOnlyHint();
    }
}

QString TFrmMain::unusableListReason(const QString& path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString(); // the preview says that it cannot be opened
    return UnusableListReason(file.read(4096));
}

void TFrmMain::showHeaderOnlyHint()
{
    lblStatus->setText(QStringLiteral("ヘッダー行だけのリストのため、取得開始できません。"));
}

void TFrmMain::OpenFromOtherStart(const QStringList& paths)
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    activateWindow();
    raise();
    if (m_run->isActive() || QApplication::activeModalWidget()) {
        m_dialogs->showMessage(QStringLiteral("取得処理の実行中のため、企業情報リストは変更できません。\n")
                                   + paths.value(0),
                               QStringLiteral("Ordelaソフト"), MessageIcon::Information, MessageButtons::Ok);
        return;
    }
    HandleDroppedFiles(paths);
}

void TFrmMain::HandleDroppedFiles(const QStringList& paths)
{
    activateWindow();
    raise();
    const QString path = paths.isEmpty() ? QString() : paths.constFirst();
    edtPath->clear();
    if (!path.isEmpty() && path.right(4).compare(u".csv", Qt::CaseInsensitive) == 0) {
        DropInProgress = true;
        edtPath->setText(path);
        btnPathClick();
        DropInProgress = false;
    }
}

QString TFrmMain::listPath() const
{
    return edtPath->text();
}

void TFrmMain::edtPathDblClick()
{
    edtPath->selectAll();
}

void TFrmMain::lblCellTextClick(int tag)
{
    if (auto* radio = grpCell->findChild<QRadioButton*>(u"rdoCell" + QString::number(tag)))
        radio->setChecked(true);
}

BindingRole TFrmMain::chosenRole() const
{
    if (rdoCell1->isChecked())
        return BindingRole::Company;
    if (rdoCell2->isChecked())
        return BindingRole::Address;
    if (rdoCell3->isChecked())
        return BindingRole::Key;
    return BindingRole::None;
}

void TFrmMain::setBindings(const ColumnBindings& bindings)
{
    m_bindings = bindings;
    m_preview->setBindings(bindings);
}

void TFrmMain::sGridMouseUp(Qt::MouseButton button, const QPoint& viewportPos)
{
    Q_UNUSED(button); // every button binds
    const QModelIndex index = sGrid->indexAt(viewportPos);
    if (!index.isValid() || index.row() != 0)
        return;
    setBindings(BindColumn(m_bindings, chosenRole(), index.column()));
}

void TFrmMain::chkRowHeaderClick()
{
    if (m_preview->rowCount() > 2)
        return;
    btnAction->setEnabled(!chkRowHeader->isChecked() && sGrid->isEnabled());
    if (m_preview->rowCount() == 2 && sGrid->isEnabled()) {
        if (chkRowHeader->isChecked())
            showHeaderOnlyHint();
        else
            lblStatus->clear();
    }
}

void TFrmMain::chkCountClick()
{
    const bool on = chkCount->isChecked();
    edtCount->setEnabled(on);
    setBaseColour(edtCount, palette().color(QPalette::Active, on ? QPalette::Base : QPalette::Button));
    lblCount->setEnabled(on);
}

void TFrmMain::edtCountExit()
{
    bool ok = false;
    const int value = TrimControl(edtCount->text()).toInt(&ok);
    edtCount->setText(QString::number(ok ? value : 0));
}

void TFrmMain::btnActionClick()
{
    RunRequest request;
    request.listPath = edtPath->text();
    request.columns = m_bindings;
    request.headerOption = chkRowHeader->isChecked();
    request.debugMode = DebugMode;
    request.offerResume = true;
    request.resultFolder = m_resultFolder;
    m_run->Start(request);
}

void TFrmMain::btnCancelClick()
{
    // A second confirmed キャンセル does not wait for the page being read.
    const bool again = m_run->RunStatus() == RunState::CancelRequested;
    if (m_run->RequestCancel() && again)
        m_run->Stop();
}

bool TFrmMain::FormCloseQuery()
{
    // Asks when a run is active, ends the run and stops the browser.
    if (!m_run->CloseQuery())
        return false;
    SaveSettings(); // a failed write does not keep the window open
    return true;
}

void TFrmMain::runStarted()
{
    m_resultFolder = QFileInfo(m_run->OutputPath()).absolutePath();
    m_tally.reset(0);
    m_runStartMs = m_now();
    m_lastLineMs = -1;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    SetControlState(ControlMode::Running);
    setAcceptDrops(false);
    repaint();
}

void TFrmMain::progressReset(int maximum)
{
    // A range of 0 to 0 would turn the bar into a busy indicator.
    prgBar->setRange(0, std::max(maximum, 1));
    prgBar->setValue(0);
    m_tally.reset(maximum);
    m_runStartMs = m_now();
    m_lastLineMs = -1;
    if (TaskbarAvailable)
        m_taskbar->setProgress(0, maximum);
}

void TFrmMain::progressAdvanced(int position, int maximum, const QString& text)
{
    prgBar->setValue(position);
    prgBar->repaint();
    if (TaskbarAvailable)
        m_taskbar->setProgress(position, maximum);
    m_tally.setPosition(position);
    m_progressText = text;
    m_lastLineMs = m_now();
    showProgress();
}

void TFrmMain::rowFinished(int, RowOutcome outcome)
{
    // Reported after the row's progress: the estimate counts the row from here on.
    m_tally.add(outcome);
    showProgress();
}

void TFrmMain::showProgress()
{
    // The time left is known from this run's first row on, as the batch runner prints it.
    const qint64 elapsed = runElapsedMs();
    const qint64 left = m_tally.leftMs(elapsed);
    lblStatus->setText(m_progressText + QStringLiteral("\u3000経過 ") + ClockDuration(elapsed)
                       + QStringLiteral(" 残り ") + (left < 0 ? QStringLiteral("--:--:--") : ClockDuration(left)));
    lblStatus->repaint();
}

qint64 TFrmMain::runElapsedMs() const
{
    return m_now() - m_runStartMs;
}

void TFrmMain::showStatus(const QString& text, const QString& toolTip)
{
    // One line under the buttons, right-aligned: a text too long for it loses its middle rather than
    // its beginning, and the tool tip has all of it.
    const QString shown = lblStatus->fontMetrics().elidedText(text, Qt::ElideMiddle, lblStatus->width());
    lblStatus->setText(shown);
    lblStatus->setToolTip(toolTip.isEmpty() && shown != text ? text : toolTip);
}

void TFrmMain::showRunSummary(RunEnd end)
{
    if (end == RunEnd::NotStarted || end == RunEnd::Closing)
        return;
    // Up to the last line: the questions at the end (completion, a cancel's) are not the run's time.
    const qint64 elapsed = (m_lastLineMs >= 0 ? m_lastLineMs : m_now()) - m_runStartMs;
    const QString counts = CountsText(m_tally);
    QString brief;
    if (end == RunEnd::Completed) {
        brief = QStringLiteral("完了 所要 ") + ClockDuration(elapsed);
    } else {
        // Cancelled, interrupted or failed: every line written stays, and the file goes on where it
        // stopped (the next start with the same list and file offers it).
        brief = m_tally.position() > 0 ? QStringLiteral("%1件を保存、続きから取得できます").arg(m_tally.position())
                                       : QStringLiteral("中止しました。保存した行はありません");
    }
    const QString full = end == RunEnd::Completed
        ? QStringLiteral("完了（%1）所要 %2").arg(counts, ClockDuration(elapsed))
        : brief + u'（' + counts + u'）';
    // One line right-aligned under the buttons: the counts go when they do not fit, the tool tip keeps them.
    const bool fits = lblStatus->fontMetrics().horizontalAdvance(full) <= lblStatus->width();
    // The tool tip says what the line says (the lines kept, that the run can be continued), then
    // the counts in words.
    const QString words = CountsInWords(m_tally, elapsed);
    showStatus(fits ? full : brief, end == RunEnd::Completed ? words : brief + QStringLiteral("\n\n") + words);
}

void TFrmMain::runHolding(const RunHold& hold)
{
    if (!m_holdShown)
        m_runningText = lblStatus->text();
    m_holdShown = true;
    const QString text = HoldStatusText(hold);
    showStatus(text, text);
    lblStatus->repaint();
    if (TaskbarAvailable)
        m_taskbar->setPaused(true);
}

void TFrmMain::holdEnded()
{
    m_holdShown = false;
    showStatus(m_runningText, QString());
    lblStatus->repaint();
    if (TaskbarAvailable)
        m_taskbar->setPaused(false);
}

void TFrmMain::runEnding(int maximum)
{
    if (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    prgBar->setValue(prgBar->maximum());
    if (TaskbarAvailable)
        m_taskbar->setProgress(maximum, maximum);
}

void TFrmMain::signalCompletion()
{
    QApplication::beep();
    // Thirty flashes 700 ms apart, or until the user brings the window forward.
    QApplication::alert(this, 30 * 700);
}

void TFrmMain::openResultFile(const QString& path)
{
    if (m_openUrl(QUrl::fromLocalFile(path)))
        return;
    // No program for CSV files: the folder at least, where the user can choose one.
    const QString folder = QFileInfo(path).absolutePath();
    const MessageAnswer answer = m_dialogs->showMessage(
        QStringLiteral("CSVファイルを開くプログラムが見つかりませんでした。\n%1\n\n保存先のフォルダを開きますか？")
            .arg(QDir::toNativeSeparators(path)),
        QStringLiteral("処理確認"), MessageIcon::Question, MessageButtons::YesNo);
    if (answer == MessageAnswer::Yes && !m_openUrl(QUrl::fromLocalFile(folder)))
        showError(QStringLiteral("フォルダを開けませんでした。\n") + QDir::toNativeSeparators(folder));
}

void TFrmMain::closeDuringRun()
{
    btnCancel->setEnabled(false);
    SaveSettings();
    // The window is closing: with it the last window goes and the application ends.
}

void TFrmMain::runFinished(RunEnd end)
{
    if (TaskbarAvailable) {
        if (m_holdShown)
            m_taskbar->setPaused(false);
        m_taskbar->clear();
    }
    m_holdShown = false;
    setAcceptDrops(true);
    SetControlState(ControlMode::Ready);
    prgBar->setRange(0, 100);
    showRunSummary(end);
}

void TFrmMain::DeferredStart()
{
    LoadSettings();
    // No run has started, so this navigation starts no capture. A run that is already under way
    // keeps the browser to itself.
    if (webBrowser1 && m_mapTopUrl.isValid() && !m_run->isActive())
        webBrowser1->navigate(m_mapTopUrl);
    Q_EMIT deferredStartDone();
}

void TFrmMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_deferredStartPosted)
        return;
    // Queued, so the window is on screen before the start-up work runs.
    m_deferredStartPosted = true;
    QMetaObject::invokeMethod(this, &TFrmMain::DeferredStart, Qt::QueuedConnection);
}

void TFrmMain::closeEvent(QCloseEvent* event)
{
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TFrmMain::contextMenuEvent(QContextMenuEvent* event)
{
    // Reached from every control that has no menu of its own: their context menu events come up
    // to the window.
    m_systemMenu->popup(event->globalPos());
    event->accept();
}

void TFrmMain::keyPressEvent(QKeyEvent* event)
{
    // The menu key and Shift+F10 open the menu of the control with the focus. Some window systems
    // turn the menu key into a context menu event themselves; Shift+F10 is always left to us.
    const bool menuKey = event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier;
    const bool shiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (menuKey || shiftF10) {
        openContextMenuFromKeyboard();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFrmMain::openContextMenuFromKeyboard()
{
    if (QApplication::activePopupWidget())
        return; // the window system has opened one for this key already
    QWidget* target = QApplication::focusWidget();
    if (!target || (target != this && !isAncestorOf(target)))
        target = this;
    // Where a keyboard menu opens: at the text cursor or the current cell, else mid-control.
    const QRect cursor = target->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const QPoint pos
        = cursor.isValid() && target->rect().contains(cursor.center()) ? cursor.center() : target->rect().center();
    // Sent to the control, so that an edit field shows its own menu and the others pass it on here.
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, pos, target->mapToGlobal(pos), Qt::NoModifier);
    QApplication::sendEvent(target, &menu);
}

void TFrmMain::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TFrmMain::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    event->acceptProposedAction();
    HandleDroppedFiles(paths);
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == sGrid->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        sGridMouseUp(mouse->button(), mouse->position().toPoint());
        return false;
    }
    if (watched == sGrid->viewport() && event->type() == QEvent::ContextMenu) {
        // A right click on a title cell binds its column when the button comes up; a menu opened
        // at the press would take that release away.
        const auto* menu = static_cast<QContextMenuEvent*>(event);
        if (menu->reason() == QContextMenuEvent::Mouse && sGrid->rowAt(menu->pos().y()) == 0)
            return true;
        return false;
    }
    if (watched == edtPath && event->type() == QEvent::ContextMenu) {
        // The path field keeps its own menu (copy, select all), with the window's command added:
        // the focus is here at start and after every run, and from the keyboard the menu keys are
        // the only way to the access check.
        const auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        QMenu* menu = edtPath->createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addSeparator();
        menu->addAction(actAccessCheck);
        menu->popup(menuEvent->globalPos());
        return true;
    }
    if (watched == edtPath && event->type() == QEvent::MouseButtonDblClick) {
        edtPathDblClick();
        return true;
    }
    if (watched == edtCount && event->type() == QEvent::FocusOut) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Leaving the control, not the window losing activation or a menu opening.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            edtCountExit();
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* label = qobject_cast<QLabel*>(watched);
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (label && label->isEnabled() && mouse->button() == Qt::LeftButton
            && label->rect().contains(mouse->position().toPoint())) {
            const QVariant tag = label->property("tag");
            if (tag.isValid())
                lblCellTextClick(tag.toInt());
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ordela
