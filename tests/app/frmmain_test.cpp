// SPDX-License-Identifier: MIT
// The main window driven as the user drives it: modes, settings, list loading, drops and binding.
#include "app/FrmMain.h"
#include "app/GridCellDelegate.h"
#include "app/WidgetDialogs.h"
#include "list/ListPreviewModel.h"
#include "list/ListReader.h"
#include "run/ResultWriter.h"
#include "support/FakeBrowser.h"
#include "support/WindowControls.h"
#include "support/ProcessAndFiles.h"
#include "support/ManualClock.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QFontDatabase>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace ordela;
using ordela::test::ReadFileBytes;
using ordela::test::ui;
using ordela::test::WriteFileBytes;

namespace {

const QString kOpenFailed = QStringLiteral("選択したファイルを開けませんでした。");
const QString kUnusable = QStringLiteral("選択したファイルは企業情報リストファイルとして使用できません。");
const QString kNotText
    = QStringLiteral("\nテキストのファイルではありません。CSV形式で保存したファイルを選択してください。");
const QString kWaiting = QStringLiteral("ページ情報を取得中です。しばらくお待ちください。");
const QString kStoppedBeforeARow
    = QStringLiteral("中止しました。保存した行はありません（検索 0・施設 0・サービス 0・なし 0・対象外 0）");
const QUrl kTopPage(QStringLiteral("https://maps.example.test"));

// Controls whose enabled state the modes switch, in the order of the window layout.
const QStringList kSwitched = {
    QStringLiteral("sGrid"),        QStringLiteral("rdoCell0"),     QStringLiteral("rdoCell1"),
    QStringLiteral("rdoCell2"),     QStringLiteral("rdoCell3"),     QStringLiteral("lblCell1"),
    QStringLiteral("lblCell2"),     QStringLiteral("lblCell3"),     QStringLiteral("lblCellText0"),
    QStringLiteral("lblCellText1"), QStringLiteral("lblCellText2"), QStringLiteral("lblCellText3"),
    QStringLiteral("lblConfCell"),  QStringLiteral("grpCell"),      QStringLiteral("btnAction"),
    QStringLiteral("btnCancel"),    QStringLiteral("btnPath"),      QStringLiteral("chkRowHeader"),
    QStringLiteral("chkCount"),     QStringLiteral("edtCount"),     QStringLiteral("lblCount"),
};
const QStringList kBindingControls = kSwitched.mid(0, 14);

QByteArray utf8Bom(const QByteArray& text)
{
    return QByteArray("\xEF\xBB\xBF") + text;
}

// One character drawn alone in `font`, black on white.
QImage glyphPicture(const QFont& font, const QString& character)
{
    const QFontMetrics metrics(font);
    QImage image(metrics.height() * 2, metrics.height() + 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(2, 2 + metrics.ascent()), character);
    return image;
}

bool uniform(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
        }
    }
    return true;
}

// The characters of `text` that `font` draws as an empty box or not at all. U+0378 is unassigned,
// so no font has it: it is drawn as a missing glyph is, and a character drawn the same way is
// missing from the font and from every fallback. The mnemonic marker is not drawn.
QString boxedCharacters(const QFont& font, const QString& text)
{
    const QImage missing = glyphPicture(font, QStringLiteral("\u0378"));
    QString drawn = text;
    drawn.remove(u'&');
    QString boxed;
    for (const QChar c : std::as_const(drawn)) {
        if (c.isSpace())
            continue;
        const QImage picture = glyphPicture(font, QString(c));
        if (uniform(picture) || picture == missing)
            boxed += c;
    }
    return boxed;
}

// The access check window as the main window sees it: its showings counted, its verdict given.
class FakeAccessCheck final : public AccessCheckWindow
{
public:
    AccessCheckResult ShowModal() override
    {
        ++showings;
        if (whileOpen)
            whileOpen();
        return verdict;
    }

    int showings = 0;
    AccessCheckResult verdict = AccessCheckResult::None;
    std::function<void()> whileOpen;
};

// How the grid paints the cell: the kind the model gives it in the delegate's colours.
GridCellDelegate::CellColors cellColors(const TFrmMain& w, int column, int row)
{
    const QTableView* grid = ui(w).sGrid;
    const auto kind = PreviewCellKind(grid->model()->index(row, column).data(ListPreviewModel::CellKindRole).toInt());
    return GridCellDelegate::Colors(kind, grid->palette());
}

// A captured place page that shows `phone`.
QString placePage(const QString& phone)
{
    return QStringLiteral("\"%3Cbutton%20aria-label=%22%E9%9B%BB%E8%A9%B1%E7%95%AA%E5%8F%B7:%20") + phone
        + QStringLiteral("%20%22%20data-item-id=%22x%22%3E\"");
}

const QByteArray kThreeRows
    = "\xEF\xBB\xBFNo,会社名,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,大阪府大阪市北区梅田2-4-9\r\n"
      "3,森田商店,福岡県福岡市中央区天神1-1-1\r\n";
const QStringList kPhones
    = {QStringLiteral("03-1111-1111"), QStringLiteral("06-2222-2222"), QStringLiteral("092-333-3333")};

} // namespace

class TestFrmMain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void layout_matchesTheWindowDesign();
    void setControlState_data();
    void setControlState();
    void deferredStart_loadsSettingsAndOpensTopPageOnce();
    void loadSettings_data();
    void loadSettings();
    void saveSettings_writesKeysAndKeepsOtherLines();
    void saveSettings_missingFolderWritesNothing();
    void closeRequest_withoutRun_stopsBrowserSavesAndReleases();
    void closeRequest_duringRun_asksFirst();
    void run_throughTheWindow_fromStartToTheCompletionQuestion();
    void run_cancelButton_asksAndEndsTheRunSilently();
    void run_cancelled_toolTipSaysWhatTheLineSays();
    void run_eventsWhileARealMessageBoxIsOpen_waitForTheAnswer();
    void loadByDialog_showsPreview();
    void loadByDialog_cancelChangesNothing();
    void loadShapes_data();
    void loadShapes();
    void loadFailure_data();
    void loadFailure();
    void badInput_data();
    void badInput();
    void drop_data();
    void drop();
    void binding_data();
    void binding();
    void binding_newListKeepsRoleButNoColour();
    void labelClick_selectsRole();
    void drawCell_paintsBindingAndHeaderColours();
    void wideLine_everyColumnShownBoundAndRead();
    void gridLines_dragResizesColumnsAndRows();
    void contextMenu_data();
    void contextMenu();
    void headerOption_oneLineListRule();
    void startRowControls();
    void edtPathDoubleClick_selectsAll();
    void accessCheck_refusedDuringRun();
    void run_holding_showsWhyAndAllowsTheAccessCheck();
    void accessCheck_opensLoginWindow();
    void overwrite_theNameWritten_data();
    void overwrite_theNameWritten();
    void resume_data();
    void resume();
    void openResult_withoutALauncher_offersTheFolder();
    void otherStart_loadsWhenIdleAndRefusesDuringARun();
    void dialogs_rememberTheirFolders();
    void wrongFile_saysWhy_data();
    void wrongFile_saysWhy();
    void fileFilter_data();
    void fileFilter();
    void screenshot();

private:
    void makeWindow();
    QString writeFile(const QString& name, const QByteArray& bytes);
    void loadByDialog(const QString& path);
    QString startRun();
    void answerRows(const QStringList& phones);
    void clickTitle(int column, Qt::MouseButton button = Qt::LeftButton);
    QStringList enabledControls() const;
    QString cell(int row, int column) const;
    bool explicitlyEnabled(const QString& name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeBrowser> m_browser;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    ManualClock m_clock;
    QList<QUrl> m_opened;        // what the window asked the desktop to open
    bool m_launcherFound = true; // the desktop has a program for what is opened
    std::unique_ptr<TFrmMain> m_window;
};

void TestFrmMain::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_browser = std::make_unique<FakeBrowser>();
    m_dialogs = std::make_unique<ScriptedDialogs>();
    makeWindow();
}

void TestFrmMain::cleanup()
{
    m_window.reset();
    m_dialogs.reset();
    m_browser.reset();
    m_dir.reset();
}

void TestFrmMain::makeWindow()
{
    MainWindowSetup setup;
    setup.browser = m_browser.get();
    setup.dialogs = m_dialogs.get();
    setup.settingsFolder = m_dir->path();
    setup.mapTopUrl = kTopPage;
    setup.programFolder = m_dir->path();
    setup.clock = &m_clock;
    setup.now = [this] { return m_clock.now(); };
    setup.openUrl = [this](const QUrl& url) {
        m_opened.append(url);
        return m_launcherFound;
    };
    setup.deploy.mapBaseUrl = kTopPage;
    m_window = std::make_unique<TFrmMain>(setup);
}

QString TestFrmMain::writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the test file");
    return path;
}

void TestFrmMain::loadByDialog(const QString& path)
{
    m_dialogs->openFileNames.enqueue(path);
    m_window->btnPathClick();
}

// Loads the sample list, binds company and address and presses the start button; the result file's path.
QString TestFrmMain::startRun()
{
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    m_window->setBindings(ColumnBindings{-1, 1, 2});
    const QString output = m_dir->filePath(QStringLiteral("result.csv"));
    m_dialogs->saveFileNames.enqueue(output);
    ui(*m_window).btnAction->click();
    return output;
}

// Each query in turn: its page loads, settles, and shows the next phone number; then the pause.
void TestFrmMain::answerRows(const QStringList& phones)
{
    for (const QString& phone : phones) {
        m_browser->completeNavigation();
        m_clock.advance(1000);
        m_browser->finishScript(placePage(phone));
        m_clock.advance(1000);
    }
}

void TestFrmMain::clickTitle(int column, Qt::MouseButton button)
{
    QTableView* grid = ui(*m_window).sGrid;
    grid->scrollTo(grid->model()->index(0, column));
    const QRect rect = grid->visualRect(grid->model()->index(0, column));
    QTest::mouseClick(grid->viewport(), button, {}, rect.center());
}

bool TestFrmMain::explicitlyEnabled(const QString& name) const
{
    // Children of the group box read their own setting, not the group's.
    const auto* widget = m_window->findChild<QWidget*>(name);
    return widget && !widget->testAttribute(Qt::WA_Disabled);
}

QStringList TestFrmMain::enabledControls() const
{
    QStringList enabled;
    for (const QString& name : kSwitched) {
        if (explicitlyEnabled(name))
            enabled.append(name);
    }
    return enabled;
}

QString TestFrmMain::cell(int row, int column) const
{
    return ui(*m_window).sGrid->model()->index(row, column).data().toString();
}

