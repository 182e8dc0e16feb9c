// SPDX-License-Identifier: MIT
// The hidden browser as the run sees it: three operations and the events it reacts to.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

namespace ordela {

/// Names one navigate() or executeScript() call; 0 means the call could not be started.
/// Numbers only grow, so an event of an earlier call never carries the number of a later one.
using BrowserRequest = quint64;

enum class LoadOutcome {
    Succeeded,
    Failed,  // the server or the network failed, or the server refused (HTTP 400 and above)
    Stopped, // stop() or a newer navigation cut the load short: no page was loaded
};

/// Where a failed load's error comes from, as the engine tells it.
enum class LoadErrorDomain {
    None,
    Internal,
    Connection, // refused, reset, closed without an answer, timed out in the network stack
    Certificate,
    Http, // the HTTP exchange itself broke (a malformed answer)
    Ftp,
    Dns,
    HttpStatus, // the server answered, with a status of 400 or above (the code is that status)
};

/// One completed navigation.
struct NavigationResult
{
    BrowserRequest request = 0; // the navigate() call whose page this is (also for the page's own later loads)
    QUrl url;                   // the address that finished loading, after any redirects
    LoadOutcome outcome = LoadOutcome::Succeeded;
    LoadErrorDomain errorDomain = LoadErrorDomain::None;
    int errorCode = 0;      // the engine's error number, or the HTTP status for LoadErrorDomain::HttpStatus
    bool errorPage = false; // what the page shows is the engine's own error page
    QString proxy;          // the proxy the load went through, host:port; empty: none

    /// The main frame's HTTP status when the server refused (400 and above); 0 otherwise.
    int httpStatus() const { return errorDomain == LoadErrorDomain::HttpStatus ? errorCode : 0; }
};

class Browser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    virtual BrowserRequest navigate(const QUrl& url) = 0;            // 0: the engine could not start it
    virtual BrowserRequest executeScript(const QString& script) = 0; // 0: no page to run it in
    /// Stops the load under way; its completion then comes with LoadOutcome::Stopped.
    virtual void stop() = 0;
    /// The page or its process did not answer in time: drop it and start afresh on the same
    /// profile (cookies kept). Events of the dropped page never arrive; the next navigate() goes
    /// to the new one.
    virtual void recreate() = 0;
    /// The proxy every load goes through now, host:port; empty: none. Said when a load of the map
    /// site ends without a word of whose fault it is.
    virtual QString proxyInUse() const { return {}; }

Q_SIGNALS:
    void navigationCompleted(const ordela::NavigationResult& result);
    /// The script's value as JSON text; "null" or empty when nothing came back.
    void scriptFinished(ordela::BrowserRequest request, const QString& resultAsJson);
    /// The page's renderer process ended (crashed or killed). The page is blank until the next
    /// navigate(), which starts a new renderer; scripts asked for before it never answer.
    void rendererTerminated(bool crashed);
};

} // namespace ordela

Q_DECLARE_METATYPE(ordela::NavigationResult)
