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

    /// A completion of the latest navigation, or of `request` when given, at the address asked for.
    void completeNavigation(LoadOutcome outcome = LoadOutcome::Succeeded, BrowserRequest request = 0)
    {
        NavigationResult result = latest(request);
        result.outcome = outcome;
        if (outcome == LoadOutcome::Failed) {
            result.errorDomain = LoadErrorDomain::Connection;
            result.errorCode = -102;
        }
        Q_EMIT navigationCompleted(result);
    }
    /// The latest navigation's server answered with an HTTP status of 400 or above.
    void refuseNavigation(int httpStatus)
    {
        NavigationResult result = latest(0);
        result.outcome = LoadOutcome::Failed;
        result.errorDomain = LoadErrorDomain::HttpStatus;
        result.errorCode = httpStatus;
        Q_EMIT navigationCompleted(result);
    }
    /// The latest navigation ended at another address (a redirect).
    void completeNavigationAt(const QUrl& url)
    {
        NavigationResult result = latest(0);
        result.url = url;
        Q_EMIT navigationCompleted(result);
    }
    /// Any completion, for the latest navigation.
    void completeNavigationWith(NavigationResult result)
    {
        result.request = lastNavigation;
        Q_EMIT navigationCompleted(result);
    }
    /// The result of the latest script, or of `request` when given.
    void finishScript(const QString& resultAsJson, BrowserRequest request = 0)
    {
        Q_EMIT scriptFinished(request ? request : lastScript, resultAsJson);
    }
    void terminateRenderer(bool crashed = true) { Q_EMIT rendererTerminated(crashed); }

    NavigationResult latest(BrowserRequest request) const
    {
        NavigationResult result;
        result.request = request ? request : lastNavigation;
        result.url = navigations.isEmpty() ? QUrl() : navigations.last();
        return result;
    }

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