void TestFrmMain::layout_matchesTheWindowDesign()
{
    TFrmMain& w = *m_window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Ordelaソフト"));
    QCOMPARE(w.size(), QSize(508, 392));
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w.acceptDrops());

    const struct
    {
        const char* name;
        QRect geometry;
        QString text;
    } controls[] = {
        {"edtPath", {8, 28, 290, 20}, {}},
        {"btnPath", {300, 27, 28, 22}, QStringLiteral("...")},
        {"chkRowHeader", {365, 30, 134, 17}, QStringLiteral("1行目をヘッダーとする")},
        {"sGrid", {8, 56, 492, 210}, {}},
        {"grpCell", {8, 276, 492, 42}, {}},
        {"rdoCell0", {125, 12, 16, 22}, {}},
        {"rdoCell3", {400, 12, 16, 22}, {}},
        {"lblCell2", {320, 16, 16, 12}, QStringLiteral("\u3000\u3000")},
        {"img01", {90, 15, 17, 17}, {}},
        {"chkCount", {11, 334, 18, 17}, {}},
        {"edtCount", {31, 332, 50, 20}, QStringLiteral("0")},
        {"btnAction", {280, 326, 110, 32}, QStringLiteral("取得開始 (&R)")},
        {"btnCancel", {390, 326, 110, 32}, QStringLiteral("キャンセル (&C)")},
        {"prgBar", {0, 376, 508, 16}, {}},
    };
    for (const auto& control : controls) {
        const auto* widget = w.findChild<QWidget*>(QString::fromLatin1(control.name));
        QVERIFY2(widget, control.name);
        QCOMPARE(widget->geometry(), control.geometry);
        if (!control.text.isNull())
            QCOMPARE(widget->property("text").toString(), control.text);
    }
    const struct
    {
        const char* name;
        QPoint pos;
        QString text;
    } labels[] = {
        {"lblPath", {10, 12}, QStringLiteral("企業情報リストファイル選択")},
        {"lblConfCell", {16, 16}, QStringLiteral("関連付け設定")},
        {"lblCellText0", {147, 16}, QStringLiteral("関連なし")},
        {"lblCellText1", {238, 16}, QStringLiteral(" 企業名")},
        {"lblCellText2", {336, 16}, QStringLiteral(" 住所")},
        {"lblCellText3", {433, 16}, QStringLiteral(" キーNo.")},
        {"lblCount", {88, 336}, QStringLiteral("行目から抽出を行う")},
    };
    for (const auto& label : labels) {
        const auto* widget = w.findChild<QLabel*>(QString::fromLatin1(label.name));
        QVERIFY2(widget, label.name);
        QCOMPARE(widget->pos(), label.pos);
        QCOMPARE(widget->text(), label.text);
    }
    QCOMPARE(ui(w).lblStatus->geometry().right() + 1, 501);
    QCOMPARE(ui(w).lblStatus->y(), 362);
    QVERIFY(ui(w).lblStatus->alignment() & Qt::AlignRight);

    QCOMPARE(ui(w).lblCell1->palette().color(QPalette::Window), QColor(0, 128, 128));
    QCOMPARE(ui(w).lblCell2->palette().color(QPalette::Window), QColor(128, 0, 128));
    QCOMPARE(ui(w).lblCell3->palette().color(QPalette::Window), QColor(128, 128, 0));
    QCOMPARE(ui(w).lblCell1->palette().color(QPalette::WindowText), QColor(Qt::white));

    // Initial state: NoList, except that the group box and its caption start enabled.
    QCOMPARE(enabledControls(),
             (QStringList{QStringLiteral("lblConfCell"), QStringLiteral("grpCell"), QStringLiteral("btnPath"),
                          QStringLiteral("chkRowHeader")}));
    QVERIFY(ui(w).chkRowHeader->isChecked());
    QVERIFY(ui(w).rdoCell0->isChecked());
    QVERIFY(!ui(w).chkCount->isChecked());
    QVERIFY(ui(w).edtPath->isReadOnly());
    QCOMPARE(ui(w).edtCount->maxLength(), 6);
    QCOMPARE(ui(w).edtCount->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    QCOMPARE(ui(w).sGrid->model()->columnCount(), 8);
    QCOMPARE(ui(w).sGrid->model()->rowCount(), 2);
    QCOMPARE(ui(w).sGrid->columnWidth(0), 60);
    QCOMPARE(ui(w).sGrid->rowHeight(0), 20);
    QCOMPARE(ui(w).img01->toolTip(), TFrmMain::img01Hint());
    QVERIFY(ui(w).sGrid->font().families().contains(QStringLiteral("ＭＳ Ｐゴシック")));
    QCOMPARE(ui(w).sGrid->font().pixelSize(), 13);
    QVERIFY(ui(w).edtPath->font().families().contains(QStringLiteral("ＭＳ ゴシック")));

    QCOMPARE(w.bindings().companyColumn, -1);
    QCOMPARE(w.bindings().addressColumn, -1);
    QCOMPARE(w.bindings().keyColumn, -1);
    QCOMPARE(w.run()->RunStatus(), RunState::Idle);
    QCOMPARE(w.run()->PlainServiceUrl(), 0);
    QVERIFY(!w.dropInProgress());
    QCOMPARE(w.debugMode(), 0);

    // Tab order: path, its button, the header option, the first role, the start row, the buttons.
    const QList<QWidget*> order = {ui(w).edtPath,  ui(w).btnPath,  ui(w).chkRowHeader, ui(w).rdoCell0,
                                   ui(w).chkCount, ui(w).edtCount, ui(w).btnAction,    ui(w).btnCancel};
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        QCOMPARE(order[i]->nextInFocusChain(), order[i + 1]);
    QCOMPARE(ui(w).sGrid->focusPolicy() & Qt::TabFocus, 0);
}

void TestFrmMain::setControlState_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("unchanged");
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("hint");

    const QStringList binding = kBindingControls + QStringList{QStringLiteral("btnAction")};
    const QStringList startRow = {QStringLiteral("chkCount"), QStringLiteral("edtCount"), QStringLiteral("lblCount")};
    const QStringList pathAndHeader = {QStringLiteral("btnPath"), QStringLiteral("chkRowHeader")};
    auto inOrder = [](const QStringList& names) {
        QStringList ordered;
        for (const QString& name : kSwitched) {
            if (names.contains(name))
                ordered.append(name);
        }
        return ordered;
    };

    QTest::newRow("Ready from the start")
        << "initial" << 1 << false << inOrder(binding + pathAndHeader) << QString() << true;
    // The start-row controls were enabled by hand: Ready leaves them, Running disables them.
    QTest::newRow("Ready keeps start row")
        << "ready+startrow" << 1 << false << inOrder(binding + pathAndHeader + startRow) << QString() << true;
    QTest::newRow("Running") << "ready+startrow" << 2 << false << QStringList{QStringLiteral("btnCancel")} << kWaiting
                             << false;
    QTest::newRow("Ready after Running") << "running" << 1 << false << inOrder(binding + pathAndHeader) << QString()
                                         << true;
    // NoList leaves the path button, the header option, Cancel, the start row and the hint alone.
    QTest::newRow("NoList after Running")
        << "running" << 0 << false << QStringList{QStringLiteral("btnCancel")} << QString() << false;
    QTest::newRow("NoList after Ready") << "ready+startrow" << 0 << false << inOrder(pathAndHeader + startRow)
                                        << QString() << true;
    QTest::newRow("3 changes nothing") << "running" << 3 << true << QStringList() << kWaiting << false;
    QTest::newRow("-1 changes nothing") << "ready+startrow" << -1 << true << QStringList() << QString() << true;
}

void TestFrmMain::setControlState()
{
    QFETCH(QString, start);
    QFETCH(int, mode);
    QFETCH(bool, unchanged);
    QFETCH(QStringList, enabled);
    QFETCH(QString, status);
    QFETCH(bool, hint);

    TFrmMain& w = *m_window;
    if (start != u"initial") {
        loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
        QCOMPARE(ui(w).sGrid->model()->rowCount(), 9);
        ui(w).rdoCell2->setChecked(true);
    }
    if (start == u"ready+startrow") {
        for (QWidget* control : std::initializer_list<QWidget*>{ui(w).chkCount, ui(w).edtCount, ui(w).lblCount})
            control->setEnabled(true);
    }
    if (start == u"running")
        w.SetControlState(ControlMode::Running);
    ui(w).prgBar->setValue(40);
    const QStringList before = enabledControls();
    const int rowsBefore = ui(w).sGrid->model()->rowCount();

    w.SetControlState(mode);

    QCOMPARE(enabledControls(), unchanged ? before : enabled);
    QCOMPARE(ui(w).lblStatus->text(), status);
    QCOMPARE(ui(w).img01->toolTip().isEmpty(), !hint);
    QCOMPARE(ui(w).prgBar->value(), unchanged ? 40 : 0);
    if (mode == int(ControlMode::NoList)) {
        QCOMPARE(ui(w).sGrid->model()->rowCount(), 2);
        QCOMPARE(ui(w).sGrid->model()->columnCount(), 8);
        QCOMPARE(ui(w).sGrid->columnWidth(3), 60);
        QCOMPARE(cell(0, 0), QString());
        QCOMPARE(cell(1, 1), QString());
        QVERIFY(ui(w).rdoCell0->isChecked());
    } else {
        QCOMPARE(ui(w).sGrid->model()->rowCount(), rowsBefore);
    }
}

void TestFrmMain::deferredStart_loadsSettingsAndOpensTopPageOnce()
{
    writeFile(QStringLiteral("vesk.ini"), "[Config]\r\nSetHeader=0\r\n");
    QSignalSpy done(m_window.get(), &TFrmMain::deferredStartDone);
    m_window->show();
    // Queued: nothing has happened yet when show() returns.
    QVERIFY(m_browser->navigations.isEmpty());
    QVERIFY(ui(*m_window).chkRowHeader->isChecked());
    QVERIFY(done.wait(5000));
    QCOMPARE(m_browser->navigations, QList<QUrl>{kTopPage});
    QVERIFY(!ui(*m_window).chkRowHeader->isChecked());
    QVERIFY(!m_window->run()->isActive()); // the start-up page starts no capture
    QVERIFY(m_browser->scripts.isEmpty());

    m_window->hide();
    m_window->show();
    QTest::qWait(50);
    QCOMPARE(done.size(), 1);
    QCOMPARE(m_browser->navigations.size(), 1);
}

void TestFrmMain::loadSettings_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("header");
    QTest::addColumn<int>("debug");

    QTest::newRow("no file keeps the layout") << QByteArray() << true << 0;
    QTest::newRow("SetHeader 0") << QByteArray("[Config]\nSetHeader=0\n") << false << 0;
    QTest::newRow("SetHeader 7 is on") << QByteArray("[Config]\nSetHeader=7\n") << true << 0;
    QTest::newRow("SetHeader letters is the default") << QByteArray("[Config]\nSetHeader=yes\n") << true << 0;
    QTest::newRow("dbg hexadecimal") << QByteArray("[config]\nSETHEADER=0\ndbg=0x1\n") << false << 1;
    QTest::newRow("dbg 2") << QByteArray("[Config]\ndbg=2\n") << true << 2;
    QTest::newRow("dbg in another section") << QByteArray("[Other]\ndbg=1\n[Config]\n") << true << 0;
}

void TestFrmMain::loadSettings()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, header);
    QFETCH(int, debug);
    if (!file.isNull())
        writeFile(QStringLiteral("vesk.ini"), file);
    m_window->LoadSettings();
    QCOMPARE(ui(*m_window).chkRowHeader->isChecked(), header);
    QCOMPARE(m_window->debugMode(), debug);
}

