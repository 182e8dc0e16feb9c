// SPDX-License-Identifier: MIT
#include "browser/HostedBrowser.h"

#include "browser/BrowserLog.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ordela {

HostedBrowser::HostedBrowser(HostedBrowserOptions options, QObject* parent)
    : Browser(parent)
    , m_options(std::move(options))
{
    m_clock = m_options.clock;
    if (!m_clock) {
        m_ownClock = std::make_unique<EventLoopClock>();
        m_clock = m_ownClock.get();
    }
}

HostedBrowser::~HostedBrowser()
{
    // Its end is expected now, and nobody is left to hear of it. A process that is stopped or busy
    // gets endWaitMs in all, then is killed: a cancel of the run waits on this.
    QList<QProcess*> ending;
    for (QProcess* process : {m_process, m_retiring}) {
        if (!process)
            continue;
        disconnect(process, nullptr, this, nullptr);
        if (process->state() == QProcess::NotRunning)
            continue;
        if (process == m_process)
            askToQuit(process);
        ending.append(process);
    }
    const QDeadlineTimer deadline(m_options.endWaitMs);
    for (QProcess* process : std::as_const(ending)) {
        if (process->waitForFinished(int(deadline.remainingTime())))
            continue;
        process->kill();
        process->waitForFinished(-1); // a killed process ends, stopped or not
    }
}

qint64 HostedBrowser::processId() const
{
    return launched() ? m_process->processId() : 0;
}

BrowserRequest HostedBrowser::navigate(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return 0;
    // Only here is a process replaced: whatever the old page was doing is over once a new page is
    // asked for, and the new one needs nothing of it but the cookies.
    if (launched() && m_loads >= m_options.restartLoads) {
        qCDebug(lcBrowser) << "process" << m_process->processId() << "retires after" << m_loads << "page loads";
        retire();
    }
    if (m_phase == Phase::None)
        startProcess();
    const BrowserRequest request = ++m_lastRequest;
    qCDebug(lcBrowser).noquote() << "load" << request << "of" << LoggedUrl(url);
    send(EncodeLinkMessage(
             LinkType::Navigate,
             {{LinkField::Request, double(request)}, {LinkField::Url, QString::fromUtf8(url.toEncoded())}}),
         request, url);
    ++m_loads;
    m_hasPage = true;
    m_openNavigation = request;
    return request;
}

BrowserRequest HostedBrowser::executeScript(const QString& script)
{
    if (m_phase == Phase::None || !m_hasPage)
        return 0;
    const BrowserRequest request = ++m_lastRequest;
    send(EncodeLinkMessage(LinkType::Script, {{LinkField::Request, double(request)}}, script.toUtf8()));
    m_openScripts.insert(request);
    return request;
}

void HostedBrowser::stop()
{
    if (m_phase == Phase::None)
        return;
    if (launched()) {
        send(EncodeLinkMessage(LinkType::Stop));
        return;
    }
    // The process has not started yet: the navigation that waits for it is dropped, as a stopped
    // load is, and completes as stopped. Later, as the engine reports it.
    for (qsizetype i = m_waiting.size() - 1; i >= 0; --i) {
        const Waiting waiting = m_waiting.at(i);
        if (!waiting.navigation)
            continue;
        m_waiting.remove(i);
        if (m_openNavigation == waiting.navigation)
            m_openNavigation = 0;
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
    if (m_phase == Phase::None)
        return;
    // It did not answer, so it is not asked to quit: it is killed, and the next one starts on the
    // profile folder once this one has let go of it. Its cookies were reported as they came.
    qCDebug(lcBrowser) << "process" << processId() << "is killed and replaced";
    forgetProcess();
}

void HostedBrowser::setProxy(const std::optional<ProxySetting>& proxy)
{
    m_options.proxy = proxy;
}

void HostedBrowser::send(const QByteArray& bytes, BrowserRequest navigation, const QUrl& url)
{
    if (launched())
        m_process->write(bytes);
    else
        m_waiting.append(Waiting{bytes, navigation, url});
}

void HostedBrowser::startProcess()
{
    m_process = new QProcess(this);
    m_process->setProgram(m_options.program);
    QStringList arguments = m_options.arguments;
    if (m_options.lean)
        arguments << u"--lean"_s;
    m_processProxy = m_options.proxy ? m_options.proxy->hostPort() : QString();
    if (m_options.proxy) {
        arguments << u"--proxy-server"_s << m_options.proxy->serverText();
        if (!m_options.proxyBypass.isEmpty())
            arguments << u"--proxy-bypass"_s << m_options.proxyBypass;
    }
    m_process->setArguments(arguments);
    // Its messages, the engine's included, are the user's to see; the link has its own channel.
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
            processEnded(status == QProcess::CrashExit ? u"it crashed"_s
                                                       : u"it ended with exit code %1"_s.arg(exitCode));
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process == m_process && error == QProcess::FailedToStart)
            processEnded(process->errorString());
    });
    m_reader = LinkReader();
    m_loads = 0;
    m_hasPage = false;
    m_phase = Phase::Queued;
    // Two processes on one profile folder would fight over its files: the next waits for the last.
    if (!m_retiring)
        launch();
}

