// SPDX-License-Identifier: MIT
// Text helpers on the sizes the search-result analyser meets: a captured page of 3 MB
// (1.5 million UTF-16 units, ~60,000 commas) and short name and address pieces.
//   text_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "text/Normalize.h"
#include "text/Unicommon.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <cstddef>
#include <cstdlib>
#include <memory>

// Counts heap allocations while a split runs, so the report can say what one split costs
// in memory. glibc lets a program supply malloc; the real allocator stays underneath.
namespace {
bool g_counting = false;
std::size_t g_allocations = 0;
std::size_t g_allocatedBytes = 0;

[[maybe_unused]] void Note(std::size_t size)
{
    if (g_counting) {
        ++g_allocations;
        g_allocatedBytes += size;
    }
}
} // namespace

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size)
{
    Note(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    Note(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size)
{
    Note(size);
    return __libc_realloc(pointer, size);
}
void free(void* pointer)
{
    __libc_free(pointer);
}
}
#endif

namespace {

using namespace ordela;

// Page-like text: mostly short pieces of markup-ish ASCII and Japanese, some empty ones.
const QString& PageText()
{
    static const QString page = [] {
        const QStringView words[] = {u"\"div\"",
                                     u"null",
                                     u"[[",
                                     u"]]",
                                     u"東京都千代田区",
                                     u"大手町",
                                     u"1-2-3",
                                     u"03-1234-5678",
                                     u"株式会社山田商店",
                                     u"\\u003d",
                                     u"0.25",
                                     u"営業中",
                                     u"https://example.jp/maps/place"};
        QRandomGenerator random(42);
        QString text;
        const qsizetype target = bench::SmokeOr<qsizetype>(1'500'000, 15'000);
        text.reserve(target + 64);
        while (text.size() < target) {
            const int count = 2 + int(random.bounded(4));
            for (int i = 0; i < count; ++i)
                text.append(words[random.bounded(int(std::size(words)))]);
            text.append(u',');
            if (random.bounded(20) == 0)
                text.append(u',');
        }
        return text;
    }();
    return page;
}

void BM_CountCommas(benchmark::State& state)
{
    const QString& page = PageText();
    for (auto _ : state) {
        const char16_t* data = reinterpret_cast<const char16_t*>(page.constData());
        qsizetype commas = 0;
        for (qsizetype i = 0, n = page.size(); i < n; ++i)
            commas += data[i] == u',';
        benchmark::DoNotOptimize(commas);
    }
    state.SetBytesProcessed(state.iterations() * page.size() * qsizetype(sizeof(QChar)));
}
BENCHMARK(BM_CountCommas)->Unit(benchmark::kMicrosecond);

// Splitting into a fresh list each time: the time includes freeing the previous pieces,
// which is where the allocator does most of its work.
void BM_SplitText(benchmark::State& state)
{
    const QString& page = PageText();
    const QString comma = u","_qs;
    {
        QStringList list;
        g_allocations = g_allocatedBytes = 0;
        g_counting = true;
        SplitText(page, comma, list);
        g_counting = false;
        state.counters["pieces"] = double(list.size());
        state.counters["commas"] = double(QStringView(page).count(u','));
        state.counters["allocs"] = double(g_allocations);
        state.counters["alloc_MB"] = double(g_allocatedBytes) / 1e6;
    }
    for (auto _ : state) {
        QStringList list;
        SplitText(page, comma, list);
        benchmark::DoNotOptimize(list.constData());
    }
    state.SetBytesProcessed(state.iterations() * page.size() * qsizetype(sizeof(QChar)));
}
BENCHMARK(BM_SplitText)->Unit(benchmark::kMicrosecond);

// The call alone: the previous list is freed while the clock is stopped.
void BM_SplitTextCallOnly(benchmark::State& state)
{
    const QString& page = PageText();
    const QString comma = u","_qs;
    auto list = std::make_unique<QStringList>();
    for (auto _ : state) {
        state.PauseTiming();
        list = std::make_unique<QStringList>();
        state.ResumeTiming();
        SplitText(page, comma, *list);
        benchmark::DoNotOptimize(list->constData());
    }
    state.SetBytesProcessed(state.iterations() * page.size() * qsizetype(sizeof(QChar)));
}
BENCHMARK(BM_SplitTextCallOnly)->Unit(benchmark::kMicrosecond);

void BM_AddressesMatch(benchmark::State& state)
{
    const QString head = AddressSearchHead(u"〒１００－０００４　東京都千代田区大手町1-2-3"_qs);
    const QString pieces[] = {
        u"〒100-0004 東京都千代田区大手町１丁目２番３号 大手町ビル5F"_qs,
        u"大阪府大阪市北区梅田二丁目4番9号"_qs,
        u"東京都　千代田区大手町1-2-3"_qs,
    };
    const QString& piece = pieces[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(AddressesMatch(piece, head));
}
BENCHMARK(BM_AddressesMatch)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

void BM_NameSimilarity(benchmark::State& state)
{
    const QString name = NormalizeCompanyName(u"株式会社山田商店"_qs);
    const QString pieces[] = {
        u"山田商店 本社"_qs,
        u"ﾔﾏﾀﾞ商店 大手町ビル店 営業時間 9:00～18:00"_qs,
        u"Yamada Shoten Co., Ltd."_qs,
    };
    const QString& piece = pieces[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(NameSimilarity(piece, name));
}
BENCHMARK(BM_NameSimilarity)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

void BM_NormalizeCompanyName(benchmark::State& state)
{
    const QString name = u"　株式会社　山田商店（株）"_qs;
    for (auto _ : state)
        benchmark::DoNotOptimize(NormalizeCompanyName(name));
}
BENCHMARK(BM_NormalizeCompanyName)->Unit(benchmark::kNanosecond);

void BM_AddressSearchHead(benchmark::State& state)
{
    const QString address = u"〒１００－０００４　東京都千代田区大手町1-2-3"_qs;
    for (auto _ : state)
        benchmark::DoNotOptimize(AddressSearchHead(address));
}
BENCHMARK(BM_AddressSearchHead)->Unit(benchmark::kNanosecond);

} // namespace

ORDELA_BENCHMARK_MAIN()