void TestFrmMain::saveSettings_writesKeysAndKeepsOtherLines()
{
    const QString path = writeFile(QStringLiteral("vesk.ini"),
                                   "; written by hand\r\n[Config]\r\ndbg=1\r\nSetHeader=1\r\n\r\n[Other]\r\nx=y\r\n");
    ui(*m_window).chkRowHeader->setChecked(false);
    ui(*m_window).chkCount->setChecked(true);
    ui(*m_window).edtCount->setText(QStringLiteral("12"));
    QVERIFY(m_window->SaveSettings());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             QByteArray("; written by hand\r\n[Config]\r\ndbg=1\r\nSetHeader=0\r\nChkCount=1\r\nCount=12\r\n"
                        "\r\n[Other]\r\nx=y\r\n"));

    // Written but never read back: the start row starts from the layout every time.
    makeWindow();
    m_window->LoadSettings();
    QVERIFY(!ui(*m_window).chkRowHeader->isChecked());
    QVERIFY(!ui(*m_window).chkCount->isChecked());
    QCOMPARE(ui(*m_window).edtCount->text(), QStringLiteral("0"));
    QCOMPARE(m_window->debugMode(), 1);
}

void TestFrmMain::saveSettings_missingFolderWritesNothing()
{
    MainWindowSetup setup;
    setup.browser = m_browser.get();
    setup.dialogs = m_dialogs.get();
    setup.settingsFolder = m_dir->filePath(QStringLiteral("gone"));
    TFrmMain window(setup);
    QVERIFY(window.SaveSettings());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("gone"))));
}

void TestFrmMain::closeRequest_withoutRun_stopsBrowserSavesAndReleases()
{
    m_window->show();
    QVERIFY(m_window->close());
    QCOMPARE(m_browser->stopCount, 1);
    QVERIFY(m_dialogs->messages.isEmpty());
    QFile file(m_dir->filePath(QStringLiteral("vesk.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("[Config]\r\nSetHeader=1\r\nChkCount=0\r\nCount=0\r\n"));
}

void TestFrmMain::closeRequest_duringRun_asksFirst()
{
    const QString output = startRun();
    QVERIFY(m_window->run()->isActive());
    QVERIFY(ui(*m_window).btnCancel->isEnabled());

    m_dialogs->answers.enqueue(MessageAnswer::No);
    QVERIFY(!m_window->close());
    QCOMPARE(m_browser->stopCount, 0);
    QVERIFY(m_window->run()->isActive());
    QCOMPARE(m_window->run()->RunStatus(), RunState::Running);
    QVERIFY(ui(*m_window).btnCancel->isEnabled());

    m_dialogs->answers.enqueue(MessageAnswer::Yes);
    QVERIFY(m_window->close());
    QCOMPARE(m_window->run()->RunStatus(), RunState::Closing);
    QVERIFY(!m_window->run()->isActive());
    QCOMPARE(m_browser->stopCount, 1);
    QVERIFY(!ui(*m_window).btnCancel->isEnabled());
    QCOMPARE(m_dialogs->messages.size(), 2);
    QCOMPARE(m_dialogs->messages[0].text, QStringLiteral("取得処理の実行中ですが終了しますか？"));
    QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("終了確認"));
    QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Question);
    QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::YesNo);
    // The file is closed with what was written: the header, no row was done yet.
    QFile result(output);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), FormatResultLine(ResultHeaderFields(false)));
    QVERIFY(QFileInfo::exists(m_dir->filePath(QStringLiteral("vesk.ini"))));
}

// A whole run as the window shows it: controls, progress bar and text while it runs, the completion
// question over the full progress, and the idle window after it.
void TestFrmMain::run_throughTheWindow_fromStartToTheCompletionQuestion()
{
    TFrmMain& w = *m_window;
    w.show();
    loadByDialog(writeFile(
        QStringLiteral("two.csv"),
        utf8Bom("No,会社名,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n2,川田商店,大阪府大阪市北区梅田2-4-9\r\n")));
    w.setBindings(ColumnBindings{-1, 1, 2});
    const QString output = m_dir->filePath(QStringLiteral("out.csv"));
    m_dialogs->saveFileNames.enqueue(output);
    QTest::mouseClick(ui(w).btnAction, Qt::LeftButton);

    QVERIFY(ui(w).btnCancel->isEnabled());
    QVERIFY(!ui(w).btnAction->isEnabled());
    QVERIFY(!ui(w).btnPath->isEnabled());
    QVERIFY(!w.acceptDrops());
    QCOMPARE(ui(w).lblStatus->text(), kWaiting);
    QCOMPARE(ui(w).prgBar->maximum(), 2);
    QCOMPARE(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
             Qt::BusyCursor);

    m_browser->completeNavigation();
    m_clock.advance(1000);
    m_browser->finishScript(placePage(QStringLiteral("03-1111-1111")));
    QCOMPARE(ui(w).prgBar->value(), 1);
    // One row in 1 s (the settle wait): one more to go, 1 s left.
    QCOMPARE(ui(w).lblStatus->text(),
             QStringLiteral("電話番号リストより 1件/2件 処理中...\u3000経過 00:00:01 残り 00:00:01"));
    // ORDELA_RUN_SCREENSHOT names a file for a picture of the window in the middle of the run. The
    // path field shows a user's folder there, not this machine's temporary one.
    if (const QString target = qEnvironmentVariable("ORDELA_RUN_SCREENSHOT"); !target.isEmpty()) {
        const QString listPath = ui(w).edtPath->text();
        ui(w).edtPath->setText(QStringLiteral("/home/user/企業リスト.csv"));
        QVERIFY(w.grab().save(target));
        ui(w).edtPath->setText(listPath);
    }
    m_clock.advance(1000);

    bool checked = false;
    m_dialogs->onMessage = [&](const ScriptedDialogs::Message& message) {
        if (message.buttons == MessageButtons::Ok)
            return;
        checked = true;
        QCOMPARE(ui(w).lblStatus->text(),
                 QStringLiteral("電話番号リストより 2件/2件 処理中...\u3000経過 00:00:03 残り 00:00:00"));
        QCOMPARE(ui(w).prgBar->value(), ui(w).prgBar->maximum());
        QVERIFY(ui(w).btnCancel->isEnabled()); // still in the running state while the question is open
        QVERIFY(!QApplication::overrideCursor());
        m_clock.advance(20000); // the question stays open a while: not the run's time
    };
    m_dialogs->answers.enqueue(MessageAnswer::No);
    m_browser->completeNavigation();
    m_clock.advance(1000);
    m_browser->finishScript(placePage(QStringLiteral("06-2222-2222")));
    QVERIFY(!checked);
    m_clock.advance(1000); // the pause after the last capture, then the rows are used up
    QVERIFY(checked);
    QCOMPARE(m_dialogs->messages.last().text,
             QStringLiteral("データの抽出処理が完了しました。\n保存した一覧のファイルを開きますか？"));

    QVERIFY(!w.run()->isActive());
    QVERIFY(ui(w).btnAction->isEnabled());
    QVERIFY(!ui(w).btnCancel->isEnabled());
    QVERIFY(w.acceptDrops());
    // What the run did, once the question is answered, up to its last line; the longer account in
    // the tool tip.
    QCOMPARE(ui(w).lblStatus->text(),
             QStringLiteral("完了（検索 0・施設 2・サービス 0・なし 0・対象外 0）所要 00:00:03"));
    QVERIFY(ui(w).lblStatus->toolTip().contains(QStringLiteral("所要時間: 00:00:03")));
    QVERIFY(ui(w).lblStatus->toolTip().contains(QStringLiteral("施設のページで見つかった件数: 2件")));
    QCOMPARE(ui(w).prgBar->value(), 0);
    QFile result(output);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll().count("\r\n"), 3);
}

void TestFrmMain::run_cancelButton_asksAndEndsTheRunSilently()
{
    TFrmMain& w = *m_window;
    startRun();
    m_dialogs->answers << MessageAnswer::Yes << MessageAnswer::Yes;
    QTest::mouseClick(ui(w).btnCancel, Qt::LeftButton);
    QVERIFY(w.run()->isActive());
    QCOMPARE(w.run()->RunStatus(), RunState::CancelRequested);
    QCOMPARE(m_browser->stopCount, 1);                  // the load under way is stopped
    QTest::mouseClick(ui(w).btnCancel, Qt::LeftButton); // a second confirmed cancel ends it at once
    QVERIFY(!w.run()->isActive());
    QCOMPARE(m_browser->stopCount, 2);
    QCOMPARE(m_dialogs->messages.size(), 2);
    QVERIFY(ui(w).btnAction->isEnabled());
    QCOMPARE(ui(w).lblStatus->text(), kStoppedBeforeARow);
}

// After キャンセル the line and its tool tip both say how many lines were kept and that the run can be
// continued; the time taken ends at the last line, not after the question.
void TestFrmMain::run_cancelled_toolTipSaysWhatTheLineSays()
{
    TFrmMain& w = *m_window;
    startRun();
    answerRows({QStringLiteral("03-1111-1111")});
    m_dialogs->onMessage = [&](const ScriptedDialogs::Message&) { m_clock.advance(30000); };
    m_dialogs->answers << MessageAnswer::Yes << MessageAnswer::Yes;
    QTest::mouseClick(ui(w).btnCancel, Qt::LeftButton);
    if (w.run()->isActive())
        QTest::mouseClick(ui(w).btnCancel, Qt::LeftButton);
    QVERIFY(!w.run()->isActive());
    const QString kept = QStringLiteral("1件を保存、続きから取得できます");
    QVERIFY2(ui(w).lblStatus->text().startsWith(kept), qPrintable(ui(w).lblStatus->text()));
    const QString tip = ui(w).lblStatus->toolTip();
    QVERIFY2(tip.startsWith(kept + u'\n'), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("施設のページで見つかった件数: 1件")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("所要時間: 00:00:01")), qPrintable(tip));
}

// The real message box runs its own event loop: a wait that ends and a page that loads while it is
// open must not move the run on before the user has answered.
void TestFrmMain::run_eventsWhileARealMessageBoxIsOpen_waitForTheAnswer()
{
    // Real message boxes; the save dialog answered from the script.
    class Dialogs final : public UserDialogs
    {
    public:
        MessageAnswer showMessage(const QString& text, const QString& caption, MessageIcon icon,
                                  MessageButtons buttons) override
        {
            return real.showMessage(text, caption, icon, buttons);
        }
        std::optional<QString> getOpenFileName(const FileDialogRequest&) override { return std::nullopt; }
        std::optional<QString> getSaveFileName(const FileDialogRequest&) override { return output; }
        WidgetDialogs real;
        QString output;
    } dialogs;
    dialogs.output = m_dir->filePath(QStringLiteral("boxed.csv"));
    RunSetup setup;
    setup.browser = m_browser.get();
    setup.dialogs = &dialogs;
    setup.clock = &m_clock;
    setup.programFolder = m_dir->path();
    ExtractionRun run(setup);
    RunRequest request;
    request.listPath
        = writeFile(QStringLiteral("one.csv"), utf8Bom("No,会社名,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n"));
    request.columns = ColumnBindings{-1, 1, 2};
    run.Start(request);
    QVERIFY(run.isActive());
    m_browser->completeNavigation(); // the settle wait starts

    int scriptsWhileOpen = -1;
    bool answered = false;
    QTimer::singleShot(50, this, [&] {
        QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("取得処理を終了します。\nよろしいですか？"));
        m_clock.advance(1000);           // the settle wait ends...
        m_browser->completeNavigation(); // ...and the page loads again, inside the box's event loop
        QCoreApplication::processEvents();
        scriptsWhileOpen = int(m_browser->scripts.size());
        answered = true;
        box->button(QMessageBox::Yes)->click();
    });
    run.RequestCancel();
    QVERIFY(answered);
    QCOMPARE(scriptsWhileOpen, 0);
    // The answer is in before the held-back events are seen: a cancel during the settle wait ends
    // the run at once, and the held-back settle starts no capture.
    QVERIFY(!run.isActive());
    QCoreApplication::processEvents();
    QCOMPARE(m_browser->scripts.size(), 0);
}

