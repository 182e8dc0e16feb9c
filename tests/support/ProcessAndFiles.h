// SPDX-License-Identifier: MIT
// Small helpers of the tests that run the programs as their own processes and read what they wrote.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace ordela::test {

struct ProcessEnd
{
    int exitCode = -1; // -1 when the process crashed or had to be killed
    QByteArray out;
    QByteArray err;
};

/// A program the test starts ends with the test, also when the test crashes or is killed by its
/// time limit: the kernel sends it SIGKILL when the test's process goes. Call before start().
void EndWithTheTest(QProcess& process);

/// Waits for `process` to end while this thread's event loop runs, so that stand-ins living on it go
/// on answering; kills it after `timeoutMs`.
ProcessEnd WaitForEnd(QProcess& process, int timeoutMs);

/// The whole file, or "<missing>" when it cannot be read.
QByteArray ReadFileBytes(const QString& path);

/// Writes `bytes` as the whole file; a test that cannot set up its files stops at once.
void WriteFileBytes(const QString& path, const QByteArray& bytes);

} // namespace ordela::test
