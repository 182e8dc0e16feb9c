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
    /// Counted; what the dropped page had not yet answered never arrives.
    void recreate() override
    {
        ++recreateCount;
        droppedUpTo = lastRequest;
    }

    /// A completion of the latest navigation, or of `request` when given, at the address asked for.
    void completeNavigation(LoadOutcome outcome = LoadOutcome::Succeeded, BrowserRequest request = 0)
    {
        NavigationResult result = latest(request);
        result.outcome = outcome;
        if (outcome == LoadOutcome::Failed) {
            result.errorDomain = LoadErrorDomain::Connection;
            result.errorCode = -102;
        }
        emitNavigation(result);
    }
    /// The latest navigation's server answered with an HTTP status of 400 or above.
    void refuseNavigation(int httpStatus)
    {
        NavigationResult result = latest(0);
        result.outcome = LoadOutcome::Failed;
        result.errorDomain = LoadErrorDomain::HttpStatus;
        result.errorCode = httpStatus;
        emitNavigation(result);
    }
    /// The latest navigation ended at another address (a redirect).
    void completeNavigationAt(const QUrl& url)
    {
        NavigationResult result = latest(0);
        result.url = url;
        emitNavigation(result);
    }
    /// Any completion, for the latest navigation.
    void completeNavigationWith(NavigationResult result)
    {
        result.request = lastNavigation;
        emitNavigation(result);
    }
    /// The result of the latest script, or of `request` when given.
    void finishScript(const QString& resultAsJson, BrowserRequest request = 0)
    {
        if (!request)
            request = lastScript;
        if (!dropped(request))
            Q_EMIT scriptFinished(request, resultAsJson);
    }
    void terminateRenderer(bool crashed = true) { Q_EMIT rendererTerminated(crashed); }
    bool dropped(BrowserRequest request) const { return request != 0 && request <= droppedUpTo; }
    /// Emits, unless the request belongs to a page recreate() dropped.
    void emitNavigation(const NavigationResult& result)
    {
        if (!dropped(result.request))
            Q_EMIT navigationCompleted(result);
    }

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
    int recreateCount = 0;
    BrowserRequest droppedUpTo = 0; // requests up to this one belong to a dropped page
    bool acceptNavigations = true;
    bool acceptScripts = true;
    BrowserRequest lastRequest = 0;
    BrowserRequest lastNavigation = 0;
    BrowserRequest lastScript = 0;
};

} // namespace ordela