void TestFrmMain::loadByDialog_showsPreview()
{
    TFrmMain& w = *m_window;
    w.setBindings(ColumnBindings{-1, 1, -1});
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));

    QCOMPARE(m_dialogs->openRequests.size(), 1);
    QCOMPARE(m_dialogs->openRequests[0].title, QStringLiteral("電話番号記載のリストファイルを選択してください"));
    QCOMPARE(m_dialogs->openRequests[0].filterDescription, QStringLiteral("CSVファイル(*.csv;)"));
    QCOMPARE(m_dialogs->openRequests[0].filterPattern, QStringLiteral("*.csv;"));
    QVERIFY(m_dialogs->openRequests[0].fileName.isEmpty());
    QVERIFY(m_dialogs->messages.isEmpty());

    QCOMPARE(ui(w).edtPath->text(), QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    QCOMPARE(w.bindings().companyColumn, -1);
    QCOMPARE(ui(w).sGrid->model()->columnCount(), 4);
    QCOMPARE(ui(w).sGrid->model()->rowCount(), 9); // ten lines: the title row and eight of them
    QCOMPARE(ui(w).sGrid->columnWidth(0), 121);
    QCOMPARE(cell(0, 0), QStringLiteral("【000】"));
    QCOMPARE(cell(0, 3), QStringLiteral("【003】"));
    QCOMPARE(cell(1, 1), QStringLiteral("企業名")); // the byte-order mark is not part of the text
    QCOMPARE(cell(1, 0), QStringLiteral("No"));
    QCOMPARE(cell(6, 1), QStringLiteral("はるか商事株式会社, 本店"));
    QCOMPARE(cell(6, 2), QStringLiteral("福岡県福岡市博多区博多駅前1-9-2"));
    QCOMPARE(cell(8, 1), QStringLiteral("有限会社やまびこ印刷"));
    QVERIFY(ui(w).sGrid->isEnabled());
    QVERIFY(ui(w).btnAction->isEnabled());
}

void TestFrmMain::loadByDialog_cancelChangesNothing()
{
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.setBindings(ColumnBindings{-1, -1, 2});
    m_window->btnPathClick(); // no answer queued: the dialog is cancelled
    QCOMPARE(m_dialogs->openRequests.size(), 2);
    QCOMPARE(ui(w).edtPath->text(), QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    QCOMPARE(w.bindings().addressColumn, 2);
    QCOMPARE(ui(w).sGrid->model()->rowCount(), 9);
    QVERIFY(ui(w).btnAction->isEnabled());
}

void TestFrmMain::loadShapes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("header");
    QTest::addColumn<int>("rows"); // 0: unusable
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("action");

    QTest::newRow("empty file") << QByteArray() << true << 0 << 8 << 60 << false;
    QTest::newRow("ten empty lines, data later")
        << QByteArray("\r\n\r\n\n\r\r\n\n\n\n\r\n\na,b\r\n") << true << 0 << 8 << 60 << false;
    QTest::newRow("one line with header") << QByteArray("a,b,c") << true << 2 << 3 << 162 << false;
    QTest::newRow("one line without header") << QByteArray("a,b,c\r\n") << false << 2 << 3 << 162 << true;
    QTest::newRow("two lines with header") << QByteArray("a,b\nc,d\n") << true << 3 << 2 << 243 << true;
    QTest::newRow("nine fields") << QByteArray("1,2,3,4,5,6,7,8,9\n") << false << 2 << 9 << 60 << true;
    QTest::newRow("seven fields") << QByteArray("1,2,3,4,5,6,7\n") << false << 2 << 7 << 69 << true;
    QTest::newRow("quoted comma") << QByteArray("\"x,y\",z\n") << false << 2 << 2 << 243 << true;
    QTest::newRow("lone comma") << QByteArray(",\n") << false << 2 << 2 << 243 << true;
    QByteArray twelve;
    for (int i = 1; i <= 12; ++i)
        twelve += i == 10 ? QByteArray("a,b,c,d,e\r\n") : QByteArray("a\r\n");
    QTest::newRow("twelve lines, tenth widest") << twelve << true << 9 << 5 << 97 << true;
    QByteArray eleventhWidest;
    for (int i = 1; i <= 11; ++i)
        eleventhWidest += i == 11 ? QByteArray("a,b,c,d,e\n") : QByteArray("a\n");
    QTest::newRow("eleventh line not counted") << eleventhWidest << true << 9 << 1 << 486 << true;
    QTest::newRow("seven lines") << QByteArray("a\nb\nc\nd\ne\nf\ng\n") << true << 8 << 1 << 486 << true;
}

void TestFrmMain::loadShapes()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, header);
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, width);
    QFETCH(bool, action);

    TFrmMain& w = *m_window;
    // An earlier list and binding, which any read must forget.
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.setBindings(ColumnBindings{0, -1, -1});
    ui(w).chkRowHeader->setChecked(header);

    loadByDialog(writeFile(QStringLiteral("list.csv"), content));

    QCOMPARE(w.bindings().keyColumn, -1);
    QCOMPARE(ui(w).sGrid->model()->columnCount(), columns);
    QCOMPARE(ui(w).sGrid->columnWidth(0), width);
    QCOMPARE(ui(w).btnAction->isEnabled(), action);
    if (rows == 0) {
        QCOMPARE(m_dialogs->messages.size(), 1);
        // The message's first line as it has always been; the second says why (wrongFile_saysWhy).
        QCOMPARE(m_dialogs->messages[0].text.section(u'\n', 0, 0), kUnusable);
        QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("Error"));
        QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Information);
        QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::Ok);
        QCOMPARE(ui(w).sGrid->model()->rowCount(), 2);
        QVERIFY(!ui(w).sGrid->isEnabled());
        QCOMPARE(cell(0, 0), QString());
        return;
    }
    QVERIFY(m_dialogs->messages.isEmpty());
    QCOMPARE(ui(w).sGrid->model()->rowCount(), rows);
    QVERIFY(ui(w).sGrid->isEnabled());
    for (int c = 0; c < columns; ++c)
        QCOMPARE(cell(0, c), QStringLiteral("【%1】").arg(c, 3, 10, QChar(u'0')));
    // Nothing of the earlier, wider list is left behind.
    QCOMPARE(cell(1, columns), QString());
}

void TestFrmMain::loadFailure_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("missing file") << QStringLiteral("missing.csv");
    QTest::newRow("a folder") << QStringLiteral("folder.csv");
    QTest::newRow("an overlong line") << QStringLiteral("overlong.csv");
}

void TestFrmMain::loadFailure()
{
    QFETCH(QString, target);
    TFrmMain& w = *m_window;
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder.csv")));
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.setBindings(ColumnBindings{-1, 1, -1});
    const QStringList before = enabledControls();

    // A line longer than the reader keeps would lose the fields behind its cut.
    writeFile(QStringLiteral("overlong.csv"),
              "No,会社,住所\r\n1," + QByteArray(kMaxListLineLength, 'x') + ",東京都港区\r\n");
    const QString path = m_dir->filePath(target);
    loadByDialog(path);

    QCOMPARE(m_dialogs->messages.size(), 1);
    QCOMPARE(m_dialogs->messages[0].text, target == u"overlong.csv" ? OverlongListLineText(2) : kOpenFailed);
    QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("Error"));
    QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Information);
    QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::Ok);
    // Everything as before, except the path box.
    QCOMPARE(ui(w).edtPath->text(), path);
    QCOMPARE(w.bindings().companyColumn, 1);
    QCOMPARE(enabledControls(), before);
    QCOMPARE(ui(w).sGrid->model()->rowCount(), 9);
    QCOMPARE(cell(1, 1), QStringLiteral("企業名"));
}

void TestFrmMain::badInput_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("rows"); // 0: refused with the message
    QTest::addColumn<QString>("message");

    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary.append(char((i * 131 + 7) & 0xFF));
    // Zero bytes: not text, whatever fields it would split into.
    QTest::newRow("binary") << QStringLiteral("binary.csv") << binary << 0 << kUnusable + kNotText;
    QTest::newRow("UTF-8 mark, broken sequences")
        << QStringLiteral("broken.csv") << utf8Bom("\xE4\xBC,\xFF\xFE\n\xC3") << 3 << QString();
    QTest::newRow("UTF-16 odd byte") << QStringLiteral("odd.csv")
                                     << QByteArray("\xFF\xFE"
                                                   "a\0,\0b\0\n",
                                                   9)
                                     << 2 << QString();
    // Refused with its line number: the fields behind the reader's cut would be lost.
    QTest::newRow("one line of 100 MB") << QStringLiteral("long.csv")
                                        << QByteArray("x,y,") + QByteArray(100 * 1024 * 1024, 'a') << 0
                                        << OverlongListLineText(1);
    QTest::newRow("name outside cp932") << QStringLiteral("리스트😀.csv") << QByteArray("a,b\n") << 2 << QString();
}

void TestFrmMain::badInput()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, rows);
    QFETCH(QString, message);
    loadByDialog(writeFile(name, content));
    if (rows == 0) {
        QCOMPARE(m_dialogs->messages.size(), 1);
        QCOMPARE(m_dialogs->messages[0].text, message);
        m_dialogs->messages.clear();
    } else {
        QVERIFY(m_dialogs->messages.isEmpty());
        QCOMPARE(ui(*m_window).sGrid->model()->rowCount(), rows);
        QVERIFY(ui(*m_window).sGrid->isEnabled());
    }
    // Still usable: the next list loads.
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    QCOMPARE(cell(1, 1), QStringLiteral("企業名"));
}

void TestFrmMain::drop_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("path"); // what the path box holds afterwards
    QTest::addColumn<int>("rows");

    QTest::newRow("capital extension") << QStringList{QStringLiteral("LIST.CSV")} << QStringLiteral("LIST.CSV") << 3;
    QTest::newRow("text file") << QStringList{QStringLiteral("notes.txt")} << QString() << 9;
    QTest::newRow("three files, first loads")
        << QStringList{QStringLiteral("first.csv"), QStringLiteral("second.csv"), QStringLiteral("third.csv")}
        << QStringLiteral("first.csv") << 3;
    QTest::newRow("csv not first") << QStringList{QStringLiteral("notes.txt"), QStringLiteral("second.csv")}
                                   << QString() << 9;
}

