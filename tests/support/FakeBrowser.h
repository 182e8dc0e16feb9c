// SPDX-License-Identifier: MIT
// A browser that only records: every navigation, script and stop, and lets the test fire the
// events in any order.
#pragma once

#include "run/Browser.h"

#include <QList>
#include <QStringList>
#include <QUrl>

namespace ordela {

class FakeBrowser final : public Browser
{
public:
    using Browser::Browser;

    BrowserRequest navigate(const QUrl& url) override
    {
        navigations.append(url);
        if (!acceptNavigations)
            return 0;
        lastNavigation = ++lastRequest;
        return lastNavigation;
    }
    BrowserRequest executeScript(const QString& script) override
    {
        scripts.append(script);
        if (!acceptScripts)
            return 0;
        lastScript = ++lastRequest;
        return lastScript;
    }
    void stop() override { ++stopCount; }

    /// A completion of the latest navigation, or of `request` when given.
    void completeNavigation(LoadOutcome outcome = LoadOutcome::Succeeded, BrowserRequest request = 0)
    {
        const BrowserRequest of = request ? request : lastNavigation;
        Q_EMIT navigationCompleted(NavigationResult{of, navigations.isEmpty() ? QUrl() : navigations.last(), outcome});
    }
    /// The result of the latest script, or of `request` when given.
    void finishScript(const QString& resultAsJson, BrowserRequest request = 0)
    {
        Q_EMIT scriptFinished(request ? request : lastScript, resultAsJson);
    }
    void terminateRenderer(bool crashed = true) { Q_EMIT rendererTerminated(crashed); }

    QList<QUrl> navigations;
    QStringList scripts;
    int stopCount = 0;
    bool acceptNavigations = true;
    bool acceptScripts = true;
    BrowserRequest lastRequest = 0;
    BrowserRequest lastNavigation = 0;
    BrowserRequest lastScript = 0;
};

} // namespace ordela
