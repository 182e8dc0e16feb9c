// SPDX-License-Identifier: MIT
// `ordela-batch status` over the state files of a run in 32 shards (and more): reading every file,
// the view's text, and its Prometheus figures. The target: well under a second for 32 shards.
#include "BenchMain.h"

#include "batch/LiveState.h"
#include "batch/ShardStatus.h"

#include <QTemporaryDir>

#include <cstdio>

using namespace ordela;

namespace {

// A folder with `shards` state files of one run: most running, some holding, some finished, one
// never started.
struct ShardFolder
{
    QTemporaryDir dir;
    QDateTime now = QDateTime::currentDateTimeUtc();

    explicit ShardFolder(int shards)
    {
        for (int k = 1; k < shards; ++k) { // shard 0 never started
            LiveState s;
            s.resultFile = QStringLiteral("shard-%1-of-%2.csv").arg(k).arg(shards);
            s.listSha256 = QByteArray(64, 'a');
            s.sharded = true;
            s.shard = RunShard{k, shards};
            s.listRows = 100000;
            s.shareRows = ShardRowRange(100000, s.shard).count;
            s.rowsDone = k * 37 % s.shareRows;
            s.rowsPerMinute = 15.5;
            s.proxy = QStringLiteral("http://user:***@10.0.0.%1:3128").arg(k);
            s.started = now.addSecs(-3600);
            s.lastRowAt = now.addSecs(-k);
            s.updated = now.addSecs(-k);
            if (k % 7 == 0) {
                s.stage = LiveState::Stage::Holding;
                s.holdReason = QStringLiteral("the map site refused: too many requests (HTTP 429)");
                s.holdingSince = now.addSecs(-60);
            } else if (k % 5 == 0) {
                s.stage = LiveState::Stage::Finished;
                s.end = RunEnd::Completed;
                s.exitCode = 0;
                s.rowsDone = s.shareRows;
            }
            if (const Result<> written = WriteLiveState(LiveStatePath(dir.filePath(s.resultFile)), s); !written)
                std::fprintf(stderr, "%s\n", qPrintable(written.error()));
        }
    }
};

void BM_StatusText(benchmark::State& state)
{
    ShardFolder folder(int(state.range(0)));
    for (auto _ : state) {
        const StatusReport report = CollectStatus({folder.dir.path()}, folder.now);
        if (report.runs.size() != 1 || report.runs[0].shards.size() != state.range(0)
            || report.runs[0].summary.neverStarted != 1) {
            state.SkipWithError("the status did not list every shard");
            return;
        }
        benchmark::DoNotOptimize(StatusText(report));
    }
}
BENCHMARK(BM_StatusText)->Arg(bench::SmokeOr(32, 4))->Arg(bench::SmokeOr(256, 8))->Unit(benchmark::kMillisecond);

void BM_StatusPrometheus(benchmark::State& state)
{
    ShardFolder folder(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(StatusPrometheus(CollectStatus({folder.dir.path()}, folder.now)));
}
BENCHMARK(BM_StatusPrometheus)->Arg(bench::SmokeOr(32, 4))->Unit(benchmark::kMillisecond);

} // namespace

ORDELA_BENCHMARK_MAIN()