void TestFrmMain::drop()
{
    QFETCH(QStringList, files);
    QFETCH(QString, path);
    QFETCH(int, rows);
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    QList<QUrl> urls;
    for (const QString& file : files)
        urls.append(QUrl::fromLocalFile(writeFile(file, "a,b\nc,d\n")));

    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(200, 150), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(QPointF(200, 150), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &dropped);

    QCOMPARE(ui(w).edtPath->text(), path.isEmpty() ? QString() : m_dir->filePath(path));
    QCOMPARE(ui(w).sGrid->model()->rowCount(), rows);
    QCOMPARE(m_dialogs->openRequests.size(), 1); // only the first load asked; drops never do
    QVERIFY(!w.dropInProgress());
    QVERIFY(m_dialogs->messages.isEmpty());
}

void TestFrmMain::binding_data()
{
    // Clicks as "role:column[:right]"; the bindings afterwards as company, address, key.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("address takes the company's column")
        << QStringList{QStringLiteral("1:2"), QStringLiteral("2:2")} << QList<int>{-1, 2, -1};
    QTest::newRow("company moves") << QStringList{QStringLiteral("1:1"), QStringLiteral("1:3")}
                                   << QList<int>{3, -1, -1};
    QTest::newRow("none on an unbound column")
        << QStringList{QStringLiteral("1:1"), QStringLiteral("0:2")} << QList<int>{1, -1, -1};
    QTest::newRow("none on a bound column")
        << QStringList{QStringLiteral("1:1"), QStringLiteral("2:2"), QStringLiteral("3:3"), QStringLiteral("0:2")}
        << QList<int>{1, -1, 3};
    QTest::newRow("right button binds") << QStringList{QStringLiteral("3:0:right")} << QList<int>{-1, -1, 0};
    QTest::newRow("middle button binds") << QStringList{QStringLiteral("2:1:middle")} << QList<int>{-1, 1, -1};
    QTest::newRow("key takes the address's column")
        << QStringList{QStringLiteral("1:0"), QStringLiteral("2:1"), QStringLiteral("3:1")} << QList<int>{0, -1, 1};
}

void TestFrmMain::binding()
{
    QFETCH(QStringList, clicks);
    QFETCH(QList<int>, expected);
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QRadioButton* const roles[] = {ui(w).rdoCell0, ui(w).rdoCell1, ui(w).rdoCell2, ui(w).rdoCell3};
    for (const QString& click : clicks) {
        const QStringList parts = click.split(u':');
        roles[parts[0].toInt()]->click();
        const Qt::MouseButton button = parts.size() < 3 ? Qt::LeftButton
            : parts[2] == u"right"                      ? Qt::RightButton
                                                        : Qt::MiddleButton;
        clickTitle(parts[1].toInt(), button);
    }
    QCOMPARE((QList<int>{w.bindings().companyColumn, w.bindings().addressColumn, w.bindings().keyColumn}), expected);

    // Clicks on a data row change nothing.
    ui(w).rdoCell1->click();
    const QRect dataCell = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(3, 3));
    QTest::mouseClick(ui(w).sGrid->viewport(), Qt::LeftButton, {}, dataCell.center());
    QCOMPARE((QList<int>{w.bindings().companyColumn, w.bindings().addressColumn, w.bindings().keyColumn}), expected);
}

void TestFrmMain::binding_newListKeepsRoleButNoColour()
{
    TFrmMain& w = *m_window;
    ui(w).chkRowHeader->setChecked(false);
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    ui(w).rdoCell2->click();
    clickTitle(2);
    QCOMPARE(w.bindings().addressColumn, 2);
    QCOMPARE(cellColors(w, 2, 3).fill, clPurple);

    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    QVERIFY(ui(w).rdoCell2->isChecked());
    QCOMPARE(w.bindings().addressColumn, -1);
    for (int c = 0; c < ui(w).sGrid->model()->columnCount(); ++c)
        QCOMPARE(cellColors(w, c, 3).fill, ui(w).sGrid->palette().color(QPalette::Active, QPalette::Base));
}

void TestFrmMain::labelClick_selectsRole()
{
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const struct
    {
        QLabel* label;
        QRadioButton* radio;
    } cases[] = {{ui(w).lblCell3, ui(w).rdoCell3},
                 {ui(w).lblCellText1, ui(w).rdoCell1},
                 {ui(w).lblCell2, ui(w).rdoCell2},
                 {ui(w).lblCellText0, ui(w).rdoCell0},
                 {ui(w).lblCellText3, ui(w).rdoCell3}};
    for (const auto& c : cases) {
        QTest::mouseClick(c.label, Qt::LeftButton, {}, c.label->rect().center());
        QVERIFY2(c.radio->isChecked(), qPrintable(c.label->objectName()));
    }
    // Disabled in NoList: a click does nothing.
    w.SetControlState(ControlMode::NoList);
    QTest::mouseClick(ui(w).lblCellText2, Qt::LeftButton, {}, ui(w).lblCellText2->rect().center());
    QVERIFY(ui(w).rdoCell0->isChecked());
}

void TestFrmMain::drawCell_paintsBindingAndHeaderColours()
{
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    ui(w).rdoCell1->click();
    clickTitle(1);
    ui(w).rdoCell3->click();
    clickTitle(0);

    const QPalette palette = ui(w).sGrid->palette();
    // The colour at a cell's left edge, inside the cell but clear of its text.
    auto pixel = [&](int row, int column) {
        const QImage image = ui(w).sGrid->viewport()->grab().toImage();
        const QRect rect = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(row, column));
        return image.pixel(rect.left() + 1, rect.bottom() - 1);
    };
    QTRY_COMPARE(pixel(3, 1), clTeal.rgb());
    QCOMPARE(pixel(3, 0), clOlive.rgb());
    QCOMPARE(pixel(3, 2), palette.color(QPalette::Active, QPalette::Base).rgb());
    QCOMPARE(pixel(0, 1), palette.color(QPalette::Active, QPalette::Button).rgb());
    QCOMPARE(pixel(1, 1), palette.color(QPalette::Active, QPalette::Midlight).rgb()); // header row, even when bound
    QCOMPARE(cellColors(w, 1, 3).text, QColor(Qt::white));
    QCOMPARE(cellColors(w, 2, 3).text, palette.color(QPalette::Active, QPalette::Text));

    // Selection and focus do not change colours.
    ui(w).sGrid->setCurrentIndex(ui(w).sGrid->model()->index(3, 1));
    ui(w).sGrid->selectAll();
    QTRY_COMPARE(pixel(3, 1), clTeal.rgb());

    ui(w).chkRowHeader->click();
    QTRY_COMPARE(pixel(1, 1), clTeal.rgb());
    QCOMPARE(pixel(1, 0), clOlive.rgb());
}

void TestFrmMain::wideLine_everyColumnShownBoundAndRead()
{
    // One line of a million commas with a company name in front and an address after the
    // thousandth comma: every column is there, titled, reachable and bindable, and the start
    // button finds the address where the grid shows it.
    constexpr int kCommas = 1'000'000;
    constexpr int kAddressColumn = 1001;
    const QByteArray address = QByteArrayLiteral("東京都千代田区丸の内1-1-1");
    const QByteArray line = QByteArrayLiteral("株式会社ワイド") + QByteArray(kAddressColumn, ',') + address
        + QByteArray(kCommas - kAddressColumn, ',') + "\r\n";
    TFrmMain& w = *m_window;
    ui(w).chkRowHeader->setChecked(false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    loadByDialog(writeFile(QStringLiteral("wide.csv"), utf8Bom(line)));

    QVERIFY(m_dialogs->messages.isEmpty());
    QCOMPARE(ui(w).sGrid->model()->columnCount(), kCommas + 1);
    QCOMPARE(ui(w).sGrid->model()->rowCount(), 2);
    QCOMPARE(ui(w).sGrid->columnWidth(kCommas), 60);
    QCOMPARE(cell(0, 999), QStringLiteral("【999】"));
    QCOMPARE(cell(0, kCommas), QStringLiteral("【1000000】"));
    QCOMPARE(cell(1, 0), QStringLiteral("株式会社ワイド"));
    QCOMPARE(cell(1, kAddressColumn), QString::fromUtf8(address));
    QCOMPARE(cell(1, kCommas), QString());

    ui(w).rdoCell1->click();
    clickTitle(0);
    ui(w).rdoCell2->click();
    clickTitle(kAddressColumn);
    ui(w).rdoCell3->click();
    clickTitle(kCommas);
    QCOMPARE((QList<int>{w.bindings().companyColumn, w.bindings().addressColumn, w.bindings().keyColumn}),
             (QList<int>{0, kAddressColumn, kCommas}));

    // The last column is on screen and drawn in the key colour.
    const QRect last = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(1, kCommas));
    QVERIFY(ui(w).sGrid->viewport()->rect().contains(last));
    QTRY_COMPARE(ui(w).sGrid->viewport()->grab().toImage().pixel(last.left() + 1, last.bottom() - 1), clOlive.rgb());

    // The address sample passes: the run read column 1001 of the preview. Then the save dialog,
    // cancelled here, is the next step.
    m_dialogs->saveFileNames.enqueue(std::nullopt);
    ui(w).btnAction->click();
    QVERIFY2(m_dialogs->messages.isEmpty(), qPrintable(m_dialogs->messages.value(0).text));
    QCOMPARE(m_dialogs->saveRequests.size(), 1);

    // Back to an empty grid of eight columns.
    w.SetControlState(ControlMode::NoList);
    QCOMPARE(ui(w).sGrid->model()->columnCount(), 8);
}

void TestFrmMain::gridLines_dragResizesColumnsAndRows()
{
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTableView* grid = ui(w).sGrid;
    QWidget* viewport = grid->viewport();
    const int width = grid->columnWidth(1);
    QCOMPARE(width, 121);
    // The line at the right of column 1 and the one under row 2, each at the drawn grid line.
    const auto cellRect = [&](int row, int column) { return grid->visualRect(grid->model()->index(row, column)); };
    const QPoint columnLine(cellRect(0, 1).right(), cellRect(0, 1).center().y());
    const QPoint rowLine(cellRect(2, 0).center().x(), cellRect(2, 0).bottom());

    QTest::mouseMove(viewport, columnLine);
    QTRY_COMPARE(viewport->cursor().shape(), Qt::SplitHCursor);
    QTest::mouseMove(viewport, rowLine);
    QTRY_COMPARE(viewport->cursor().shape(), Qt::SplitVCursor);
    QTest::mouseMove(viewport, cellRect(3, 1).center());
    QTRY_COMPARE(viewport->cursor().shape(), Qt::ArrowCursor);

    // A drag on the title row moves the line and binds nothing, though the role is chosen.
    ui(w).rdoCell1->click();
    QTest::mousePress(viewport, Qt::LeftButton, {}, columnLine);
    QTest::mouseMove(viewport, columnLine + QPoint(40, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, columnLine + QPoint(40, 0));
    QCOMPARE(grid->columnWidth(1), width + 40);
    QCOMPARE(w.bindings().companyColumn, -1);
    // Dragged far to the left the column keeps a sliver that can still be grabbed.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(cellRect(0, 1).right(), 5));
    QTest::mouseMove(viewport, QPoint(0, 5));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(0, 5));
    QCOMPARE(grid->columnWidth(1), 6);

    const int height = grid->rowHeight(2);
    QTest::mousePress(viewport, Qt::LeftButton, {}, rowLine);
    QTest::mouseMove(viewport, rowLine + QPoint(0, 15));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, rowLine + QPoint(0, 15));
    QCOMPARE(grid->rowHeight(2), height + 15);
    QCOMPARE(grid->rowHeight(3), height);

    // A double-click on the line after the address column fits it to the longest address.
    const QString longest = QStringLiteral("福岡県福岡市博多区博多駅前1-9-2");
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(cellRect(0, 2).right(), 5));
    QVERIFY2(grid->columnWidth(2) >= QFontMetrics(grid->font()).horizontalAdvance(longest) + 4,
             qPrintable(QString::number(grid->columnWidth(2))));

    // A click inside a title cell still binds, and the next list starts from the width rule.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cellRect(0, 3).center());
    QCOMPARE(w.bindings().companyColumn, 3);
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    for (int c = 0; c < 4; ++c)
        QCOMPARE(grid->columnWidth(c), 121);
    QCOMPARE(grid->rowHeight(2), 20);
}

