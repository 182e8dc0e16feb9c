// SPDX-License-Identifier: MIT
// What every suite that runs ordela-batch as its own process starts from: a temporary folder with the
// stand-ins of the full list running in it and the run files beside them, and the programs started
// there as a user starts them, each one ending with the test.
#pragma once

#include "support/FullListSites.h"
#include "support/ProcessAndFiles.h"
#include "support/TestTimeouts.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace ordela::test {

class BatchRunFixture final
{
public:
    struct Options
    {
        FullListSites::Options sites{.nullCaptureOnce = false}; // every first page leaves something to capture
        /// Every process a browser profile of its own, as on a machine of its own; otherwise the
        /// suite's processes share one (still the test's own, never the user's).
        bool profilePerProcess = false;
    };

    /// Where a started program sits among the processes.
    enum class Group {
        Test,             ///< in the test's process group
        OwnAsAtATerminal, ///< in a group of its own, as a shell starts a command: a signal to the
                          ///< group reaches every process in it, as a Ctrl-C does
    };

    BatchRunFixture(const QString& batchBinary, const QString& directoryBinary);

    /// Makes the folder, starts the sites in it and writes "list.csv" and "deploy.ini" there. Called
    /// from initTestCase: a failure fails the calling test function, which skips the whole suite.
    void setUp(const Options& options);
    void setUp() { setUp(Options()); }

    FullListSites& sites() { return m_sites; }
    const FullListSites& sites() const { return m_sites; }
    QString folder() const { return m_folder->path(); }
    QString path(const QString& name) const { return m_folder->filePath(name); }
    QString listPath() const { return path(QStringLiteral("list.csv")); }
    QString deployPath() const { return path(QStringLiteral("deploy.ini")); }
    QString batchBinary() const { return m_batchBinary; }

    /// The environment of a program the test starts: its browser profile in the folder, and
    /// ordela-batch's folder first on PATH, where the deployment's scripts find it.
    QProcessEnvironment environment();

    /// `program` started in `workingFolder` (the fixture's folder when empty); it ends with the test.
    std::unique_ptr<QProcess> startProgram(const QString& program, const QStringList& arguments,
                                           const QProcessEnvironment& env, const QString& workingFolder = {},
                                           Group group = Group::Test);
    /// ordela-batch started in the folder with environment().
    std::unique_ptr<QProcess> startBatch(const QStringList& arguments, Group group = Group::Test);
    /// ordela-batch run to its end; killed after `timeoutMs`.
    ProcessEnd runBatch(const QStringList& arguments, int timeoutMs = kBatchTestTimeoutMs);

    /// The arguments of a run over the list with its key column: --company 1 --address 2 --key 0,
    /// `output`, the settings `deploy` (deploy.ini when empty), then `more`.
    QStringList arguments(const QString& output, const QStringList& more = {}, const QString& deploy = {}) const;

private:
    QString m_batchBinary;
    QString m_directoryBinary;
    std::unique_ptr<QTemporaryDir> m_folder;
    FullListSites m_sites;
    bool m_profilePerProcess = false;
    int m_profiles = 0;
};

} // namespace ordela::test
