// SPDX-License-Identifier: MIT
// The run's progress on the launcher: the launcher-entry signal as a desktop's dock receives it, on a
// private session bus of the test's own.
#include "app/TaskbarProgress.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace ordela;

class Dock final : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> updates;
public Q_SLOTS:
    void Update(const QString& appUri, const QVariantMap& properties) { updates.append({appUri, properties}); }
};

class TaskbarTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void progress_reachesTheDock()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus");
        TaskbarProgress taskbar;
        QVERIFY(taskbar.isAvailable());
        Dock dock;
        QVERIFY(QDBusConnection::sessionBus().connect(
            QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), &dock,
            SLOT(Update(QString, QVariantMap))));
        // One at a time: the bus does not promise the order of signals sent in the same instant, and
        // a run's updates are seconds apart.
        taskbar.setProgress(3, 4);
        QTRY_COMPARE(dock.updates.size(), 1);
        taskbar.setProgress(9, 4);
        QTRY_COMPARE(dock.updates.size(), 2);
        taskbar.clear();
        QTRY_COMPARE(dock.updates.size(), 3);
        QCOMPARE(dock.updates[0][0].toString(), QStringLiteral("application://" ORDELA_DESKTOP_ID ".desktop"));
        const QVariantMap first = dock.updates[0][1].toMap();
        QCOMPARE(first.value(QStringLiteral("progress")).toDouble(), 0.75);
        QCOMPARE(first.value(QStringLiteral("progress-visible")).toBool(), true);
        QCOMPARE(dock.updates[1][1].toMap().value(QStringLiteral("progress")).toDouble(), 1.0); // never past full
        QCOMPARE(dock.updates[2][1].toMap().value(QStringLiteral("progress-visible")).toBool(), false);

        // A holding run asks for attention until it goes on, once: the countdown says it holds again
        // every second, and the dock hears only the change.
        taskbar.setPaused(true);
        QTRY_COMPARE(dock.updates.size(), 4);
        QCOMPARE(dock.updates[3][1].toMap().value(QStringLiteral("urgent")), QVariant(true));
        taskbar.setPaused(true);
        taskbar.setPaused(false);
        QTRY_COMPARE(dock.updates.size(), 5);
        QCOMPARE(dock.updates[4][1].toMap().value(QStringLiteral("urgent")), QVariant(false));
        taskbar.setPaused(false);
        taskbar.setPaused(true);
        QTRY_COMPARE(dock.updates.size(), 6);
        QCOMPARE(dock.updates[5][1].toMap().value(QStringLiteral("urgent")), QVariant(true));
    }
};

int main(int argc, char** argv)
{
    // A session bus of this test only, so that nothing reaches a real desktop.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (bus.waitForStarted(10000) && bus.waitForReadyRead(10000))
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        TaskbarTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    bus.kill();
    bus.waitForFinished();
    return result;
}

#include "taskbar_test.moc"
