// SPDX-License-Identifier: MIT
#include "browser/HostedBrowser.h"

#include <QProcess>
#include <QTimer>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ordela {

namespace {

QString Text(const QJsonObject& header, const char* key)
{
    return header.value(QLatin1String(key)).toString();
}

BrowserRequest Number(const QJsonObject& header, const char* key)
{
    return BrowserRequest(header.value(QLatin1String(key)).toDouble());
}

} // namespace

HostedBrowser::HostedBrowser(HostedBrowserOptions options, QObject* parent)
    : Browser(parent)
    , m_options(std::move(options))
{
}

HostedBrowser::~HostedBrowser()
{
    // Its end is expected now, and nobody is left to hear of it.
    for (QProcess* process : {m_process, m_retiring})
        if (process)
            disconnect(process, nullptr, this, nullptr);
    if (m_process && m_launched)
        endNow(m_process, m_options.quitWaitMs);
    if (m_retiring)
        endNow(m_retiring, m_options.quitWaitMs);
}

qint64 HostedBrowser::processId() const
{
    return m_process && m_launched ? m_process->processId() : 0;
}

BrowserRequest HostedBrowser::navigate(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return 0;
    // Only here is a process replaced: whatever the old page was doing is over once a new page is
    // asked for, and the new one needs nothing of it but the cookies.
    if (m_process && m_launched && m_loads >= m_options.restartLoads)
        retire();
    if (!m_process)
        startProcess();
    const BrowserRequest request = ++m_lastRequest;
    send(EncodeLinkMessage({{u"navigate"_s, double(request)}, {u"url"_s, QString::fromUtf8(url.toEncoded())}}),
         request, url);
    ++m_loads;
    m_hasPage = true;
    return request;
}

BrowserRequest HostedBrowser::executeScript(const QString& script)
{
    if (!m_process || !m_hasPage)
        return 0;
    const BrowserRequest request = ++m_lastRequest;
    send(EncodeLinkMessage({{u"script"_s, double(request)}}, script.toUtf8()));
    return request;
}

void HostedBrowser::stop()
{
    if (!m_process)
        return;
    if (m_launched) {
        send(EncodeLinkMessage({{u"stop"_s, true}}));
        return;
    }
    // The process has not started yet: the navigation that waits for it is dropped, as a stopped
    // load is, and completes as stopped. Later, as the engine reports it.
    for (qsizetype i = m_waiting.size() - 1; i >= 0; --i) {
        const Waiting waiting = m_waiting.at(i);
        if (!waiting.navigation)
            continue;
        m_waiting.remove(i);
        NavigationResult result;
        result.request = waiting.navigation;
        result.url = waiting.url;
        result.outcome = LoadOutcome::Stopped;
        QTimer::singleShot(0, this, [this, result] { Q_EMIT navigationCompleted(result); });
        break;
    }
}

void HostedBrowser::recreate()
{
    QProcess* process = m_process;
    if (!process)
        return;
    m_process = nullptr;
    m_waiting.clear();
    m_hasPage = false;
    disconnect(process, nullptr, this, nullptr);
    if (!m_launched) {
        // Never started: it waits for a retiring one, which goes on ending as before.
        delete process;
        return;
    }
    m_launched = false;
    // It did not answer, so it is not asked to quit: it is killed, and the next one starts on the
    // profile folder once this one has let go of it. Its cookies were reported as they came.
    m_retiring = process;
    connect(process, &QProcess::finished, this, [this, process] {
        m_retiring = nullptr;
        process->deleteLater();
        if (m_process && !m_launched)
            launch();
    });
    process->kill();
}

void HostedBrowser::send(const QByteArray& bytes, BrowserRequest navigation, const QUrl& url)
{
    if (m_launched)
        m_process->write(bytes);
    else
        m_waiting.append(Waiting{bytes, navigation, url});
}

