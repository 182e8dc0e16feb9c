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
    Failed,  // the server or the network failed; the page shows whatever came back
    Stopped, // stop() or a newer navigation cut the load short: no page was loaded
};

/// One completed navigation.
struct NavigationResult
{
    BrowserRequest request = 0; // the navigate() call whose page this is (also for the page's own later loads)
    QUrl url;                   // the address that finished loading
    LoadOutcome outcome = LoadOutcome::Succeeded;
};

class Browser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    virtual BrowserRequest navigate(const QUrl& url) = 0;            // 0: the engine could not start it
    virtual BrowserRequest executeScript(const QString& script) = 0; // 0: no page to run it in
    virtual void stop() = 0;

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
