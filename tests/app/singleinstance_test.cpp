// SPDX-License-Identifier: MIT
// One copy of the program at a time: the lock itself, and the real program started twice.
#include "app/SingleInstance.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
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
};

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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "singleinstance_test.moc"
