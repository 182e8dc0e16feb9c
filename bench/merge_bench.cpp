// SPDX-License-Identifier: MIT
// The merge of shard result files against a plain copy of the same bytes, on shards of 1 GB in total
// made in a temporary folder. The merge should stream: its peak resident memory must not grow with
// the shards (peak_rss_growth_MiB stays at about its one buffer), and its time should stay within
// twice the copy's.
//
//   build/bench/merge_bench                                      # 1 GiB in 8 shards under /tmp
//   ORDELA_MERGE_BENCH_MIB=4096 ORDELA_MERGE_BENCH_DIR=/data build/bench/merge_bench
#include "ProcStatus.h"
#include "batch/ShardIdentity.h"
#include "batch/ShardMerge.h"
#include "run/ResultWriter.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace ordela;

namespace {

constexpr int kShards = 8;

// Starts the peak resident memory (VmHWM) afresh at the current resident memory.
void ResetPeakRss()
{
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

struct Shards
{
    std::unique_ptr<QTemporaryDir> folder;
    QStringList paths;
    qint64 bytes = 0;
};

// Shards of a list of `total` bytes of result lines, as complete shard runs leave them.
const Shards& MadeShards()
{
    static const Shards shards = [] {
        Shards s;
        const QString base = qEnvironmentVariable("ORDELA_MERGE_BENCH_DIR", QDir::tempPath());
        s.folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/ordela-merge-bench-XXXXXX"));
        const qint64 total = qEnvironmentVariableIntValue("ORDELA_MERGE_BENCH_MIB") > 0
                                 ? qint64(qEnvironmentVariableIntValue("ORDELA_MERGE_BENCH_MIB")) << 20
                                 : qint64(1) << 30;
        const QByteArray header = FormatResultLine(ResultHeaderFields(true));
        const QByteArray line = FormatResultLine({QStringLiteral("123456"), QStringLiteral("株式会社サンプル商事"),
                                                  QStringLiteral("東京都港区芝公園4-2-8 サンプルビル3階"),
                                                  QStringLiteral("03-1234-5678"),
                                                  QStringLiteral("https://www.example.jp/maps/place/sample")});
        const int rowsPerShard = int(total / kShards / line.size());
        QByteArray block;
        while (block.size() < (1 << 20))
            block += line;
        const int linesPerBlock = int(block.size() / line.size());
        for (int k = 0; k < kShards; ++k) {
            const QString path = s.folder->filePath(QStringLiteral("shard-%1.csv").arg(k));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(path));
            file.write(header);
            int left = rowsPerShard;
            for (; left >= linesPerBlock; left -= linesPerBlock)
                file.write(block);
            file.write(block.constData(), qint64(left) * line.size());
            file.close();
            ShardIdentity id;
            id.listSha256 = QByteArray(64, '0');
            id.listRows = rowsPerShard * kShards;
            id.shard = RunShard{k, kShards};
            id.rows = ShardRowRange(id.listRows, id.shard);
            id.columns = ColumnBindings{0, 1, 2};
            id.complete = true;
            id.resultBytes = file.size();
            if (const QString error = WriteShardIdentity(path, id); !error.isEmpty())
                qFatal("%s", qPrintable(error));
            s.paths << path;
            s.bytes += file.size();
        }
        return s;
    }();
    return shards;
}

void ReportMemory(benchmark::State& state, long rssBefore)
{
    state.counters["peak_rss_MiB"] = double(bench::StatusKiB("VmHWM")) / 1024;
    state.counters["peak_rss_growth_MiB"] = double(bench::StatusKiB("VmHWM") - rssBefore) / 1024;
}

// The same bytes copied into one file with the same block size and synced, as `cat` and `sync` would.
void BM_CopyShards(benchmark::State& state)
{
    const Shards& shards = MadeShards();
    const QString output = shards.folder->filePath(QStringLiteral("copy.csv"));
    std::vector<char> buffer(1 << 20);
    ResetPeakRss();
    const long rssBefore = bench::StatusKiB("VmRSS");
    for (auto _ : state) {
        // A new file each time, as the merge's rename makes one: emptying the last one costs extra.
        ::unlink(QFile::encodeName(output).constData());
        const int out = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (const QString& path : shards.paths) {
            const int in = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0;
            while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
                if (::write(out, buffer.data(), size_t(n)) != n)
                    state.SkipWithError("write failed");
            }
            ::close(in);
        }
        ::fdatasync(out);
        ::close(out);
    }
    state.SetBytesProcessed(state.iterations() * shards.bytes);
    ReportMemory(state, rssBefore);
    QFile::remove(output);
}

void BM_MergeShards(benchmark::State& state)
{
    const Shards& shards = MadeShards();
    const QString output = shards.folder->filePath(QStringLiteral("merged.csv"));
    ResetPeakRss();
    const long rssBefore = bench::StatusKiB("VmRSS");
    for (auto _ : state) {
        const MergeResult result = MergeShardFiles(output, shards.paths, true);
        if (result.status != MergeStatus::Merged)
            state.SkipWithError(qPrintable(result.errorString));
    }
    state.SetBytesProcessed(state.iterations() * shards.bytes);
    ReportMemory(state, rssBefore);
    QFile::remove(output);
}

} // namespace

BENCHMARK(BM_CopyShards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MergeShards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
