// SPDX-License-Identifier: MIT
// What the window checks before it opens: a deploy.ini it cannot use and a browser profile folder
// that another process holds are refused with the settings message, and the window does not open.
#include "app/WindowStart.h"
#include "support/ScriptedDialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace ordela;
using namespace Qt::StringLiterals;

class WindowStartTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Never the built-in default in place of a value the file was meant to give: a mistyped proxy
    // would send every page of the user's runs out directly.
    void unusableDeployValue_keepsTheWindowClosed_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("mistyped proxy") << QByteArray("[Deploy]\nProxy=htp://proxy.example:3128\n") << u"Proxy"_s
                                        << u"htp://proxy.example:3128"_s;
        QTest::newRow("proxy password hidden") << QByteArray("[Deploy]\nProxy=htp://u:se/cr@t@proxy.example:3128\n")
                                               << u"Proxy"_s << u"htp://u:***@proxy.example:3128"_s;
        QTest::newRow("timeout out of range")
            << QByteArray("[Deploy]\nLoadTimeoutMs=10\n") << u"LoadTimeoutMs"_s << u"10"_s;
        QTest::newRow("no [Deploy] section")
            << QByteArray("[Directory]\nListen=127.0.0.1:8931\n") << u"[Deploy]"_s << QString();
    }
    void unusableDeployValue_keepsTheWindowClosed()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"deploy.ini"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        ScriptedDialogs dialogs;

        QVERIFY(!LoadWindowDeploySettings(path, dialogs));
        QCOMPARE(dialogs.messages.size(), 1);
        const QString text = dialogs.messages[0].text;
        QCOMPARE(dialogs.messages[0].caption, u"Error"_s);
        QVERIFY2(text.contains(path), qPrintable(text));
        QVERIFY2(text.contains(key), qPrintable(text));
        QVERIFY2(text.contains(value), qPrintable(text));
        QVERIFY2(!text.contains(u"既定値"_s), qPrintable(text));
        QVERIFY2(!text.contains(u"se/cr"_s), qPrintable(text));
    }

    void usableOrMissingDeployFile_opensTheWindow()
    {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        const std::optional<RunSettings> missing = LoadWindowDeploySettings(dir.filePath(u"deploy.ini"_s), dialogs);
        QVERIFY(missing);
        QCOMPARE(missing->loadTimeoutMs, RunSettings().loadTimeoutMs);
        QFile file(dir.filePath(u"deploy.ini"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Deploy]\nProxy=http://u:pw@proxy.example:3128\nLoadTimeoutMs=1000\n");
        file.close();
        const std::optional<RunSettings> usable = LoadWindowDeploySettings(file.fileName(), dialogs);
        QVERIFY(usable && usable->proxy);
        QCOMPARE(usable->proxy->host, u"proxy.example"_s);
        QCOMPARE(usable->loadTimeoutMs, 1000);
        QVERIFY(dialogs.messages.isEmpty());
    }

    // A batch run holds the profile: the window names the folder and the run, and does not open;
    // once the run has let go, the window holds it, and a run is turned away.
    void profileHeldByARun_keepsTheWindowClosed()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"ordela/browser"_s);
        BrowserProfileLock run;
        QVERIFY2(run.tryLock(folder, u"ordela-batch"_s), qPrintable(run.errorString()));
        ScriptedDialogs dialogs;
        BrowserProfileLock window;
        QVERIFY(!HoldWindowBrowserProfile(window, folder, dialogs));
        QCOMPARE(dialogs.messages.size(), 1);
        const QString text = dialogs.messages[0].text;
        QVERIFY2(text.contains(folder), qPrintable(text));
        QVERIFY2(text.contains(u"ordela-batch（プロセス %1）が使用中です"_s.arg(QCoreApplication::applicationPid())),
                 qPrintable(text));

        run.unlock();
        QVERIFY(HoldWindowBrowserProfile(window, folder, dialogs));
        QCOMPARE(dialogs.messages.size(), 1);
        BrowserProfileLock later;
        QVERIFY(!later.tryLock(folder, u"ordela-batch"_s));
        QVERIFY(later.heldByOther());
        QCOMPARE(later.heldBy().program, u"ordela"_s);
        QVERIFY2(later.refusalText().endsWith(u"close the window, or give --browser-profile FOLDER"_s),
                 qPrintable(later.refusalText()));
        // The lock file says who holds it, and nothing of it is for other users.
        const QFileInfo lockFile(QDir(folder).filePath(BrowserProfileLock::lockFileName()));
        QVERIFY(
            !(lockFile.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)));
    }
};

QTEST_MAIN(WindowStartTest)
#include "windowstart_test.moc"
