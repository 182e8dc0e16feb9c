// SPDX-License-Identifier: MIT
// The program's own work per row of a run, everything but the page load and the prescribed waits:
// the capture's decoding, the page analysis and the result line with its sync to the disk, driven
// through the run itself with a fake browser and a clock that moves by hand.
//   build/bench/run_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// ORDELA_BENCH_DIR chooses the folder of the result file (default: the current folder), so the sync
// is measured on the disk a user would write to, not on a memory file system.
#include "run/ExtractionRun.h"
#include "run/ResultWriter.h"

#include "../tests/analysis/MapPageFixture.h"
#include "../tests/support/FakeBrowser.h"
#include "../tests/support/ManualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ordela;
using namespace ordela::fixture;

// A capture of about 3 MB: a search-result page whose matching entry comes last.
const QString& ThreeMegabyteCapture()
{
    static const QString json = [] {
        MapPageBuilder builder;
        qsizetype chars = 0;
        for (qsizetype i = 0; chars < bench::SmokeOr(3'000'000, 30'000); ++i) {
            const QString piece
                = i % 3 == 0 ? u"[\\\"東京都港区芝公園の店舗情報" + QString::number(i) + u"\\\"]" : FillerPiece(i);
            builder.piece(piece);
            chars += piece.size() * (i % 3 == 0 ? 5 : 2) + 1;
        }
        builder.entry(QStringLiteral("03-1234-5678"), QStringLiteral("山田商店"),
                      QStringLiteral("東京都港区芝公園4-2-8"));
        return JsonCapture(builder.pieces().join(u','));
    }();
    return json;
}

class NoDialogs final : public UserDialogs
{
public:
    MessageAnswer showMessage(const QString&, const QString&, MessageIcon, MessageButtons) override
    {
        return MessageAnswer::No;
    }
    std::optional<QString> getOpenFileName(const FileDialogRequest&) override { return std::nullopt; }
    std::optional<QString> getSaveFileName(const FileDialogRequest&) override { return output; }
    QString output;
};

QString BenchFolder()
{
    const QByteArray dir = qgetenv("ORDELA_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

void BM_RunRow_3MBPage(benchmark::State& state)
{
    QTemporaryDir dir(BenchFolder() + QStringLiteral("/run_bench-XXXXXX"));
    const QString& capture = ThreeMegabyteCapture();
    state.counters["captureChars"] = double(capture.size());
    const int kRows = bench::SmokeOr(100000, 100);
    {
        QFile list(dir.filePath(QStringLiteral("list.csv")));
        list.open(QIODevice::WriteOnly);
        list.write("\xEF\xBB\xBFNo,会社,住所\r\n");
        for (int i = 0; i < kRows; ++i)
            list.write(QByteArray::number(i) + ",山田商店,東京都港区芝公園4-2-8\r\n");
    }
    FakeBrowser browser;
    ManualClock clock;
    NoDialogs dialogs;
    dialogs.output = dir.filePath(QStringLiteral("result.csv"));
    RunSetup setup;
    setup.browser = &browser;
    setup.dialogs = &dialogs;
    setup.clock = &clock;
    setup.programFolder = dir.path();
    ExtractionRun run(setup);
    RunRequest request;
    request.listPath = dir.filePath(QStringLiteral("list.csv"));
    request.columns = ColumnBindings{0, 1, 2};
    run.Start(request);
    if (!run.isActive()) {
        state.SkipWithError("the run did not start");
        return;
    }
    for (auto _ : state) {
        // The page has loaded and settled: from here on it is the program's own work, up to the
        // row's line on the disk.
        browser.completeNavigation();
        clock.advance(1000);
        browser.finishScript(capture);
        state.PauseTiming();
        clock.advance(1000);
        state.ResumeTiming();
    }
    if (run.RowsWritten() != int(state.iterations()))
        state.SkipWithError("not every row was found and written");
    run.Stop();
}
BENCHMARK(BM_RunRow_3MBPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// One result line with and without its sync: what the crash safety costs per row.
void BM_ResultLine(benchmark::State& state)
{
    QTemporaryDir dir(BenchFolder() + QStringLiteral("/run_bench-XXXXXX"));
    ResultWriter writer;
    writer.create(dir.filePath(QStringLiteral("lines.csv")));
    const QStringList fields
        = {QStringLiteral("1024"), QStringLiteral("株式会社山田商店"), QStringLiteral("東京都港区芝公園4-2-8"),
           QStringLiteral("03-1234-5678"), QStringLiteral("https://www.google.co.jp/maps/")};
    const bool sync = state.range(0) != 0;
    QFile plain(dir.filePath(QStringLiteral("plain.csv")));
    plain.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    for (auto _ : state) {
        if (sync)
            writer.writeLine(fields);
        else
            plain.write(FormatResultLine(fields));
    }
}
BENCHMARK(BM_ResultLine)->Arg(1)->Arg(0)->ArgNames({"synced"})->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return ordela::bench::RunBenchmarks(argc, argv);
}