void HostedBrowser::launch()
{
    m_phase = Phase::Starting;
    ++m_started;
    m_heard = false;
    m_pinged = false;
    m_process->start();
    qCDebug(lcBrowser).noquote() << "process" << m_process->processId() << "started:" << m_options.program
                                 << (m_processProxy.isEmpty() ? u"straight out"_s
                                                              : u"through "_s + m_options.proxy->displayText());
    m_process->write(EncodeLinkMessage(LinkType::Hello, {{LinkField::Version, kLinkVersion}}));
    if (m_options.proxy && m_options.proxy->hasCredentials())
        m_process->write(EncodeLinkMessage(
            LinkType::ProxyLogin,
            {{LinkField::ProxyUser, m_options.proxy->user}, {LinkField::ProxyPassword, m_options.proxy->password}}));
    for (auto it = m_cookies.cbegin(); it != m_cookies.cend(); ++it)
        m_process->write(EncodeLinkMessage(LinkType::Cookie, {{LinkField::CookieKey, it.key()}}, it.value()));
    for (const Waiting& waiting : std::as_const(m_waiting))
        m_process->write(waiting.bytes);
    m_waiting.clear();

    const quint64 generation = ++m_generation;
    m_clock->callAfter(m_options.startTimeoutMs, this, [this, generation] {
        if (generation == m_generation && m_phase == Phase::Starting)
            processFailed(u"it did not say hello within %1 ms"_s.arg(m_options.startTimeoutMs));
    });
    m_clock->callAfter(m_options.answerTimeoutMs, this, [this, generation] { watch(generation); });
}

void HostedBrowser::watch(quint64 generation)
{
    if (generation != m_generation || !launched())
        return; // that process is gone; its successor has a watch of its own
    if (m_pinged && !m_heard) {
        processFailed(u"it did not answer for %1 ms"_s.arg(m_options.answerTimeoutMs));
        return;
    }
    // A ping only while something is under way: an idle process has nothing to answer, and the
    // engine answers it from its own loop, whatever a page's script is doing.
    m_heard = false;
    m_pinged = m_phase == Phase::Serving && awaitingAnswer();
    if (m_pinged)
        m_process->write(EncodeLinkMessage(LinkType::Ping));
    m_clock->callAfter(m_options.answerTimeoutMs, this, [this, generation] { watch(generation); });
}

void HostedBrowser::retire()
{
    QProcess* process = m_process;
    disconnect(process, nullptr, this, nullptr);
    m_process = nullptr;
    m_phase = Phase::None;
    m_openNavigation = 0;
    m_openScripts.clear();
    // What it still says is of a page nobody waits for; its cookies were reported as they came.
    askToQuit(process);
    m_clock->callAfter(m_options.quitWaitMs, process, [process] { process->kill(); });
    letEnd(process);
}

