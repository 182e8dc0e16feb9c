// SPDX-License-Identifier: MIT
// The hidden browser in a process of its own (the ordela-browser program), so that it can be replaced.
//
// A shard of 100,000 rows keeps one browser busy for days. Whatever the engine and the map site's pages
// leave behind in that time (caches, script heaps, a slow leak in either) cannot build up: this browser
// hands its work to a child process and, every `restartLoads` navigations, lets that process end and
// starts a fresh one before the next navigation. Cookies go across: the child reports every cookie it
// sees, and a fresh child starts with all of them, session cookies included, so a site sees one
// browser throughout. A crash of the engine costs the row's load, not the run.
//
// A child that dies (crashes, killed, cannot start), or that breaks the link (sends what cannot be
// read or is of no known type, speaks another version of it, does not say hello within
// startTimeoutMs, or does not answer a ping within answerTimeoutMs while a load or a script is under
// way), is killed if need be and reported as a crashed renderer: stderr says why, the page is gone,
// and the next navigate() starts a new child.
#pragma once

#include "browser/BrowserLink.h"
#include "run/Browser.h"
#include "run/RunClock.h"
#include "settings/BrowserRestartSettings.h"
#include "settings/ProxySetting.h"
#include "settings/RunSettings.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;

namespace ordela {

struct HostedBrowserOptions
{
    QString program;       // the ordela-browser program (SettingsLocations::browserProgram); required
    QStringList arguments; // e.g. --profile FOLDER, --debug
    int restartLoads = BrowserRestartSettings().restartLoads; // navigations one process serves
    int quitWaitMs = 5000;       // how long a replaced process may take to end before it is killed
    int endWaitMs = 1000;        // the same when this browser ends: a cancel must not wait on it
    int startTimeoutMs = 30000;  // from the start to its hello
    int answerTimeoutMs = 10000; // the longest silence while something is under way, twice at most
    RunClock* clock = nullptr;   // the waits above; nullptr: the event loop's timers
    /// The network exit of every page; its password goes to the process on the link.
    std::optional<ProxySetting> proxy;
    QString proxyBypass; // the engine's bypass list; loopback stays direct without "<-loopback>"
    /// The process's pages fetch and draw only what the analysis reads ([Deploy] LeanBrowser).
    bool lean = RunSettings().leanBrowser != 0;
};

class HostedBrowser final : public Browser
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HostedBrowser)
public:
    explicit HostedBrowser(HostedBrowserOptions options, QObject* parent = nullptr);
    /// Lets the child end (it saves its cookies), killing it if it does not within endWaitMs.
    ~HostedBrowser() override;

    BrowserRequest navigate(const QUrl& url) override;
    BrowserRequest executeScript(const QString& script) override;
    void stop() override;
    /// Kills the process; the next navigate() starts a fresh one with the cookies it reported.
    void recreate() override;
    QString proxyInUse() const override { return m_processProxy; }
    /// The proxy of the processes started from now on (the engine takes it as it starts): the
    /// running one keeps its own until it is replaced.
    void setProxy(const std::optional<ProxySetting>& proxy);

    /// How many child processes were started so far, and the running one's id (0: none).
    int processesStarted() const { return m_started; }
    qint64 processId() const;

private:
    /// Where the one process that serves the pages is in its life; m_process is set in every phase
    /// but None.
    enum class Phase {
        None,     // no process: the next navigate() starts one
        Queued,   // made, not started: it waits for the retiring one to let go of the profile folder
        Starting, // started, has not said hello yet
        Serving,  // said hello in this program's version of the link
    };

    struct Waiting
    {
        QByteArray bytes;
        BrowserRequest navigation = 0; // a navigate() message: its number and address
        QUrl url;
    };

    void send(const QByteArray& bytes, BrowserRequest navigation = 0, const QUrl& url = {});
    void startProcess();
    void launch();
    void retire();
    void readMessages();
    void handle(const LinkMessage& message);
    void watch(quint64 generation);
    void processEnded(const QString& why);
    void processFailed(const QString& why);
    void forgetProcess();
    void letEnd(QProcess* process);
    bool awaitingAnswer() const { return m_openNavigation || !m_openScripts.isEmpty(); }
    bool launched() const { return m_phase == Phase::Starting || m_phase == Phase::Serving; }
    static void askToQuit(QProcess* process);

    HostedBrowserOptions m_options;
    QString m_processProxy; // the proxy m_process was started with, host:port
    std::unique_ptr<RunClock> m_ownClock;
    RunClock* m_clock = nullptr;
    Phase m_phase = Phase::None;
    QProcess* m_process = nullptr;  // serves the page, or is about to
    QProcess* m_retiring = nullptr; // ending; the next one starts once it has ended
    QList<Waiting> m_waiting;       // messages for m_process before it runs
    LinkReader m_reader;
    int m_loads = 0;        // navigations sent to m_process
    bool m_hasPage = false; // m_process has been asked for a page
    BrowserRequest m_lastRequest = 0;
    int m_started = 0;
    QMap<QString, QByteArray> m_cookies; // name, domain and path → the cookie's full form
    // Whether m_process still answers.
    quint64 m_generation = 0;            // the launch the watch's waits belong to
    bool m_heard = false;                // bytes came since the last look
    bool m_pinged = false;               // a ping went out at the last look, while something was under way
    BrowserRequest m_openNavigation = 0; // sent, not completed
    QSet<BrowserRequest> m_openScripts;  // sent, not answered
};

} // namespace ordela
