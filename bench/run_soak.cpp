// SPDX-License-Identifier: MIT
// Whole runs through the real engine against the stand-in map site, measured from the outside:
//   run_soak overhead [ROWS] [distinct] [hosted]
//                              default waits: wall time against the sum of page loads and waits, with
//                              the engine in this process (as the window has it) or, "hosted", the
//                              batch runner's browser process. A page load is timed from the run's
//                              navigate() to the browser's first completion, whichever browser it is.
//   run_soak soak [ROWS] [distinct] [EXPERIMENT]
//                              shortened waits: memory (this process, the browser's processes below it,
//                              the heap in use), open files and live objects as the rows go by, and the
//                              growth per 1,000 rows after warm-up. "distinct": every row its own company
//                              (its own query address, as in a real list). The browser is the batch
//                              runner's: ordela-browser, a fresh one every BrowserRestartLoads (500)
//                              loads. EXPERIMENT: "inprocess" drives the engine in this process, as the
//                              window does; with it, after each load, "history" clears the navigation
//                              history, "visited" the visited links; "nocache" runs without an HTTP
//                              cache, "diskcache" with one on the disk (the profile keeps it in memory;
//                              both also for "overhead" in this process).
//   run_soak isolate ROWS distinct [otr|data|-] loads|scripts
//                              the browser alone, without a run: ROWS page loads, or ROWS captures of one
//                              page; "otr" on a profile that keeps nothing on the disk, "data" loads
//                              data: URLs instead of the stand-in's pages.
//   run_soak capture [COUNT]   the capture of a 3 MB page, COUNT times (default 30), by the engine in
//                              this process and by the batch runner's browser process: milliseconds per
//                              capture, what the trip across the processes costs.
// Not a timed test; run it by hand on a quiet machine and read the figures it prints. With
// ORDELA_BENCH_SMOKE=1 (CTest, label "bench") every mode runs a few rows with short waits and checks
// only that the run wrote every row, that page loads were measured and that the hosted browser was
// replaced as told.
#include "Smoke.h"
#include "ProcStatus.h"
#include "analysis/OutsideServices.h"
#include "run/ExtractionRun.h"
#include "browser/HostedBrowser.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "browser/webengine/WebEnginePage.h"
#include "browser/webengine/WebEngineEnvironment.h"
#include "settings/BrowserRestartSettings.h"
#include "settings/SettingsLocations.h"

#include "../tests/support/MapStandIn.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>

#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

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

// The browser the run drives, passed through, with each page load timed from navigate() to the first
// completion of that navigation: the same yardstick for the engine in this process and for the
// batch runner's browser process, where no page of this process loads anything.
class TimedBrowser final : public Browser
{
public:
    explicit TimedBrowser(Browser& browser)
        : m_browser(browser)
    {
        connect(&browser, &Browser::navigationCompleted, this, [this](const NavigationResult& result) {
            if (m_loading) {
                m_loadMs += m_clock.elapsed();
                ++m_loads;
                m_loading = false;
            }
            Q_EMIT navigationCompleted(result);
        });
        connect(&browser, &Browser::scriptFinished, this, &Browser::scriptFinished);
        connect(&browser, &Browser::rendererTerminated, this, &Browser::rendererTerminated);
    }

    BrowserRequest navigate(const QUrl& url) override
    {
        m_loading = true;
        m_clock.start();
        return m_browser.navigate(url);
    }
    BrowserRequest executeScript(const QString& script) override { return m_browser.executeScript(script); }
    void stop() override { m_browser.stop(); }
    void recreate() override
    {
        m_loading = false;
        m_browser.recreate();
    }

    qint64 loadMs() const { return m_loadMs; }
    int loads() const { return m_loads; }

private:
    Browser& m_browser;
    QElapsedTimer m_clock;
    bool m_loading = false;
    qint64 m_loadMs = 0;
    int m_loads = 0;
};

