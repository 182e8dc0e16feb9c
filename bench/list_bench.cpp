// SPDX-License-Identifier: MIT
// Company list reading and code page 932 conversion.
//
// The preview reads only the first lines, so opening a 1 GB list must cost about what a 1 MB list
// does: compare BM_ListPreview/1 with BM_ListPreview/1024 (the ratio is also printed as a counter
// of the large case). The 1 GB file is made once in the temporary folder and kept for later runs
// (set ORDELA_BENCH_KEEP_LISTS=0 to remove it at the end). Peak memory (VmHWM) is a counter too.
#include "BenchMain.h"
#include "ProcStatus.h"
#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "text/Cp932.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace ordela;

namespace {

// A realistic list line of about 100 bytes in code page 932.
QByteArray listLine(qint64 number)
{
    const QString text
        = QStringLiteral(
              "%1,\"株式会社オルデラ商事 第%2支店\",東京都千代田区丸の内%3丁目%4番%5号 ビル%6階,03-1234-%7\r\n")
              .arg(number)
              .arg(number % 997)
              .arg(number % 9 + 1)
              .arg(number % 31 + 1)
              .arg(number % 17 + 1)
              .arg(number % 40 + 1)
              .arg(number % 10000, 4, 10, QLatin1Char('0'));
    return EncodeCp932(text);
}

// The list file of about `mebibytes` MiB, written on first use.
QString listFile(int mebibytes)
{
    const QString path = QDir::temp().filePath(QStringLiteral("ordela_list_bench_%1mib.csv").arg(mebibytes));
    const qint64 target = qint64(mebibytes) * 1024 * 1024;
    if (QFileInfo(path).size() >= target)
        return path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QByteArray block;
    qint64 number = 1;
    qint64 written = 0;
    while (written < target) {
        block.clear();
        while (block.size() < 4 * 1024 * 1024 && written + block.size() < target)
            block += listLine(number++);
        if (file.write(block) != block.size())
            return {};
        written += block.size();
    }
    return path;
}

std::map<int, double>& previewSeconds()
{
    static std::map<int, double> seconds;
    return seconds;
}

void BM_ListPreview(benchmark::State& state)
{
    const int mebibytes = int(state.range(0));
    const QString path = listFile(mebibytes);
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the list file");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const ListPreview preview = ReadListPreview(path);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!preview.ok || preview.lines.size() != 10)
            state.SkipWithError("preview failed");
        benchmark::DoNotOptimize(preview);
    }
    const double perPreview = total / double(state.iterations());
    previewSeconds()[mebibytes] = perPreview;
    if (previewSeconds().count(1) && mebibytes != 1)
        state.counters["ratio_to_1MiB"] = perPreview / previewSeconds()[1];
    state.counters["peak_KiB"] = double(bench::StatusKiB("VmHWM"));
}
BENCHMARK(BM_ListPreview)->Arg(1)->Arg(bench::SmokeOr(1024, 2))->Unit(benchmark::kMicrosecond);

// A file of one 100 MiB line: the preview refuses it as overlong, holding no more than
// kMaxListLineLength units of it on the way (peak_KiB).
void BM_ListPreviewHugeLine(benchmark::State& state)
{
    const QString path = QDir::temp().filePath(QStringLiteral("ordela_list_bench_huge_line.csv"));
    const int mebibytes = bench::SmokeOr(100, 2); // more than the longest line kept
    const qint64 size = qint64(mebibytes) * 1024 * 1024;
    if (QFileInfo(path).size() != size) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            state.SkipWithError("cannot write the list file");
            return;
        }
        const QByteArray block(1024 * 1024, 'x');
        for (int i = 0; i < mebibytes; ++i)
            file.write(block);
    }
    for (auto _ : state) {
        const ListPreview preview = ReadListPreview(path);
        if (preview.ok || preview.overlongLine != 1)
            state.SkipWithError("the preview did not refuse the overlong line");
        benchmark::DoNotOptimize(preview);
    }
    state.counters["peak_KiB"] = double(bench::StatusKiB("VmHWM"));
}
BENCHMARK(BM_ListPreviewHugeLine)->Unit(benchmark::kMillisecond);

// Reading a whole 64 MiB list line by line, as the batch runner does.
void BM_ListLineReaderWholeFile(benchmark::State& state)
{
    const QString path = listFile(bench::SmokeOr(64, 1));
    qint64 lines = 0;
    for (auto _ : state) {
        ListLineReader reader;
        if (!reader.open(path)) {
            state.SkipWithError("cannot open the list file");
            return;
        }
        lines = 0;
        for (QString line; reader.nextLine(line);)
            ++lines;
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
    state.counters["lines"] = double(lines);
    state.counters["peak_KiB"] = double(bench::StatusKiB("VmHWM"));
}
BENCHMARK(BM_ListLineReaderWholeFile)->Unit(benchmark::kMillisecond);

void BM_SplitListLine(benchmark::State& state)
{
    const QString line = DecodeCp932(listLine(123456)).trimmed();
    for (auto _ : state)
        benchmark::DoNotOptimize(SplitListLine(line));
    state.SetBytesProcessed(state.iterations() * line.size() * 2);
}
BENCHMARK(BM_SplitListLine);

// 1 MiB of result-file text (mixed kana, kanji and ASCII) to code page 932.
void BM_EncodeCp932_1MiB(benchmark::State& state)
{
    QString text;
    for (qint64 n = 1; text.size() * 2 < 1024 * 1024; ++n)
        text += DecodeCp932(listLine(n));
    text.truncate(512 * 1024);
    EncodeCp932(u"warm up the tables");
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeCp932(text));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_EncodeCp932_1MiB)->Unit(benchmark::kMicrosecond);

void BM_DecodeCp932_1MiB(benchmark::State& state)
{
    QByteArray bytes;
    for (qint64 n = 1; bytes.size() < 1024 * 1024; ++n)
        bytes += listLine(n);
    bytes.truncate(1024 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeCp932(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeCp932_1MiB)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    const int status = bench::RunBenchmarks(argc, argv);
    // The smoke run keeps nothing in the temporary folder.
    const char* keep = std::getenv("ORDELA_BENCH_KEEP_LISTS");
    if ((keep && QByteArrayView(keep) == "0") || bench::Smoke()) {
        for (int mebibytes : {1, 2, 64, 1024})
            QFile::remove(QDir::temp().filePath(QStringLiteral("ordela_list_bench_%1mib.csv").arg(mebibytes)));
        QFile::remove(QDir::temp().filePath(QStringLiteral("ordela_list_bench_huge_line.csv")));
    }
    return status;
}
