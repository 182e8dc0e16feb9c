// SPDX-License-Identifier: MIT
#include "support/BatchRunFixture.h"

#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace ordela::test {

using namespace Qt::StringLiterals;

BatchRunFixture::BatchRunFixture(const QString& batchBinary, const QString& directoryBinary)
    : m_batchBinary(batchBinary)
    , m_directoryBinary(directoryBinary)
{}

void BatchRunFixture::setUp(const Options& options)
{
    m_profilePerProcess = options.profilePerProcess;
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    QVERIFY2(m_sites.start(m_folder->path(), m_directoryBinary, options.sites), qPrintable(m_sites.errorString()));
    QVERIFY(m_sites.writeRunFiles(m_folder->path()));
}

QProcessEnvironment BatchRunFixture::environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"XDG_DATA_HOME"_s, m_profilePerProcess ? path(u"profile-%1"_s.arg(++m_profiles)) : path(u"profile"_s));
    env.insert(u"PATH"_s, QFileInfo(m_batchBinary).absolutePath() + u':' + env.value(u"PATH"_s));
    return env;
}

std::unique_ptr<QProcess> BatchRunFixture::startProgram(const QString& program, const QStringList& arguments,
                                                        const QProcessEnvironment& env, const QString& workingFolder,
                                                        Group group)
{
    auto process = std::make_unique<QProcess>();
    if (group == Group::OwnAsAtATerminal) {
        process->setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
    } else {
        EndWithTheTest(*process);
    }
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(workingFolder.isEmpty() ? folder() : workingFolder);
    process->start(program, arguments);
    return process;
}

std::unique_ptr<QProcess> BatchRunFixture::startBatch(const QStringList& arguments, Group group)
{
    return startProgram(m_batchBinary, arguments, environment(), {}, group);
}

ProcessEnd BatchRunFixture::runBatch(const QStringList& arguments, int timeoutMs)
{
    auto process = startBatch(arguments);
    return WaitForEnd(*process, timeoutMs);
}

QStringList BatchRunFixture::arguments(const QString& output, const QStringList& more, const QString& deploy) const
{
    const QStringList columns{u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s, u"0"_s};
    return QStringList{listPath()} + columns
        + QStringList{u"--output"_s, output, u"--deploy"_s, deploy.isEmpty() ? deployPath() : deploy} + more;
}

} // namespace ordela::test
