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

    bool navigate(const QUrl& url) override
    {
        navigations.append(url);
        return acceptNavigations;
    }
    bool executeScript(const QString& script) override
    {
        scripts.append(script);
        return acceptScripts;
    }
    void stop() override { ++stopCount; }

    void completeNavigation(bool isSuccess = true) { Q_EMIT navigationCompleted(isSuccess); }
    void finishScript(const QString& resultAsJson) { Q_EMIT scriptFinished(resultAsJson); }

    QList<QUrl> navigations;
    QStringList scripts;
    int stopCount = 0;
    bool acceptNavigations = true;
    bool acceptScripts = true;
};

} // namespace ordela
