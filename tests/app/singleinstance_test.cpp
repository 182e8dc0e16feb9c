// SPDX-License-Identifier: MIT
// One copy of the program at a time: the lock itself, and the real program started twice.
#include "app/SingleInstance.h"
#include "support/ProcessAndFiles.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace ordela;

namespace {

// The process id written in a lock file, or 0.
qint64 lockOwner(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readLine().trimmed().toLongLong();
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lock_secondHolderFailsUntilFirstReleases();
    void program_secondStartExitsWithOne_crashLeavesNoStaleLock();
    void handOver_fileOfALaterStart_reachesTheRunningCopy();
    void program_secondStartWithAList_handsItToTheFirstWindow();
    void helpAndVersion_printWithoutADisplay_data();
    void helpAndVersion_printWithoutADisplay();
};

namespace {

// The environment of a program started by the tests: its own runtime folder and home, no display.
QProcessEnvironment ProgramEnvironment(const QString& runtime, const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

void TestSingleInstance::lock_secondHolderFailsUntilFirstReleases()
{
    QTemporaryDir dir;
    auto first = std::make_unique<SingleInstanceLock>(QStringLiteral("Ordela_Search"), dir.path());
    QVERIFY(first->tryAcquire());
    QCOMPARE(first->fileName(), dir.filePath(QStringLiteral("Ordela_Search.lock")));
    SingleInstanceLock second(QStringLiteral("Ordela_Search"), dir.path());
    QVERIFY(!second.tryAcquire());
    first.reset();
    QVERIFY(second.tryAcquire());
}

void TestSingleInstance::program_secondStartExitsWithOne_crashLeavesNoStaleLock()
{
    // A private runtime folder, so a copy the user runs elsewhere is not disturbed.
    QTemporaryDir runtime;
    QTemporaryDir home;
    QVERIFY(runtime.isValid() && home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString lockPath = runtime.filePath(QStringLiteral("Ordela_Search.lock"));

    auto start = [&](QProcess& process) {
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(ORDELA_EXE));
        process.start();
        return process.waitForStarted(10000);
    };

    QProcess first;
    QVERIFY(start(first));
    QTRY_COMPARE_WITH_TIMEOUT(lockOwner(lockPath), first.processId(), 20000);

    QProcess second;
    QVERIFY(start(second));
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    // Nothing shown, nothing said.
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QCOMPARE(second.readAllStandardError(), QByteArray());
    QCOMPARE(first.state(), QProcess::Running);

    // A copy that dies without cleaning up leaves its lock file; the next start takes it over.
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    QVERIFY(QFile::exists(lockPath));

    QProcess third;
    QVERIFY(start(third));
    QTRY_COMPARE_WITH_TIMEOUT(lockOwner(lockPath), third.processId(), 20000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    QVERIFY(third.waitForFinished(10000));
}

// The running copy's mailbox, here in the test, and the real program started later with files.
void TestSingleInstance::handOver_fileOfALaterStart_reachesTheRunningCopy()
{
    QTemporaryDir runtime;
    QTemporaryDir home;
    QVERIFY(runtime.isValid() && home.isValid());
    SingleInstanceLock lock(QStringLiteral("Ordela_Search"), runtime.path());
    QVERIFY(lock.tryAcquire());

    const auto later = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(ProgramEnvironment(runtime.path(), home.path()));
        process.setWorkingDirectory(home.path());
        test::EndWithTheTest(process);
        process.start(QStringLiteral(ORDELA_EXE), arguments);
        return test::WaitForEnd(process, 20000);
    };
    // Nobody listens yet (a copy of an earlier version): turned away as before.
    QCOMPARE(later({QStringLiteral("list.csv")}).exitCode, 1);

    InstanceMailbox mailbox;
    QVERIFY(mailbox.listen(lock.socketName()));
    QSignalSpy received(&mailbox, &InstanceMailbox::filesReceived);
    // A relative name arrives as the later start saw it: in its own working folder.
    const test::ProcessEnd handed = later({QStringLiteral("一覧 1.csv")});
    QCOMPARE(handed.exitCode, 0);
    QCOMPARE(handed.err, QByteArray());
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received[0][0].toStringList(), QStringList{home.filePath(QStringLiteral("一覧 1.csv"))});

    // Without a file the rule stays: exit 1, nothing handed over.
    QCOMPARE(later({}).exitCode, 1);
    QTest::qWait(100);
    QCOMPARE(received.size(), 1);
}

// Two starts of the real program: the second hands its list to the first window, which loads it,
// and ends with 0; the first goes on running.
void TestSingleInstance::program_secondStartWithAList_handsItToTheFirstWindow()
{
    QTemporaryDir runtime;
    QTemporaryDir home;
    QTemporaryDir portable; // a copy of the program with its own vesk.ini, asking for the debug outputs
    QVERIFY(runtime.isValid() && home.isValid() && portable.isValid());
    const QString program = portable.filePath(QStringLiteral("ordela"));
    QVERIFY(QFile::copy(QStringLiteral(ORDELA_EXE), program));
    test::WriteFileBytes(portable.filePath(QStringLiteral("vesk.ini")), "[Config]\r\ndbg=1\r\n");
    const QString list = home.filePath(QStringLiteral("list.csv"));
    test::WriteFileBytes(list, "No,会社名,住所\r\n1,山田商店,東京都港区芝公園4-2-8\r\n");
    const QString lockPath = runtime.filePath(QStringLiteral("Ordela_Search.lock"));

    QProcess first;
    first.setProcessEnvironment(ProgramEnvironment(runtime.path(), home.path()));
    test::EndWithTheTest(first);
    first.start(program, {});
    QVERIFY(first.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(lockOwner(lockPath), first.processId(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(runtime.filePath(QStringLiteral("Ordela_Search.socket"))), 20000);

    QProcess second;
    second.setProcessEnvironment(ProgramEnvironment(runtime.path(), home.path()));
    test::EndWithTheTest(second);
    second.start(program, {list});
    const test::ProcessEnd handed = test::WaitForEnd(second, 20000);
    QCOMPARE(handed.exitCode, 0);
    QCOMPARE(handed.out, QByteArray());
    QByteArray said;
    const QByteArray loaded
        = "ordela: a later start handed over " + list.toLocal8Bit() + "; the list is " + list.toLocal8Bit() + "\n";
    QTRY_VERIFY_WITH_TIMEOUT((said += first.readAllStandardError()).contains(loaded), 20000);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    QVERIFY(first.waitForFinished(10000));
}

void TestSingleInstance::helpAndVersion_printWithoutADisplay_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("begins");
    QTest::newRow("--help") << QStringLiteral("--help") << QByteArray("Usage: ordela [LIST.csv]\n");
    QTest::newRow("--version") << QStringLiteral("--version") << QByteArray("ordela ");
}

// No display and no platform plugin to fall back on: both print and end with 0, and they take no
// lock (a running copy makes no difference).
void TestSingleInstance::helpAndVersion_printWithoutADisplay()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, begins);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    SingleInstanceLock lock(QStringLiteral("Ordela_Search"), runtime.path());
    QVERIFY(lock.tryAcquire());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess process;
    process.setProcessEnvironment(env);
    test::EndWithTheTest(process);
    process.start(QStringLiteral(ORDELA_EXE), {argument});
    const test::ProcessEnd end = test::WaitForEnd(process, 20000);
    QCOMPARE(end.exitCode, 0);
    QVERIFY2(end.out.startsWith(begins), end.out.constData());
    QCOMPARE(end.err, QByteArray());
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "singleinstance_test.moc"
