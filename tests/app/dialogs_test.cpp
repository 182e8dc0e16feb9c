// SPDX-License-Identifier: MIT
// The program's message boxes and file dialogs as the application set-up leaves them: each carries
// exactly its own caption, and Qt's standard texts read in Japanese.
#include "app/ApplicationSetup.h"
#include "app/WidgetDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace ordela;

namespace {

struct Seen
{
    QString caption;
    QStringList buttons;
    QStringList labels;
};

// Runs `show`, which blocks in a modal dialog, and reads that dialog once it is up, then closes it.
Seen whileShown(const std::function<void()>& show)
{
    Seen seen;
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [&seen, poll] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        seen.caption = dialog->windowTitle();
        for (const auto* button : dialog->findChildren<QAbstractButton*>()) {
            if (!button->text().isEmpty())
                seen.buttons.append(button->text());
        }
        for (const auto* label : dialog->findChildren<QLabel*>()) {
            if (!label->text().isEmpty())
                seen.labels.append(label->text());
        }
        dialog->reject();
    });
    poll->start();
    show();
    delete poll;
    return seen;
}

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void messageCaptions_data();
    void messageCaptions();
    void fileDialogCaptions_data();
    void fileDialogCaptions();
    void editMenu_readsInJapanese();
    void windowIcon_isTheInstalledDrawing();
};

void TestDialogs::initTestCase()
{
    QVERIFY2(SetUpApplication(*qApp), "Qt's Japanese translations (qt6-translations-l10n) are not installed");
    // A display name, once set, is appended by the window system to every caption ("Error —
    // Ordelaソフト"); without one, QGuiApplication reports the application name.
    QCOMPARE(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
}

void TestDialogs::messageCaptions_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QStringList>("texts");

    const QStringList ok{QStringLiteral("OK")};
    const QStringList yesNo{QStringLiteral("はい(&Y)"), QStringLiteral("いいえ(&N)")};
    QTest::newRow("load error") << QStringLiteral("Error") << int(MessageButtons::Ok) << ok;
    QTest::newRow("access check failure") << QStringLiteral("ページ確認エラー") << int(MessageButtons::Ok) << ok;
    QTest::newRow("run refusal") << QStringLiteral("しばらくお待ちください。") << int(MessageButtons::Ok) << ok;
    QTest::newRow("closing question") << QStringLiteral("終了確認") << int(MessageButtons::YesNo) << yesNo;
}

void TestDialogs::messageCaptions()
{
    QFETCH(QString, caption);
    QFETCH(int, buttons);
    QFETCH(QStringList, texts);
    WidgetDialogs dialogs;
    const Seen seen = whileShown([&] {
        dialogs.showMessage(QStringLiteral("本文"), caption, MessageIcon::Information, MessageButtons(buttons));
    });
    QCOMPARE(seen.caption, caption);
    QStringList shown = seen.buttons;
    shown.sort();
    texts.sort();
    QCOMPARE(shown, texts);
}

void TestDialogs::fileDialogCaptions_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("accept");
    QTest::newRow("list file") << false << QStringLiteral("電話番号記載のリストファイルを選択してください")
                               << QStringLiteral("開く(&O)");
    QTest::newRow("result file") << true << QStringLiteral("取得情報の保存先を指定してください")
                                 << QStringLiteral("保存(&S)");
}

void TestDialogs::fileDialogCaptions()
{
    QFETCH(bool, save);
    QFETCH(QString, title);
    QFETCH(QString, accept);
    WidgetDialogs dialogs;
    FileDialogRequest request;
    request.title = title;
    request.filterDescription = QStringLiteral("CSVファイル (*.csv)");
    request.filterPattern = QStringLiteral("*.csv");
    const Seen seen = whileShown([&] {
        if (save)
            dialogs.getSaveFileName(request);
        else
            dialogs.getOpenFileName(request);
    });
    QCOMPARE(seen.caption, title);
    QVERIFY2(seen.buttons.contains(accept), qPrintable(seen.buttons.join(u'|')));
    QVERIFY2(seen.buttons.contains(QStringLiteral("キャンセル")), qPrintable(seen.buttons.join(u'|')));
    for (const QString& label :
         {QStringLiteral("アドレス:"), QStringLiteral("ファイル名(&N):"), QStringLiteral("ファイルの種類:")})
        QVERIFY2(seen.labels.contains(label), qPrintable(seen.labels.join(u'|')));
}

void TestDialogs::editMenu_readsInJapanese()
{
    QLineEdit edit(QStringLiteral("/home/user/企業リスト.csv"));
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts.append(action->text().section(u'\t', 0, 0));
    for (const QString& expected :
         {QStringLiteral("元に戻す(&U)"), QStringLiteral("コピー(&C)"), QStringLiteral("すべてを選択")})
        QVERIFY2(texts.contains(expected), qPrintable(texts.join(u'|')));
}

// The window, the menu entry and the launcher progress name one desktop entry and show one drawing.
void TestDialogs::windowIcon_isTheInstalledDrawing()
{
    // The installed desktop entry is named by the AppStream id.
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral(ORDELA_DESKTOP_ID));
    QVERIFY(QFile::exists(QStringLiteral(ORDELA_SOURCE_DIR "/dist/ordela.desktop")));
    QFile installed(QStringLiteral(ORDELA_SOURCE_DIR "/dist/icons/ordela.svg"));
    QFile embedded(QStringLiteral(":/ordela/ordela.svg"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QVERIFY(embedded.open(QIODevice::ReadOnly));
    QCOMPARE(embedded.readAll(), installed.readAll());
    // Drawn, not only found: the SVG icon engine (libqt6svg6) renders it.
    const QImage image = QApplication::windowIcon().pixmap(QSize(64, 64)).toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.pixelColor(1, 1).alpha(), 0);                          // beside the pin
    QCOMPARE(image.pixelColor(32, 52).name(), QStringLiteral("#007a7a")); // the pin's point
    QCOMPARE(image.pixelColor(32, 38).name(), QStringLiteral("#ffffff")); // the disc below the handset
}

QTEST_MAIN(TestDialogs)
#include "dialogs_test.moc"