int OpenFiles()
{
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// Milliseconds per capture of a page of about 3 MB, through the given browser.
double MillisecondsPerCapture(Browser& browser, const QUrl& page, int count)
{
    QSignalSpy loaded(&browser, &Browser::navigationCompleted);
    browser.navigate(page);
    if (!loaded.wait(60000))
        return -1;
    QSignalSpy captured(&browser, &Browser::scriptFinished);
    QElapsedTimer clock;
    clock.start();
    qsizetype chars = 0;
    for (int i = 0; i < count; ++i) {
        browser.executeScript(kCaptureScript.toString());
        if (!captured.wait(60000))
            return -1;
        chars = captured.takeFirst().at(1).toString().size();
    }
    const double ms = double(clock.elapsed()) / count;
    std::printf("  %lld characters captured each time\n", qlonglong(chars));
    return ms;
}

int MeasureCaptures(const QTemporaryDir& dir, int count)
{
    LocalHttpServer server;
    // A third of the text Japanese, as on a map site's page, to about 3 MB of HTML.
    QString body;
    for (int i = 0; body.size() < 1'500'000; ++i)
        body += i % 3 == 0 ? u"<span>東京都港区芝公園の店舗情報"_s + QString::number(i) + u"</span>"_s
                           : u"<div class=\"x\">filler text "_s + QString::number(i) + u"</div>"_s;
    server.route(u"/page"_s, [body](const HttpRequest&) {
        return HttpResponse::html(u"<html><body>"_s + body + u"</body></html>"_s);
    });
    const QUrl page = server.url(u"/page"_s);

    SharedBrowserProfile profile(dir.filePath(QStringLiteral("profile")));
    WebEngineBrowser inProcess(profile.profile());
    std::printf("this process:\n");
    const double own = MillisecondsPerCapture(inProcess, page, count);
    HostedBrowserOptions options;
    options.program = CurrentSettingsLocations().browserProgram;
    options.arguments = QStringList{QStringLiteral("--profile"), dir.filePath(QStringLiteral("hosted-profile"))};
    HostedBrowser hosted(options);
    std::printf("the browser process:\n");
    const double other = MillisecondsPerCapture(hosted, page, count);
    std::printf("capture of a %lld-character page: %.1f ms in this process, %.1f ms across processes (%+.1f ms)\n",
                qlonglong(body.size() + 26), own, other, other - own);
    return own < 0 || other < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    ConfigureWebEngineEnvironment();
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool soak = args.value(1) == u"soak";
    const bool smoke = bench::Smoke();
    const int rows = args.size() > 2 ? args.at(2).toInt() : (soak ? bench::SmokeOr(2000, 12) : bench::SmokeOr(30, 3));
    // "distinct": every row its own company, so every query has its own address, as in a real list
    // (the navigation history then gets an entry per query, up to the engine's 50); otherwise one
    // company throughout, and one address.
    const bool distinct = args.value(3) == u"distinct";

    QTemporaryDir dir;
    if (args.value(1) == u"capture")
        return MeasureCaptures(dir, args.size() > 2 ? args.at(2).toInt() : bench::SmokeOr(30, 2));
    MapStandIn map;
    const QString company = QStringLiteral("山田商店");
    const QString address = QStringLiteral("東京都港区芝公園4-2-8");
    // A number and a closing character: no company's name is the beginning of another's.
    const auto companyOf = [&](int row) { return distinct ? company + QString::number(row) + u'号' : company; };
    for (int i = 0; i < (distinct ? rows : 1); ++i)
        map.add(companyOf(i), MapStandIn::Page::SearchResults, QStringLiteral("03-1111-1111"), companyOf(i), address);
    {
        QFile list(dir.filePath(QStringLiteral("list.csv")));
        list.open(QIODevice::WriteOnly);
        list.write("\xEF\xBB\xBFNo,会社,住所\r\n");
        for (int i = 0; i < rows; ++i)
            list.write(QByteArray::number(i) + ',' + companyOf(i).toUtf8() + ',' + address.toUtf8() + "\r\n");
    }

    const QString experiment = args.value(4);
    // The batch runner's browser process for a soak (unless told "inprocess") and for "overhead
    // hosted"; otherwise the engine in this process, as the window has it. Only the one used is started.
    const bool hosted = (soak && !experiment.contains(u"inprocess"))
        || (args.value(1) == u"overhead" && experiment.contains(u"hosted"));
    std::unique_ptr<SharedBrowserProfile> profile;
    std::unique_ptr<WebEngineBrowser> inProcess;
    std::unique_ptr<HostedBrowser> hostedBrowser;
    // The smoke run replaces the hosted browser every few loads, so that its few rows see it done.
    const int restartLoads = bench::SmokeOr(BrowserRestartSettings().restartLoads, 5);
    if (hosted) {
        HostedBrowserOptions options;
        options.program = CurrentSettingsLocations().browserProgram;
        options.restartLoads = restartLoads;
        options.arguments = QStringList{QStringLiteral("--profile"), dir.filePath(QStringLiteral("hosted-profile"))};
        hostedBrowser = std::make_unique<HostedBrowser>(options);
    } else {
        profile = std::make_unique<SharedBrowserProfile>(dir.filePath(QStringLiteral("profile")));
        if (experiment.contains(u"nocache"))
            profile->profile()->setHttpCacheType(QWebEngineProfile::NoCache);
        if (experiment.contains(u"diskcache"))
            profile->profile()->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        inProcess = std::make_unique<WebEngineBrowser>(profile->profile());
    }
    Browser& browser = hosted ? static_cast<Browser&>(*hostedBrowser) : static_cast<Browser&>(*inProcess);
    TimedBrowser timed(browser);
    Dialogs dialogs;
    dialogs.output = dir.filePath(QStringLiteral("result.csv"));
    RunSetup setup;
    setup.browser = &timed;
    setup.dialogs = &dialogs;
    setup.deploy.mapBaseUrl = map.baseUrl();
    if (soak || smoke) {
        setup.deploy.settleMs = 20;
        setup.deploy.pauseMs = 10;
    }
    setup.programFolder = dir.path();

    struct Probe final : RunView
    {
        std::function<void(int)> onRow;
        void rowFinished(int row, RowOutcome) override { onRow(row); }
    } view;
    setup.view = &view;
    ExtractionRun run(setup);

    if (inProcess) {
        QObject::connect(inProcess->page(), &QWebEnginePage::loadFinished, [&] {
            if (experiment.contains(u"history"))
                inProcess->page()->history()->clear();
            if (experiment.contains(u"visited"))
                profile->profile()->clearAllVisitedLinks();
        });
    }
    if (args.value(1) == u"isolate") {
        // Page loads alone, or captures alone, through the browser without a run; "otr": on a profile
        // that keeps nothing on the disk.
        std::unique_ptr<QWebEngineProfile> offTheRecord;
        std::unique_ptr<WebEngineBrowser> otrBrowser;
        WebEngineBrowser* b = inProcess.get();
        if (args.value(4) == u"otr") {
            offTheRecord = std::make_unique<QWebEngineProfile>();
            otrBrowser = std::make_unique<WebEngineBrowser>(offTheRecord.get());
            b = otrBrowser.get();
        }
        const QString what = args.value(5);
        int done = 0;
        std::vector<double> xs, ys, hs;
        const auto sample = [&] {
            if (done % 250 == 0 && done >= 250) {
                const long own = bench::StatusKiB("VmRSS");
                std::printf("%s %5d rss %ld kB heap %zu kB\n", qPrintable(what), done, own,
                            ::mallinfo2().uordblks / 1024);
                std::fflush(stdout);
                xs.push_back(done);
                ys.push_back(own / 1024.0);
                hs.push_back(::mallinfo2().uordblks / 1048576.0);
            }
        };
        const auto url = [&](int i) {
            if (args.value(4) == u"data")
                return QUrl(u"data:text/html,<p>"_s + QString::number(i) + u"</p>"_s);
            QUrl u = map.baseUrl();
            u.setPath(QStringLiteral("/maps"));
            u.setQuery(u"q="_s + companyOf(i) + u" 東京都"_s);
            return u;
        };
        QObject::connect(b, &Browser::navigationCompleted, [&](const NavigationResult&) {
            if (what == u"loads") {
                ++done;
                sample();
                if (done < rows)
                    QTimer::singleShot(5, [&] { b->navigate(url(done)); });
                else
                    QCoreApplication::quit();
            } else if (done == 0) {
                b->executeScript(kCaptureScript.toString());
            }
        });
        QObject::connect(b, &Browser::scriptFinished, [&](BrowserRequest, const QString&) {
            ++done;
            sample();
            if (done < rows)
                QTimer::singleShot(5, [&] { b->executeScript(kCaptureScript.toString()); });
            else
                QCoreApplication::quit();
        });
        b->navigate(url(0));
        app.exec();
        const bench::Fit own = bench::FitLine(xs.data(), ys.data(), int(xs.size()));
        const bench::Fit heap = bench::FitLine(xs.data(), hs.data(), int(xs.size()));
        int searches = 0;
        for (int i = 0; i < rows; ++i)
            searches += map.searches(companyOf(i));
        std::printf("%s: %d loads (%d at the map stand-in): rss %+.3f MB per 1,000 (r² %.3f), heap in use %+.3f MB "
                    "per 1,000 (r² %.3f)\n",
                    qPrintable(what), done, searches, own.slope * 1000, own.r2, heap.slope * 1000, heap.r2);
        return 0;
    }
    long rssWarm = 0;
    int filesWarm = 0;
    int objectsWarm = 0;
    const int warmRow = std::min(200, rows / 10);
    // Samples after warm-up, for the growth per 1,000 rows: this process, the browser's processes
    // below it, and both together.
    std::vector<double> sampleRows, ownMiB, childMiB, totalMiB;
    view.onRow = [&](int row) {
        if (!soak)
            return;
        // The stand-in keeps every request it served, for the tests to read; here that would be
        // counted as the run's growth.
        map.server().clearRequests();
        if (row == warmRow) {
            rssWarm = bench::StatusKiB("VmRSS");
            filesWarm = OpenFiles();
            objectsWarm = int(run.children().size() + browser.children().size());
        }
        // Each hosted browser process grows and falls as it lives through its loads, and its renderer's
        // memory comes and goes with the engine's garbage collection: samples taken at the same point
        // of every process's life (halfway) show the trend, not that ripple.
        const int every = hosted ? restartLoads : bench::SmokeOr(250, 4);
        if ((row + 1) % every == (hosted ? every / 2 : 0)) {
            const long own = bench::StatusKiB("VmRSS");
            const bench::Descendants children = bench::DescendantsOfSelf();
            std::printf("row %5d  rss %6ld kB  heap in use %6zu kB  browser processes %d: %6ld kB  open files %d  "
                        "run/browser children %lld  history %d  hosts started %d  [%s]\n",
                        row + 1, own, ::mallinfo2().uordblks / 1024, children.count, children.rssKiB, OpenFiles(),
                        qlonglong(run.children().size() + browser.children().size()),
                        hosted ? -1 : int(inProcess->page()->history()->count()),
                        hosted ? hostedBrowser->processesStarted() : 0, children.each);
            if (row >= warmRow) {
                sampleRows.push_back(row + 1);
                ownMiB.push_back(own / 1024.0);
                childMiB.push_back(children.rssKiB / 1024.0);
                totalMiB.push_back((own + children.rssKiB) / 1024.0);
            }
        }
        std::fflush(stdout);
    };

    RunRequest request;
    request.listPath = dir.filePath(QStringLiteral("list.csv"));
    request.columns = ColumnBindings{0, 1, 2};
    QSignalSpy finished(&run, &ExtractionRun::finished);
    QElapsedTimer wall;
    wall.start();
    run.Start(request);
    finished.wait(bench::SmokeOr(24 * 3600, 300) * 1000);
    const qint64 wallMs = wall.elapsed();
    const qint64 loadMs = timed.loadMs();
    const qint64 waitsMs = qint64(rows) * (setup.deploy.settleMs + setup.deploy.pauseMs);
    std::printf(
        "rows %d  wall %lld ms  page loads %lld ms  prescribed waits %lld ms  overhead %.2f %% (%.1f ms per row)\n",
        run.RowsWritten(), qlonglong(wallMs), qlonglong(loadMs), qlonglong(waitsMs),
        100.0 * double(wallMs - loadMs - waitsMs) / double(loadMs + waitsMs), double(wallMs - loadMs - waitsMs) / rows);
    if (soak)
        std::printf(
            "after warm-up (row %d): rss %ld kB, open files %d, children %d; at the end: rss %ld kB (%+.1f %%), "
            "open files %d, children %lld\n",
            warmRow, rssWarm, filesWarm, objectsWarm, bench::StatusKiB("VmRSS"),
            100.0 * double(bench::StatusKiB("VmRSS") - rssWarm) / double(rssWarm), OpenFiles(),
            qlonglong(run.children().size() + browser.children().size()));
    if (soak && sampleRows.size() >= 2) {
        const int n = int(sampleRows.size());
        const auto report = [&](const char* what, const std::vector<double>& mib) {
            const bench::Fit fit = bench::FitLine(sampleRows.data(), mib.data(), n);
            std::printf("growth after warm-up, %s: %+.3f MB per 1,000 rows (r² %.3f, %d samples)\n", what,
                        fit.slope * 1000, fit.r2, n);
        };
        report("this process", ownMiB);
        report("the browser's processes", childMiB);
        report("together", totalMiB);
    }
    // The figures above mean something only when these hold.
    int failed = 0;
    const auto check = [&failed](bool holds, const char* what) {
        if (!holds) {
            std::fprintf(stderr, "run_soak: %s\n", what);
            ++failed;
        }
    };
    check(run.RowsWritten() == rows, "the run did not write every row");
    check(timed.loads() >= rows && loadMs > 0, "the page loads were not measured");
    if (hosted && rows > restartLoads)
        check(hostedBrowser->processesStarted() > 1, "the browser process was not replaced");
    return failed ? 1 : 0;
}
