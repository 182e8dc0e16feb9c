// SPDX-License-Identifier: MIT
#include "support/DirectoryProcess.h"

#include "support/ProcessAndFiles.h"
#include "support/TestTimeouts.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace ordela::test {

namespace {

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

} // namespace

QString RandomCredential(qsizetype length)
{
    static const QString alphabet = QStringLiteral("abcdefghijkmnpqrstuvwxyz23456789");
    QString text;
    for (qsizetype i = 0; i < length; ++i)
        text += alphabet.at(QRandomGenerator::global()->bounded(int(alphabet.size())));
    return text;
}

bool WriteDeployIni(const QString& path, const RunSettings& s, const DirectorySettings& directory,
                    const BrowserRestartSettings& browserRestarts)
{
    const QString text = u"[Deploy]\nMapBaseUrl=" + s.mapBaseUrl.toString() + u"\nServiceBaseUrl="
                         + s.serviceBaseUrl.toString() + u"\nServiceUser=" + s.serviceUser + u"\nServicePassword="
                         + s.servicePassword + u"\nServiceSalt=" + s.serviceSalt + u"\nAccessCheckUrl="
                         + s.accessCheckUrl.toString() + u"\nSettleMs=" + QString::number(s.settleMs)
                         + u"\nPauseMs=" + QString::number(s.pauseMs) + u"\nSkipPauseMs="
                         + QString::number(s.skipPauseMs) + u"\nLoadTimeoutMs=" + QString::number(s.loadTimeoutMs)
                         + u"\nRetryWaitMs=" + QString::number(s.retryWaitMs) + u"\nBrowserRestartLoads="
                         + QString::number(browserRestarts.restartLoads) + u"\n[Directory]\nListen=" + directory.listenHost
                         + u':' + QString::number(directory.listenPort) + u"\nDatabase=" + directory.database + u"\n";
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

DirectoryProcess::DirectoryProcess() = default;

DirectoryProcess::~DirectoryProcess()
{
    if (m_process) {
        m_process->terminate();
        if (!m_process->waitForFinished(kProcessTestTimeoutMs))
            m_process->kill();
    }
}

QByteArray DirectoryProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

bool DirectoryProcess::start(const QString& binary, const QString& folder, const RunSettings& settings,
                             const QByteArray& csv)
{
    DirectorySettings own;
    own.listenHost = QStringLiteral("127.0.0.1");
    own.listenPort = FreePort();
    own.database = QStringLiteral("directory.sqlite");
    const QString deploy = QDir(folder).filePath(QStringLiteral("directory-deploy.ini"));
    const QString csvPath = QDir(folder).filePath(QStringLiteral("directory.csv"));
    QFile csvFile(csvPath);
    if (!WriteDeployIni(deploy, settings, own) || !csvFile.open(QIODevice::WriteOnly) || csvFile.write(csv) != csv.size()) {
        m_error = QStringLiteral("cannot write the service's files in ") + folder;
        return false;
    }
    csvFile.close();

    QProcess import;
    import.start(binary, {QStringLiteral("import"), csvPath, QStringLiteral("--deploy"), deploy});
    if (!import.waitForFinished(kProcessTestTimeoutMs) || import.exitStatus() != QProcess::NormalExit
        || import.exitCode() != 0) {
        m_error = QStringLiteral("import failed: ") + QString::fromLocal8Bit(import.readAllStandardError());
        return false;
    }

    m_process = std::make_unique<QProcess>();
    EndWithTheTest(*m_process);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(binary, {QStringLiteral("--deploy"), deploy});
    if (!m_process->waitForStarted(kProcessTestTimeoutMs)) {
        m_error = QStringLiteral("the service did not start: ") + m_process->errorString();
        return false;
    }
    for (int i = 0; i < 600; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, own.listenPort);
        if (probe.waitForConnected(100)) {
            m_baseUrl = QUrl(u"http://127.0.0.1:" + QString::number(own.listenPort));
            return true;
        }
        if (m_process->state() != QProcess::Running)
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("the service does not answer: ") + QString::fromLocal8Bit(output());
    return false;
}

} // namespace ordela::test