void HostedBrowser::startProcess()
{
    m_process = new QProcess(this);
    m_process->setProgram(m_options.program);
    m_process->setArguments(m_options.arguments);
    // Its messages, the engine's included, are the user's to see; the protocol has its own channel.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child ends with this process, however this one ends: a child left behind would keep the
    // browser profile in use by the next run. In a process group of its own, a Ctrl-C at the
    // terminal reaches only this process, which cancels the run and then ends the child itself.
    const pid_t parent = ::getpid();
    m_process->setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
    });
    QProcess* process = m_process;
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == m_process)
            readMessages();
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process == m_process)
            processEnded(status == QProcess::CrashExit ? u"it crashed"_s : u"it ended with exit code %1"_s.arg(exitCode));
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process == m_process && error == QProcess::FailedToStart)
            processEnded(process->errorString());
    });
    m_reader = LinkReader();
    m_loads = 0;
    m_hasPage = false;
    m_launched = false;
    // Two processes on one profile folder would fight over its files: the next waits for the last.
    if (!m_retiring)
        launch();
}

void HostedBrowser::launch()
{
    m_launched = true;
    ++m_started;
    m_process->start();
    for (auto it = m_cookies.cbegin(); it != m_cookies.cend(); ++it)
        m_process->write(EncodeLinkMessage({{u"cookie"_s, it.key()}}, it.value()));
    for (const Waiting& waiting : std::as_const(m_waiting))
        m_process->write(waiting.bytes);
    m_waiting.clear();
}

void HostedBrowser::retire()
{
    QProcess* process = m_process;
    m_process = nullptr;
    m_retiring = process;
    // What it still says is of a page nobody waits for; its cookies were reported as they came.
    disconnect(process, nullptr, this, nullptr);
    askToQuit(process);
    QTimer::singleShot(m_options.quitWaitMs, process, [process] { process->kill(); });
    connect(process, &QProcess::finished, this, [this, process] {
        m_retiring = nullptr;
        process->deleteLater();
        if (m_process && !m_launched)
            launch();
    });
}

void HostedBrowser::readMessages()
{
    QProcess* const process = m_process;
    const QList<LinkMessage> messages = m_reader.feed(process->readAllStandardOutput());
    for (const LinkMessage& message : messages) {
        handle(message);
        // A slot may have replaced the process (a navigation after its last load): what the old
        // one said after that is of a page nobody waits for.
        if (m_process != process)
            return;
    }
    if (!m_reader.error().isEmpty()) {
        processEnded(m_reader.error());
        process->kill();
    }
}

void HostedBrowser::handle(const LinkMessage& message)
{
    const QJsonObject& header = message.header;
    if (header.contains(u"navigated"))
        Q_EMIT navigationCompleted(NavigationResultFromJson(header, Number(header, "navigated")));
    else if (header.contains(u"scripted"))
        Q_EMIT scriptFinished(Number(header, "scripted"), QString::fromUtf8(message.payload));
    else if (header.contains(u"cookie"))
        m_cookies.insert(Text(header, "cookie"), message.payload);
    else if (header.contains(u"cookieRemoved"))
        m_cookies.remove(Text(header, "cookieRemoved"));
    else if (header.contains(u"renderer"))
        Q_EMIT rendererTerminated(Text(header, "renderer") == u"crashed");
}

void HostedBrowser::processEnded(const QString& why)
{
    qCritical("ordela-browser (%s): %s", qPrintable(m_options.program), qPrintable(why));
    QProcess* process = m_process;
    m_process = nullptr;
    m_launched = false;
    m_waiting.clear();
    m_hasPage = false;
    disconnect(process, nullptr, this, nullptr);
    process->deleteLater();
    Q_EMIT rendererTerminated(true);
}

void HostedBrowser::askToQuit(QProcess* process)
{
    // It saves its cookies and ends; the end of its input says the same should the message be lost.
    process->write(EncodeLinkMessage({{u"quit"_s, true}}));
    process->closeWriteChannel();
}

void HostedBrowser::endNow(QProcess* process, int waitMs)
{
    if (process->state() == QProcess::NotRunning)
        return;
    askToQuit(process);
    if (!process->waitForFinished(waitMs)) {
        process->kill();
        process->waitForFinished(waitMs);
    }
}

} // namespace ordela
