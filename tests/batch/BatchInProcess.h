// SPDX-License-Identifier: MIT
// ordela-batch's commands run inside the test's process, as the program runs them, with their
// output caught in files of their own: for what needs no page (refusals, option errors, merge,
// status), without starting a process or a browser.
#pragma once

#include "batch/BatchProgram.h"
#include "support/FakeBrowser.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace ordela::test {

struct CommandEnd
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    int browsersStarted = 0; // the run asked for its browser
    int pagesAsked = 0;      // pages the run asked its browser for
};

/// A browser that loads nothing: a run that gets as far as its first page waits for ever, so the
/// caller's guard ends it.
class IdleRunBrowser final : public RunBrowser
{
public:
    explicit IdleRunBrowser(int* pagesAsked)
        : m_pagesAsked(pagesAsked)
    {}
    ~IdleRunBrowser() override { *m_pagesAsked = int(m_browser.navigations.size()); }
    Browser& browser() override { return m_browser; }
    void switchProxy(const ProxySetting&) override {}

private:
    FakeBrowser m_browser;
    int* m_pagesAsked;
};

inline QByteArray ReadAll(std::FILE* file)
{
    QByteArray bytes;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, qsizetype(n));
    return bytes;
}

/// `arguments` as ordela-batch gets them after its name; settings, logs and the default browser
/// profile under `folder`. A run that reaches its event loop is ended after `guardMs` with exit -2.
inline CommandEnd RunBatchInProcess(const QStringList& arguments, const QString& folder, int guardMs = 20000)
{
    SettingsLocations locations;
    locations.settingsFolder = folder;
    locations.workFolder = folder;
    locations.deployPath = QDir(folder).filePath(QStringLiteral("deploy.ini"));
    CommandEnd end;
    RunSubcommand run(locations, QDir(folder).filePath(QStringLiteral("browser-profile")),
                      [&end](const BatchOptions&, const BatchPlan&) {
                          ++end.browsersStarted;
                          return Result<std::unique_ptr<RunBrowser>>(std::make_unique<IdleRunBrowser>(&end.pagesAsked));
                      });
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    if (!out || !err)
        return end;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-2); });
    guard.start(guardMs);
    end.exitCode = RunBatchProgram(arguments, run, CommandStreams{out.get(), err.get(), false, false});
    end.out = ReadAll(out.get());
    end.err = ReadAll(err.get());
    return end;
}

} // namespace ordela::test