void TestFrmMain::contextMenu_data()
{
    // Where the user asks for a menu, and how: a right click there or a key while it has the focus.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("menu"); // "window": the access check menu; "own": the control's; "none"

    QTest::newRow("empty part of the window") << "FrmMain"
                                              << "right"
                                              << "window";
    QTest::newRow("path label") << "lblPath"
                                << "right"
                                << "window";
    QTest::newRow("path button") << "btnPath"
                                 << "right"
                                 << "window";
    QTest::newRow("header option") << "chkRowHeader"
                                   << "right"
                                   << "window";
    QTest::newRow("data cell of the grid") << "sGrid"
                                           << "right"
                                           << "window";
    QTest::newRow("title cell of the grid: binds instead") << "sGrid:title"
                                                           << "right"
                                                           << "none";
    QTest::newRow("group box") << "grpCell"
                               << "right"
                               << "window";
    QTest::newRow("role label") << "lblCellText2"
                                << "right"
                                << "window";
    QTest::newRow("help icon") << "img01"
                               << "right"
                               << "window";
    QTest::newRow("disabled start-row label") << "lblCount"
                                              << "right"
                                              << "window";
    QTest::newRow("start button") << "btnAction"
                                  << "right"
                                  << "window";
    QTest::newRow("progress bar") << "prgBar"
                                  << "right"
                                  << "window";
    QTest::newRow("path field has its own, with the access check") << "edtPath"
                                                                   << "right"
                                                                   << "own";
    QTest::newRow("Shift+F10 on a button") << "btnPath"
                                           << "shift+f10"
                                           << "window";
    QTest::newRow("menu key on the grid") << "sGrid"
                                          << "menu key"
                                          << "window";
    QTest::newRow("menu key on a radio button") << "rdoCell0"
                                                << "menu key"
                                                << "window";
    QTest::newRow("Shift+F10 on the path field: its own, with the access check") << "edtPath"
                                                                                 << "shift+f10"
                                                                                 << "own";
}

void TestFrmMain::contextMenu()
{
    QFETCH(QString, control);
    QFETCH(QString, how);
    QFETCH(QString, menu);
    TFrmMain& w = *m_window;
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ui(w).rdoCell2->click();

    const bool title = control.endsWith(u":title");
    QWidget* target = control == u"FrmMain" ? &w : w.findChild<QWidget*>(control.section(u':', 0, 0));
    QVERIFY(target);
    QPoint pos = control == u"FrmMain" ? QPoint(200, 322) : target->rect().center();
    if (target == ui(w).sGrid) {
        target = ui(w).sGrid->viewport();
        pos = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(title ? 0 : 4, 1)).center();
    }
    if (how == u"right") {
        // Through the window, as the window system delivers it: the press opens the menu.
        QTest::mouseClick(w.windowHandle(), Qt::RightButton, {}, target->mapTo(&w, pos));
    } else {
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target == ui(w).sGrid->viewport() ? ui(w).sGrid : target);
        const bool f10 = how == u"shift+f10";
        QTest::keyClick(QApplication::focusWidget(), f10 ? Qt::Key_F10 : Qt::Key_Menu,
                        f10 ? Qt::ShiftModifier : Qt::NoModifier);
    }

    QWidget* popup = QApplication::activePopupWidget();
    const QString shown = !popup  ? QStringLiteral("none")
        : popup == w.systemMenu() ? QStringLiteral("window")
                                  : QStringLiteral("own");
    // Every menu the keys or the mouse open holds the access check: from the path field, where the
    // focus is at start and after every run, it is otherwise out of the keyboard's reach.
    const bool accessCheck = popup && popup->actions().contains(ui(w).actAccessCheck);
    if (popup)
        popup->close();
    QCOMPARE(shown, menu);
    if (title)
        QCOMPARE(w.bindings().addressColumn, 1);
    if (menu != u"none")
        QVERIFY(accessCheck);
}

void TestFrmMain::headerOption_oneLineListRule()
{
    TFrmMain& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    loadByDialog(writeFile(QStringLiteral("one.csv"), "name,address\r\n"));
    QVERIFY(!ui(w).btnAction->isEnabled());
    ui(w).chkRowHeader->click(); // off
    QVERIFY(ui(w).btnAction->isEnabled());
    ui(w).chkRowHeader->click(); // on
    QVERIFY(!ui(w).btnAction->isEnabled());

    loadByDialog(writeFile(QStringLiteral("two.csv"), "name,address\r\nx,y\r\n"));
    QVERIFY(ui(w).btnAction->isEnabled());
    ui(w).chkRowHeader->click();
    QVERIFY(ui(w).btnAction->isEnabled());
    ui(w).btnAction->setEnabled(false);
    ui(w).chkRowHeader->click();
    QVERIFY(!ui(w).btnAction->isEnabled()); // more than one line: the option leaves the button alone

    // No list: the grid is disabled, so unchecking does not enable the button.
    w.SetControlState(ControlMode::NoList);
    ui(w).chkRowHeader->setChecked(true);
    ui(w).chkRowHeader->click();
    QVERIFY(!ui(w).btnAction->isEnabled());
}

void TestFrmMain::startRowControls()
{
    TFrmMain& w = *m_window;
    const QColor face = w.palette().color(QPalette::Active, QPalette::Button);
    const QColor window = w.palette().color(QPalette::Active, QPalette::Base);
    QCOMPARE(ui(w).edtCount->palette().color(QPalette::Active, QPalette::Base), face);

    ui(w).chkCount->setChecked(true);
    w.chkCountClick();
    QVERIFY(ui(w).edtCount->isEnabled());
    QVERIFY(ui(w).lblCount->isEnabled());
    QCOMPARE(ui(w).edtCount->palette().color(QPalette::Active, QPalette::Base), window);
    ui(w).chkCount->setChecked(false);
    w.chkCountClick();
    QVERIFY(!ui(w).edtCount->isEnabled());
    QVERIFY(!ui(w).lblCount->isEnabled());
    QCOMPARE(ui(w).edtCount->palette().color(QPalette::Active, QPalette::Base), face);

    const struct
    {
        QString text;
        QString after;
    } exits[] = {{QStringLiteral("007"), QStringLiteral("7")},
                 {QString(), QStringLiteral("0")},
                 {QStringLiteral(" 12\t"), QStringLiteral("12")}};
    for (const auto& e : exits) {
        ui(w).edtCount->setText(e.text);
        w.edtCountExit();
        QCOMPARE(ui(w).edtCount->text(), e.after);
    }
    // Only digits can be typed.
    ui(w).edtCount->setEnabled(true);
    ui(w).edtCount->clear();
    QTest::keyClicks(ui(w).edtCount, QStringLiteral("1a2-3"));
    QCOMPARE(ui(w).edtCount->text(), QStringLiteral("123"));
}

void TestFrmMain::edtPathDoubleClick_selectsAll()
{
    TFrmMain& w = *m_window;
    ui(w).edtPath->setText(QStringLiteral("/some folder/list file.csv"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseDClick(ui(w).edtPath, Qt::LeftButton, {}, QPoint(20, 10));
    QCOMPARE(ui(w).edtPath->selectedText(), ui(w).edtPath->text());
}

void TestFrmMain::accessCheck_refusedDuringRun()
{
    TFrmMain& w = *m_window;
    FakeAccessCheck login;
    w.setLoginWindow(&login);
    startRun();
    QVERIFY(w.HandleSystemCommand(IDM_ACCESSCHECK));
    QCOMPARE(m_dialogs->messages.size(), 1);
    QCOMPARE(m_dialogs->messages[0].text, QStringLiteral("データ取得中はアクセス制限の確認はできません。"));
    QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("しばらくお待ちください。"));
    QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Information);
    QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::Ok);
    QCOMPARE(login.showings, 0);
    // Any other command is not this window's business.
    QVERIFY(!w.HandleSystemCommand(0xF010));
    QCOMPARE(m_dialogs->messages.size(), 1);
}

