// SPDX-License-Identifier: MIT
// The merge of shard result files against a plain copy of the same bytes, on shards of 1 GiB in total
// made in a temporary folder, each with the identity a completed run records (its size and SHA-256).
// The merge should stream: its peak resident memory must not grow with the shards
// (peak_rss_growth_MiB stays at about its four 1 MiB blocks), and its time should stay within 1.5 times the
// copy's, although it also checks every byte against the recorded SHA-256 and counts the lines.
//
//   build/bin/merge_bench                                        # 1 GiB in 8 shards under /tmp
//   ORDELA_MERGE_BENCH_MIB=4096 ORDELA_MERGE_BENCH_DIR=/data build/bin/merge_bench
#include "BenchMain.h"
#include "ProcStatus.h"
#include "batch/ShardIdentity.h"
#include "batch/ShardMerge.h"
#include "run/ResultWriter.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>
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
    qint64 headerBytes = 0;
    qint64 rows = 0;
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
            : bench::SmokeOr(qint64(1) << 30, qint64(3) << 20);
        const QByteArray header = FormatResultLine(ResultHeaderFields(true));
        const QByteArray line
            = FormatResultLine({QStringLiteral("123456"), QStringLiteral("株式会社サンプル商事"),
                                QStringLiteral("東京都港区芝公園4-2-8 サンプルビル3階"), QStringLiteral("03-1234-5678"),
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
            // Size and SHA-256 recorded as a completed run records them: the merge checks both.
            if (const QString error = WriteCompletedShardIdentity(path, id); !error.isEmpty())
                qFatal("%s", qPrintable(error));
            s.paths << path;
            s.bytes += file.size();
            s.headerBytes = header.size();
            s.rows += rowsPerShard;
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
bool CopyOnce(const Shards& shards, const QString& output, std::vector<char>& buffer)
{
    // A new file each time, as the merge's rename makes one: emptying the last one costs extra.
    ::unlink(QFile::encodeName(output).constData());
    const int out = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    for (const QString& path : shards.paths) {
        const int in = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        ssize_t n = 0;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0)
            ok = ok && ::write(out, buffer.data(), size_t(n)) == n;
        ok = ok && n == 0;
        ::close(in);
    }
    ok = ok && ::fdatasync(out) == 0;
    ::close(out);
    return ok;
}

// Empty when the merge wrote every shard's rows once, else what went wrong.
QString MergeOnce(const Shards& shards, const QString& output)
{
    // Into a new file, as a merge usually writes and as the copy does: replacing the last one would
    // make the system keep both files' pages until the rename.
    ::unlink(QFile::encodeName(output).constData());
    const MergeResult result = MergeShardFiles(output, shards.paths, false);
    if (result.status != MergeStatus::Merged)
        return result.errorString;
    if (result.bytes != shards.bytes - (kShards - 1) * shards.headerBytes || result.rows != shards.rows)
        return QStringLiteral("the merged file does not hold every shard's rows once");
    return QString();
}

void BM_CopyShards(benchmark::State& state)
{
    const Shards& shards = MadeShards();
    const QString output = shards.folder->filePath(QStringLiteral("copy.csv"));
    std::vector<char> buffer(1 << 20);
    ResetPeakRss();
    const long rssBefore = bench::StatusKiB("VmRSS");
    for (auto _ : state) {
        if (!CopyOnce(shards, output, buffer))
            state.SkipWithError("the copy failed");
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
        if (const QString error = MergeOnce(shards, output); !error.isEmpty())
            state.SkipWithError(qPrintable(error));
    }
    state.SetBytesProcessed(state.iterations() * shards.bytes);
    ReportMemory(state, rssBefore);
    QFile::remove(output);
}

// A copy and a merge by turns, so that both meet the same load of a shared machine: the merge's time
// over the copy's, of all pairs together (merge_over_copy) and of the median pair. The time shown is
// the merge's.
void BM_MergeOverCopy(benchmark::State& state)
{
    const Shards& shards = MadeShards();
    const QString copied = shards.folder->filePath(QStringLiteral("copy.csv"));
    const QString merged = shards.folder->filePath(QStringLiteral("merged.csv"));
    std::vector<char> buffer(1 << 20);
    double copySeconds = 0;
    double mergeSeconds = 0;
    std::vector<double> ratios;
    const auto seconds = [](const std::chrono::steady_clock::time_point& since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    for (auto _ : state) {
        double copy = 0;
        double merge = 0;
        // Which goes first changes each time: the second finds the other's pages still being written.
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == (ratios.size() % 2 == 0)) {
                if (!CopyOnce(shards, copied, buffer))
                    state.SkipWithError("the copy failed");
                copy = seconds(start);
            } else {
                if (const QString error = MergeOnce(shards, merged); !error.isEmpty())
                    state.SkipWithError(qPrintable(error));
                merge = seconds(start);
            }
        }
        state.SetIterationTime(merge);
        copySeconds += copy;
        mergeSeconds += merge;
        ratios.push_back(merge / copy);
    }
    std::sort(ratios.begin(), ratios.end());
    state.SetBytesProcessed(state.iterations() * shards.bytes);
    state.counters["copy_ms"] = 1000 * copySeconds / double(state.iterations());
    state.counters["merge_over_copy"] = mergeSeconds / copySeconds;
    state.counters["median_pair"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    QFile::remove(copied);
    QFile::remove(merged);
}

} // namespace

BENCHMARK(BM_CopyShards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::SmokeOr(3, 1));
BENCHMARK(BM_MergeShards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::SmokeOr(3, 1));
BENCHMARK(BM_MergeOverCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::SmokeOr(7, 1));
ORDELA_BENCHMARK_MAIN()
