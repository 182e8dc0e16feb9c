// SPDX-License-Identifier: MIT
// Whole runs through the real engine against the stand-in map site, measured from the outside:
//   run_soak overhead [ROWS]   default waits: wall time against the sum of page loads and waits
//   run_soak soak [ROWS]       shortened waits: memory, open files and live objects as the rows go by
// Not a timed test; run it by hand on a quiet machine and read the figures it prints.
#include "ProcStatus.h"
#include "run/ExtractionRun.h"
#include "run/webengine/SharedBrowserProfile.h"
#include "run/webengine/WebEngineBrowser.h"
#include "run/webengine/WebEnginePage.h"
#include "run/webengine/WebEngineEnvironment.h"

#include "../tests/support/MapStandIn.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace ordela;
using namespace ordela::test;

namespace {

class Dialogs final : public UserDialogs
{
public:
    MessageAnswer showMessage(const QString& text, const QString&, MessageIcon, MessageButtons buttons) override
    {
        if (buttons == MessageButtons::Ok)
            std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return MessageAnswer::No;
    }
    std::optional<QString> getOpenFileName(const FileDialogRequest&) override { return std::nullopt; }
    std::optional<QString> getSaveFileName(const FileDialogRequest&) override { return output; }
    QString output;
};

int OpenFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

} // namespace

int main(int argc, char** argv)
{
    ConfigureWebEngineEnvironment();
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool soak = args.value(1) == u"soak";
    const int rows = args.size() > 2 ? args.at(2).toInt() : (soak ? 2000 : 30);

    QTemporaryDir dir;
    MapStandIn map;
    const QString company = QStringLiteral("山田商店");
    const QString address = QStringLiteral("東京都港区芝公園4-2-8");
    map.add(company, MapStandIn::Page::SearchResults, QStringLiteral("03-1111-1111"), company, address);
    {
        QFile list(dir.filePath(QStringLiteral("list.csv")));
        list.open(QIODevice::WriteOnly);
        list.write("\xEF\xBB\xBFNo,会社,住所\r\n");
        for (int i = 0; i < rows; ++i)
            list.write(QByteArray::number(i) + ',' + company.toUtf8() + ',' + address.toUtf8() + "\r\n");
    }

    SharedBrowserProfile profile(dir.filePath(QStringLiteral("profile")));
    WebEngineBrowser browser(profile.profile());
    Dialogs dialogs;
    dialogs.output = dir.filePath(QStringLiteral("result.csv"));
    RunSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    setup.deploy.mapBaseUrl = map.baseUrl();
    if (soak) {
        setup.deploy.settleMs = 20;
        setup.deploy.pauseMs = 10;
    }
    setup.programFolder = dir.path();

    // Page loads as the browser reports them: from each navigate() to its first completion.
    qint64 loadMs = 0;
    QElapsedTimer loadClock;
    bool loading = false;
    QObject::connect(&browser, &Browser::navigationCompleted, [&](const NavigationResult&) {
        if (loading) {
            loadMs += loadClock.elapsed();
            loading = false;
        }
    });
    struct Probe final : RunView
    {
        std::function<void(int)> onRow;
        void rowFinished(int row, RowOutcome) override { onRow(row); }
    } view;
    setup.view = &view;
    ExtractionRun run(setup);
    QObject::connect(browser.page(), &QWebEnginePage::loadStarted, [&] {
        if (!loading) {
            loading = true;
            loadClock.start();
        }
    });

    long rssWarm = 0;
    int filesWarm = 0;
    int objectsWarm = 0;
    const int warmRow = std::min(200, rows / 10);
    view.onRow = [&](int row) {
        if (!soak)
            return;
        if (row == warmRow) {
            rssWarm = bench::StatusKiB("VmRSS");
            filesWarm = OpenFiles();
            objectsWarm = int(run.children().size() + browser.children().size());
        }
        if ((row + 1) % 250 == 0)
            std::printf("row %5d  rss %6ld kB  open files %d  run/browser children %lld\n", row + 1,
                        bench::StatusKiB("VmRSS"), OpenFiles(), qlonglong(run.children().size() + browser.children().size()));
        std::fflush(stdout);
    };

    RunRequest request;
    request.listPath = dir.filePath(QStringLiteral("list.csv"));
    request.columns = ColumnBindings{0, 1, 2};
    QSignalSpy finished(&run, &ExtractionRun::finished);
    QElapsedTimer wall;
    wall.start();
    run.Start(request);
    finished.wait(24 * 3600 * 1000);
    const qint64 wallMs = wall.elapsed();
    const qint64 waitsMs = qint64(rows) * (setup.deploy.settleMs + setup.deploy.pauseMs);
    std::printf("rows %d  wall %lld ms  page loads %lld ms  prescribed waits %lld ms  overhead %.2f %% (%.1f ms per row)\n",
                run.RowsWritten(), qlonglong(wallMs), qlonglong(loadMs), qlonglong(waitsMs),
                100.0 * double(wallMs - loadMs - waitsMs) / double(loadMs + waitsMs),
                double(wallMs - loadMs - waitsMs) / rows);
    if (soak)
        std::printf("after warm-up (row %d): rss %ld kB, open files %d, children %d; at the end: rss %ld kB (%+.1f %%), "
                    "open files %d, children %lld\n",
                    warmRow, rssWarm, filesWarm, objectsWarm, bench::StatusKiB("VmRSS"),
                    100.0 * double(bench::StatusKiB("VmRSS") - rssWarm) / double(rssWarm), OpenFiles(),
                    qlonglong(run.children().size() + browser.children().size()));
    return run.RowsWritten() == rows ? 0 : 1;
}