// A run that the map site refuses holds: the label says why and when the next try is, the access
// check opens, and its closing sends the held query at once; キャンセル ends the holding run.
void TestFrmMain::run_holding_showsWhyAndAllowsTheAccessCheck()
{
    TFrmMain& w = *m_window;
    FakeAccessCheck login;
    w.setLoginWindow(&login);
    startRun();
    const QUrl query = m_browser->navigations.last();
    m_browser->refuseNavigation(429);
    QVERIFY(w.run()->isHolding());
    QCOMPARE(ui(w).lblStatus->text(),
             QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。30秒後に再試行します。"));
    QVERIFY(ui(w).btnCancel->isEnabled());

    // The window shows every announcement of the run: the wait counts down each second.
    m_clock.advance(1000);
    QCOMPARE(ui(w).lblStatus->text(),
             QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。29秒後に再試行します。"));

    // While the window is open the held query waits, whatever the clock says, and the status says
    // that closing the window sends it.
    login.whileOpen = [&] {
        // One name for the window, the menu's; a line too long for the label loses its middle, not
        // its beginning, and the tool tip has all of it.
        const QString whole = QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。"
                                             "アクセス制限確認の画面を閉じると再度問い合わせます。");
        QCOMPARE(ui(w).lblStatus->toolTip(), whole);
        const QString shown = ui(w).lblStatus->text();
        QVERIFY2(ui(w).lblStatus->fontMetrics().horizontalAdvance(shown) <= ui(w).lblStatus->width(),
                 qPrintable(shown));
        QVERIFY2(shown == whole
                     || (shown.startsWith(whole.left(4)) && shown.endsWith(whole.right(4)) && shown.contains(u'…')),
                 qPrintable(shown));
        m_clock.advance(60000);
        QCOMPARE(m_browser->navigations.size(), 1);
    };
    QVERIFY(w.HandleSystemCommand(IDM_ACCESSCHECK));
    QCOMPARE(login.showings, 1);
    QVERIFY(m_dialogs->messages.isEmpty());
    QCOMPARE(m_browser->navigations.size(), 2);
    QCOMPARE(m_browser->navigations.last(), query);
    QCOMPARE(ui(w).lblStatus->text(), QStringLiteral("ページ情報を取得中です。しばらくお待ちください。"));

    m_browser->completeNavigation(LoadOutcome::Failed);
    QVERIFY(w.run()->isHolding());
    QCOMPARE(ui(w).lblStatus->text(), QStringLiteral("地図サイトに接続できません。1分後に再試行します。"));
    m_dialogs->answers.enqueue(MessageAnswer::Yes);
    QTest::mouseClick(ui(w).btnCancel, Qt::LeftButton);
    QVERIFY(!w.run()->isActive());
    QCOMPARE(ui(w).lblStatus->text(), kStoppedBeforeARow);
    QVERIFY(ui(w).btnAction->isEnabled());
}

void TestFrmMain::accessCheck_opensLoginWindow()
{
    TFrmMain& w = *m_window;
    FakeAccessCheck login;
    w.setLoginWindow(&login);
    for (const AccessCheckResult result : {AccessCheckResult::None, AccessCheckResult::PageDidNotSettle}) {
        login.verdict = result;
        ui(w).actAccessCheck->trigger();
    }
    QCOMPARE(login.showings, 2);
    QCOMPARE(m_dialogs->messages.size(), 1); // only after the showing that failed
    QCOMPARE(m_dialogs->messages[0].text, QStringLiteral("ページの読み込みに失敗しました。"));
    QCOMPARE(m_dialogs->messages[0].caption, QStringLiteral("ページ確認エラー"));
    QCOMPARE(m_dialogs->messages[0].icon, MessageIcon::Information);
}

// The name typed in the save dialog gets ".csv": the file of that name is asked about once, after
// the dialog (which does not ask itself), and only a Yes replaces it.
void TestFrmMain::overwrite_theNameWritten_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<int>("answer"); // -1: no question expected; else the MessageAnswer
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("started");

    const QStringList run1 = {QStringLiteral("run1.csv")};
    QTest::newRow("run1, run1.csv kept") << "run1" << run1 << int(MessageAnswer::No) << "run1.csv" << false;
    QTest::newRow("run1, run1.csv replaced") << "run1" << run1 << int(MessageAnswer::Yes) << "run1.csv" << true;
    QTest::newRow("run1, only run1 there") << "run1" << QStringList{QStringLiteral("run1")} << -1 << "run1.csv" << true;
    // The window's dialog does not ask itself (the offer to go on comes first): the run asks once.
    QTest::newRow("run1.csv replaced") << "run1.csv" << run1 << int(MessageAnswer::Yes) << "run1.csv" << true;
    QTest::newRow("run1.csv kept") << "run1.csv" << run1 << int(MessageAnswer::No) << "run1.csv" << false;
    QTest::newRow("out.txt, out.txt.csv kept")
        << "out.txt" << QStringList{QStringLiteral("out.txt.csv")} << int(MessageAnswer::No) << "out.txt.csv" << false;
    QTest::newRow("nothing there") << "run1" << QStringList() << -1 << "run1.csv" << true;
}

void TestFrmMain::overwrite_theNameWritten()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, existing);
    QFETCH(int, answer);
    QFETCH(QString, written);
    QFETCH(bool, started);
    for (const QString& name : existing)
        writeFile(name, "earlier result\r\n");
    loadByDialog(writeFile(QStringLiteral("list.csv"), kThreeRows));
    m_window->setBindings(ColumnBindings{-1, 1, 2});
    m_dialogs->saveFileNames.enqueue(m_dir->filePath(typed));
    if (answer >= 0)
        m_dialogs->answers.enqueue(MessageAnswer(answer));
    m_window->findChild<QPushButton*>(QStringLiteral("btnAction"))->click();

    QVERIFY2(m_dialogs->unexpected.isEmpty(), qPrintable(m_dialogs->unexpected.join(u'\n')));
    QVERIFY(m_dialogs->answers.isEmpty());
    if (answer >= 0) {
        QCOMPARE(m_dialogs->messages.size(), 1);
        QCOMPARE(m_dialogs->messages[0].text, written + QStringLiteral(" は既に存在します。\n上書きしますか？"));
        QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::YesNoDefaultNo);
    }
    QCOMPARE(m_dialogs->saveRequests.size(), 1);
    QCOMPARE(m_dialogs->saveRequests.constFirst().defaultSuffix, QStringLiteral("csv"));
    QVERIFY(!m_dialogs->saveRequests.constFirst().confirmOverwrite);
    QCOMPARE(m_window->run()->isActive(), started);
    QCOMPARE(ReadFileBytes(m_dir->filePath(written)),
             started ? FormatResultLine(ResultHeaderFields(false)) : QByteArray("earlier result\r\n"));
    // A file under the name as typed is never touched.
    if (existing.contains(typed) && typed != written)
        QCOMPARE(ReadFileBytes(m_dir->filePath(typed)), QByteArray("earlier result\r\n"));
    m_window->run()->Stop();
}

// An interrupted result of the same list, header option and bindings is offered for going on; はい
// finishes it with the bytes of an uninterrupted run, いいえ starts it afresh; another list's or
// other bindings' file is not offered.
void TestFrmMain::resume_data()
{
    QTest::addColumn<QByteArray>("list");        // the list of the second run
    QTest::addColumn<ColumnBindings>("columns"); // its bindings
    QTest::addColumn<int>("answer");             // to the offer to go on; -1: no offer expected
    QTest::addColumn<int>("replace");            // to "replace?", asked only for a fresh start; -1: not asked
    QTest::addColumn<int>("firstRow");           // the row its first query is for, from 0; -1: no run

    const ColumnBindings same{-1, 1, 2};
    const int yes = int(MessageAnswer::Yes);
    const int no = int(MessageAnswer::No);
    QTest::newRow("same list, はい") << kThreeRows << same << yes << -1 << 1;
    QTest::newRow("same list, いいえ, replaced") << kThreeRows << same << no << yes << 0;
    QTest::newRow("same list, いいえ, kept") << kThreeRows << same << no << no << -1;
    QByteArray other = kThreeRows;
    other.replace("山田商店", "山本商店");
    QTest::newRow("another list") << other << same << -1 << yes << 0;
    QTest::newRow("key column bound") << kThreeRows << ColumnBindings{0, 1, 2} << -1 << yes << 0;
    QTest::newRow("company on another column") << kThreeRows << ColumnBindings{-1, 0, 2} << -1 << yes << 0;
}

void TestFrmMain::resume()
{
    QFETCH(QByteArray, list);
    QFETCH(ColumnBindings, columns);
    QFETCH(int, answer);
    QFETCH(int, replace);
    QFETCH(int, firstRow);
    TFrmMain& w = *m_window;
    auto* start = w.findChild<QPushButton*>(QStringLiteral("btnAction"));
    const QString output = m_dir->filePath(QStringLiteral("out.csv"));

    // The uninterrupted run, then its file cut inside the second row as a crash leaves it.
    loadByDialog(writeFile(QStringLiteral("first.csv"), kThreeRows));
    w.setBindings(ColumnBindings{-1, 1, 2});
    m_dialogs->saveFileNames.enqueue(output);
    m_dialogs->answers.enqueue(MessageAnswer::No); // the completion question
    start->click();
    answerRows(kPhones);
    QVERIFY(!w.run()->isActive());
    const QByteArray whole = ReadFileBytes(output);
    QCOMPARE(whole.count("\r\n"), 4);
    const qsizetype secondRow = whole.indexOf("\r\n", whole.indexOf("\r\n") + 2) + 2;
    WriteFileBytes(output, whole.left(secondRow + 10));
    m_dialogs->messages.clear();

    loadByDialog(writeFile(QStringLiteral("second.csv"), list));
    w.setBindings(columns);
    m_dialogs->saveFileNames.enqueue(output);
    if (answer >= 0)
        m_dialogs->answers.enqueue(MessageAnswer(answer));
    if (replace >= 0)
        m_dialogs->answers.enqueue(MessageAnswer(replace));
    const qsizetype queriesBefore = m_browser->navigations.size();
    const QByteArray cut = ReadFileBytes(output);
    start->click();
    QVERIFY2(m_dialogs->unexpected.isEmpty(), qPrintable(m_dialogs->unexpected.join(u'\n')));
    QVERIFY(m_dialogs->answers.isEmpty());
    // The save dialog does not ask "replace?" itself: going on comes first, replacing only after a
    // choice to start afresh.
    QVERIFY(!m_dialogs->saveRequests.constLast().confirmOverwrite);
    QStringList asked;
    if (answer >= 0)
        asked << QStringLiteral("前回中断した取得結果（1件）が見つかりました。続きから取得しますか？");
    if (replace >= 0)
        asked << QStringLiteral("out.csv は既に存在します。\n上書きしますか？");
    QStringList texts;
    for (const ScriptedDialogs::Message& message : std::as_const(m_dialogs->messages))
        texts << message.text;
    QCOMPARE(texts, asked);
    if (answer >= 0)
        QCOMPARE(m_dialogs->messages[0].buttons, MessageButtons::YesNo); // はい is the default
    if (firstRow < 0) {
        QVERIFY(!w.run()->isActive());
        QCOMPARE(ReadFileBytes(output), cut); // kept as it was
        return;
    }
    QVERIFY(w.run()->isActive());
    // The first query asks for the row the run goes on at.
    const QString company = QString::fromUtf8(list)
                                .split(QStringLiteral("\r\n"))
                                .at(1 + firstRow)
                                .section(u',', columns.companyColumn, columns.companyColumn);
    QVERIFY(m_browser->navigations.value(queriesBefore).toString(QUrl::FullyDecoded).contains(company));

    m_dialogs->answers.enqueue(MessageAnswer::No); // the completion question
    answerRows(kPhones.mid(firstRow));
    QVERIFY(!w.run()->isActive());
    if (list == kThreeRows && columns.keyColumn == -1 && columns.companyColumn == 1)
        QCOMPARE(ReadFileBytes(output), whole);
    else
        QCOMPARE(ReadFileBytes(output).count("\r\n"), 4); // afresh: the header and three rows of its own
}

// The completion question's はい with no program for CSV files: the message names the file and
// offers its folder.
void TestFrmMain::openResult_withoutALauncher_offersTheFolder()
{
    m_launcherFound = false;
    loadByDialog(writeFile(QStringLiteral("list.csv"), kThreeRows.left(kThreeRows.indexOf("2,"))));
    m_window->setBindings(ColumnBindings{-1, 1, 2});
    const QString output = m_dir->filePath(QStringLiteral("out.csv"));
    m_dialogs->saveFileNames.enqueue(output);
    m_dialogs->answers << MessageAnswer::Yes << MessageAnswer::Yes;
    m_window->findChild<QPushButton*>(QStringLiteral("btnAction"))->click();
    answerRows(kPhones.mid(0, 1));

    QVERIFY(!m_window->run()->isActive());
    QCOMPARE(m_opened, (QList<QUrl>{QUrl::fromLocalFile(output), QUrl::fromLocalFile(m_dir->path())}));
    QCOMPARE(m_dialogs->messages.size(), 3);
    QCOMPARE(m_dialogs->messages[1].text,
             QStringLiteral("CSVファイルを開くプログラムが見つかりませんでした。\n") + output
                 + QStringLiteral("\n\n保存先のフォルダを開きますか？"));
    QCOMPARE(m_dialogs->messages[1].buttons, MessageButtons::YesNo);
    // This desktop opens no folder either: said too.
    QCOMPARE(m_dialogs->messages[2].text, QStringLiteral("フォルダを開けませんでした。\n") + m_dir->path());
}

