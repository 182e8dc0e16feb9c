// SPDX-License-Identifier: MIT
#include "support/ProcessAndFiles.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace ordela::test {

void EndWithTheTest(QProcess& process)
{
    // The modifier runs in the child between fork and exec, which is why it must be set before
    // start(); the kill signal then comes from the kernel, with no help from this process.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

ProcessEnd WaitForEnd(QProcess& process, int timeoutMs)
{
    // qWaitFor spins the event loop while waiting; on timeout the process is killed and reaped, so
    // its exit status reads as a crash.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    ProcessEnd end;
    // A crashed or killed process reports -1, never the exit code of an abnormal end.
    end.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    end.out = process.readAllStandardOutput();
    end.err = process.readAllStandardError();
    return end;
}

QByteArray ReadFileBytes(const QString& path)
{
    QFile file(path);
    // A fixed marker instead of an empty array, so an unreadable file never compares equal to an
    // empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write fails the same way as a failed open, and qFatal ends the test program.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace ordela::test