void HostedBrowser::readMessages()
{
    QProcess* const process = m_process;
    const QByteArray bytes = process->readAllStandardOutput();
    if (!bytes.isEmpty())
        m_heard = true;
    const QList<LinkMessage> messages = m_reader.feed(bytes);
    for (const LinkMessage& message : messages) {
        handle(message);
        // A slot may have replaced the process (a navigation after its last load, a recreate()),
        // or the message broke the link: what the old one said after that is of a page nobody
        // waits for.
        if (m_process != process)
            return;
    }
    if (!m_reader.error().isEmpty())
        processFailed(m_reader.error());
}

void HostedBrowser::handle(const LinkMessage& message)
{
    if (m_phase != Phase::Serving && message.type != LinkType::Hello) {
        processFailed(u"it did not begin with hello but with %1"_s.arg(LinkTypeName(message.type)));
        return;
    }
    switch (message.type) {
    case LinkType::Hello: {
        const int version = message.header.value(LinkField::Version).toInt();
        if (version != kLinkVersion) {
            processFailed(u"it speaks version %1 of the link, this program %2"_s.arg(version).arg(kLinkVersion));
            return;
        }
        m_phase = Phase::Serving;
        qCDebug(lcBrowser) << "process" << processId() << "speaks version" << version << "of the link";
        break;
    }
    case LinkType::Navigated: {
        const BrowserRequest request = message.request();
        if (request == m_openNavigation)
            m_openNavigation = 0;
        NavigationResult result = NavigationResultFromJson(message.header, request);
        result.proxy = m_processProxy;
        qCDebug(lcBrowser).noquote() << "load" << request << NavigationOutcomeText(result) << "at"
                                     << LoggedUrl(result.url);
        Q_EMIT navigationCompleted(result);
        break;
    }
    case LinkType::Scripted:
        m_openScripts.remove(message.request());
        Q_EMIT scriptFinished(message.request(), QString::fromUtf8(message.payload));
        break;
    case LinkType::Cookie:
        m_cookies.insert(message.text(LinkField::CookieKey), message.payload);
        break;
    case LinkType::CookieRemoved:
        m_cookies.remove(message.text(LinkField::CookieKey));
        break;
    case LinkType::Renderer:
        m_openScripts.clear(); // they never answer
        Q_EMIT rendererTerminated(message.header.value(LinkField::Crashed).toBool());
        break;
    case LinkType::Pong:
        break;
    case LinkType::Navigate:
    case LinkType::Script:
    case LinkType::Stop:
    case LinkType::Ping:
    case LinkType::Quit:
    case LinkType::ProxyLogin:
        processFailed(u"it sent %1, which only this side sends"_s.arg(LinkTypeName(message.type)));
        break;
    }
}

void HostedBrowser::processEnded(const QString& why)
{
    qCCritical(lcBrowser, "ordela-browser (%s): %s", qPrintable(m_options.program), qPrintable(why));
    forgetProcess();
    Q_EMIT rendererTerminated(true);
}

void HostedBrowser::processFailed(const QString& why)
{
    qCCritical(lcBrowser, "ordela-browser (%s): %s; it is ended and the next page gets a new one",
               qPrintable(m_options.program), qPrintable(why));
    forgetProcess();
    Q_EMIT rendererTerminated(true);
}

void HostedBrowser::forgetProcess()
{
    QProcess* process = m_process;
    disconnect(process, nullptr, this, nullptr);
    m_process = nullptr;
    m_waiting.clear();
    m_hasPage = false;
    m_openNavigation = 0;
    m_openScripts.clear();
    const Phase was = std::exchange(m_phase, Phase::None);
    if (was == Phase::Queued) {
        // Never started: it waited for a retiring one, which goes on ending as before.
        delete process;
        return;
    }
    process->kill();
    letEnd(process);
}

void HostedBrowser::letEnd(QProcess* process)
{
    // Deleted only once it has ended; the next process starts on the profile folder after that.
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    m_retiring = process;
    connect(process, &QProcess::finished, this, [this, process] {
        m_retiring = nullptr;
        process->deleteLater();
        if (m_phase == Phase::Queued)
            launch();
    });
}

void HostedBrowser::askToQuit(QProcess* process)
{
    // It saves its cookies and ends; the end of its input says the same should the message be lost.
    process->write(EncodeLinkMessage(LinkType::Quit));
    process->closeWriteChannel();
}

} // namespace ordela