// `ordela list.csv` while the window is open: the list loads when the window is idle; during a run
// the user hears that it cannot change now and the run's list stays.
void TestFrmMain::otherStart_loadsWhenIdleAndRefusesDuringARun()
{
    TFrmMain& w = *m_window;
    const QString first = writeFile(QStringLiteral("first.csv"), kThreeRows);
    w.OpenFromOtherStart({first});
    QVERIFY(m_dialogs->messages.isEmpty());
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("edtPath"))->text(), first);
    QCOMPARE(cell(2, 1), QStringLiteral("山田商店"));

    startRun();
    const QString sample = w.findChild<QLineEdit*>(QStringLiteral("edtPath"))->text();
    w.OpenFromOtherStart({first});
    QCOMPARE(m_dialogs->messages.size(), 1);
    QCOMPARE(m_dialogs->messages[0].text,
             QStringLiteral("取得処理の実行中のため、企業情報リストは変更できません。\n") + first);
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("edtPath"))->text(), sample);
    QVERIFY(w.run()->isActive());
    w.run()->Stop();
}

// The open and save dialogs start where they were used last, also in the next session; vesk.ini keeps
// what the program did not write.
void TestFrmMain::dialogs_rememberTheirFolders()
{
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("リスト"))
            && QDir(m_dir->path()).mkpath(QStringLiteral("結果 1")));
    const QString listFolder = m_dir->filePath(QStringLiteral("リスト"));
    const QString resultFolder = m_dir->filePath(QStringLiteral("結果 1"));
    writeFile(QStringLiteral("vesk.ini"), "[Config]\r\nmine=kept\r\n");
    m_window->LoadSettings();

    loadByDialog(writeFile(QStringLiteral("リスト/list.csv"), kThreeRows));
    QCOMPARE(m_dialogs->openRequests[0].folder, QString());
    m_window->setBindings(ColumnBindings{-1, 1, 2});
    m_dialogs->saveFileNames.enqueue(resultFolder + QStringLiteral("/out.csv"));
    m_window->findChild<QPushButton*>(QStringLiteral("btnAction"))->click();
    QCOMPARE(m_dialogs->saveRequests[0].folder, QString());
    m_window->run()->Stop();
    loadByDialog(m_dir->filePath(QStringLiteral("リスト/list.csv")));
    QCOMPARE(m_dialogs->openRequests[1].folder, listFolder);
    QVERIFY(m_window->SaveSettings());
    QVERIFY(ReadFileBytes(m_dir->filePath(QStringLiteral("vesk.ini"))).startsWith("[Config]\r\nmine=kept\r\n"));

    makeWindow();
    m_window->LoadSettings();
    loadByDialog(m_dir->filePath(QStringLiteral("リスト/list.csv")));
    QCOMPARE(m_dialogs->openRequests[2].folder, listFolder);
    m_window->setBindings(ColumnBindings{-1, 1, 2});
    m_dialogs->saveFileNames.enqueue(std::nullopt);
    m_window->findChild<QPushButton*>(QStringLiteral("btnAction"))->click();
    QCOMPARE(m_dialogs->saveRequests[1].folder, resultFolder);
}

// A file that cannot be a list says why; a list of only its header says why 取得開始 stays off.
void TestFrmMain::wrongFile_saysWhy_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message"); // empty: loads
    QTest::addColumn<QString>("status");

    const QString excel = QStringLiteral(
        "\nExcelのブックのようです。Excelで「CSV（コンマ区切り）」の形式で保存し直してから選択してください。");
    QTest::newRow("empty") << QByteArray() << kUnusable + QStringLiteral("\nファイルが空です。") << QString();
    QTest::newRow("empty lines") << QByteArray("\r\n\r\n")
                                 << kUnusable + QStringLiteral("\n最初の10行に項目がありません。") << QString();
    QTest::newRow("workbook (.xlsx)") << QByteArray("PK\x03\x04\x14\x00\x06\x00", 8) + QByteArray(200, 'x')
                                      << kUnusable + excel << QString();
    QTest::newRow("workbook (.xls)") << QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00", 10) << kUnusable + excel
                                     << QString();
    QTest::newRow("only the header") << QByteArray("No,会社名,住所\r\n") << QString()
                                     << QStringLiteral("ヘッダー行だけのリストのため、取得開始できません。");
}

void TestFrmMain::wrongFile_saysWhy()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QFETCH(QString, status);
    TFrmMain& w = *m_window;
    auto* start = w.findChild<QPushButton*>(QStringLiteral("btnAction"));
    auto* header = w.findChild<QCheckBox*>(QStringLiteral("chkRowHeader"));
    auto* label = w.findChild<QLabel*>(QStringLiteral("lblStatus"));
    loadByDialog(writeFile(QStringLiteral("list.csv"), content));
    QCOMPARE(m_dialogs->messages.isEmpty() ? QString() : m_dialogs->messages[0].text, message);
    QCOMPARE(label->text(), status);
    if (!message.isEmpty()) {
        QVERIFY(!start->isEnabled());
        QCOMPARE(ui(w).sGrid->model()->rowCount(), 2);
        return;
    }
    QVERIFY(!start->isEnabled());
    QTest::mouseClick(header, Qt::LeftButton); // the line is data now
    QVERIFY(start->isEnabled());
    QCOMPARE(label->text(), QString());
    QTest::mouseClick(header, Qt::LeftButton);
    QVERIFY(!start->isEnabled());
    QCOMPARE(label->text(), status);
}

void TestFrmMain::fileFilter_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("patterns");
    QTest::addColumn<QString>("filter");
    QTest::newRow("open dialog") << QStringLiteral("CSVファイル(*.csv;)") << QStringLiteral("*.csv;")
                                 << QStringLiteral("CSVファイル(*.csv)");
    QTest::newRow("save dialog") << QStringLiteral("CSVファイル (*.csv)") << QStringLiteral("*.csv")
                                 << QStringLiteral("CSVファイル (*.csv)");
    QTest::newRow("no group, two patterns")
        << QStringLiteral("Lists") << QStringLiteral("*.csv;*.txt") << QStringLiteral("Lists (*.csv *.txt)");
}

void TestFrmMain::fileFilter()
{
    QFETCH(QString, description);
    QFETCH(QString, patterns);
    QFETCH(QString, filter);
    QCOMPARE(QtFileFilter(description, patterns), filter);
}

void TestFrmMain::screenshot()
{
    // Renders the window with the sample list bound, as the README shows it, and looks at it as
    // a user would: every control inside the window, Japanese text drawn as characters and not as
    // boxes, every bound column in its colour. Set ORDELA_SCREENSHOT to a file name to keep it.
    TFrmMain& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    loadByDialog(QStringLiteral(ORDELA_TEST_DATA_DIR "/sample-list.csv"));
    ui(w).edtPath->setText(QStringLiteral("/home/user/企業リスト.csv"));
    ui(w).rdoCell3->click();
    clickTitle(0);
    ui(w).rdoCell1->click();
    clickTitle(1);
    ui(w).rdoCell2->click();
    clickTitle(2);
    QTest::qWait(50);
    const QImage image = w.grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    QCOMPARE(image.size(), QSize(508, 392) * ratio);
    const QString target = qEnvironmentVariable("ORDELA_SCREENSHOT");
    if (!target.isEmpty())
        QVERIFY(image.save(target));
    auto windowPixel = [&](const QWidget* control, QPoint pos) { return image.pixel(control->mapTo(&w, pos) * ratio); };

    // Every control lies inside its parent, and so inside the window.
    for (const QWidget* control : w.findChildren<QWidget*>()) {
        if (control->isWindow() || !control->isVisibleTo(&w))
            continue;
        const QString name = QString::fromLatin1(control->metaObject()->className()) + u' ' + control->objectName();
        QVERIFY2(control->parentWidget()->rect().contains(control->geometry()), qPrintable(name));
        QVERIFY2(w.rect().contains(QRect(control->mapTo(&w, QPoint(0, 0)), control->size())), qPrintable(name));
    }

    // Japanese text is drawn with glyphs, in the fonts the controls use.
    const QList<const QWidget*> texts = {ui(w).lblPath,      ui(w).edtPath,      ui(w).chkRowHeader, ui(w).lblConfCell,
                                         ui(w).lblCellText0, ui(w).lblCellText1, ui(w).lblCellText2, ui(w).lblCellText3,
                                         ui(w).lblCount,     ui(w).btnAction,    ui(w).btnCancel};
    for (const QWidget* control : texts) {
        const QString text = control->property("text").toString();
        QCOMPARE(boxedCharacters(control->font(), text), QString());
        // And something is drawn there at all.
        const QImage area = image.copy(QRect(control->mapTo(&w, QPoint(0, 0)) * ratio, control->size() * ratio));
        QVERIFY2(!uniform(area), qPrintable(control->objectName()));
    }
    for (const QString& shown : {cell(0, 1), cell(2, 1), cell(2, 2)})
        QCOMPARE(boxedCharacters(ui(w).sGrid->font(), shown), QString());
    // The check finds boxes where there are some: Japanese in a face without it, no fallback.
    const QStringList families = QFontDatabase::families();
    const auto latinOnly = std::find_if(families.cbegin(), families.cend(), [](const QString& family) {
        const QList<QFontDatabase::WritingSystem> systems = QFontDatabase::writingSystems(family);
        return systems.contains(QFontDatabase::Latin) && !systems.contains(QFontDatabase::Japanese);
    });
    if (latinOnly != families.cend()) {
        QFont noJapanese(*latinOnly);
        noJapanese.setPixelSize(12);
        noJapanese.setStyleStrategy(QFont::NoFontMerging);
        QCOMPARE(boxedCharacters(noJapanese, QStringLiteral("企業名")), QStringLiteral("企業名"));
    }

    // Each bound column shows its colour in every data row (row 1 is the header line), the
    // swatches beside the roles show the same colours, and the unbound column none of them.
    const struct
    {
        int column;
        QColor colour;
        const QLabel* swatch;
    } bound[] = {{0, clOlive, ui(w).lblCell3}, {1, clTeal, ui(w).lblCell1}, {2, clPurple, ui(w).lblCell2}};
    const QWidget* viewport = ui(w).sGrid->viewport();
    for (const auto& b : bound) {
        QCOMPARE(windowPixel(b.swatch, b.swatch->rect().center()), b.colour.rgb());
        for (int row = 2; row < ui(w).sGrid->model()->rowCount(); ++row) {
            const QRect rect = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(row, b.column));
            QCOMPARE(windowPixel(viewport, QPoint(rect.left() + 1, rect.bottom() - 1)), b.colour.rgb());
        }
    }
    const QRect unbound = ui(w).sGrid->visualRect(ui(w).sGrid->model()->index(4, 3));
    QCOMPARE(windowPixel(viewport, QPoint(unbound.left() + 1, unbound.bottom() - 1)),
             ui(w).sGrid->palette().color(QPalette::Active, QPalette::Base).rgb());
}

QTEST_MAIN(TestFrmMain)
#include "frmmain_test.moc"
