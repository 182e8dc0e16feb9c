// SPDX-License-Identifier: MIT
// Decoding a captured map search page and analysing it, against one plain pass over the same text.
//   build/bin/analysis_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// The heap counters come from malloc interposed below: peakExtraBytes is the most memory held at
// once by the measured step beyond what existed before it, peakPerPage that divided by the size of
// the captured JSON text as the run holds it (UTF-16).
#include "analysis/PageAnalysis.h"
#include "run/PageCapture.h"
#include "text/Unicommon.h"

#include "../tests/analysis/MapPageFixture.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

extern "C" {
// glibc's own allocator entry points, so the replacements below can hand each request on to them
// rather than back into themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Bytes held right now, counted by malloc_usable_size, which can exceed the size asked for; the
// peak is reset to this level before each measured step.
std::atomic<long long> g_heapNow{0};
std::atomic<long long> g_heapPeak{0};

// Adds (sign 1) or takes away (sign -1) the block's usable size and raises the peak if the new
// total is higher; a null block changes nothing. With 1000 bytes held, freeing a block of usable
// size 32 leaves 968 and the peak untouched.
void Account(void* block, long long sign)
{
    if (!block)
        return;
    // fetch_add returns the total before the change, so the delta is added once more to get the
    // total this call produced.
    const long long now = g_heapNow.fetch_add(sign * (long long)malloc_usable_size(block))
        + sign * (long long)malloc_usable_size(block);
    long long peak = g_heapPeak.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads the peak, so the loop ends once the stored peak is
    // at least this total.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {}
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    Account(block, 1);
    return block;
}
void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    Account(block, 1);
    return block;
}
// The old block is taken off before realloc, since its size cannot be read once it has moved or
// been freed. When realloc returns null the old block still stands, so it is counted back in.
void* realloc(void* old, size_t size)
{
    Account(old, -1);
    void* block = __libc_realloc(old, size);
    Account(block ? block : old, 1);
    return block;
}
void free(void* block)
{
    Account(block, -1);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size)
{
    void* block = __libc_memalign(alignment, size);
    Account(block, 1);
    return block;
}
// Forwarded to memalign so that aligned_alloc's blocks are counted exactly once.
void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    *out = memalign(alignment, size);
    return *out ? 0 : 12;
}
}

namespace {

using ordela::fixture::MapPageBuilder;

// Filler pieces per page: 60000 for the figures, 6000 in the smoke run.
const qsizetype kPieces = ordela::bench::SmokeOr<qsizetype>(60000, 6000);

// Filler that looks like the page's script data: ids, numbers, nulls and Japanese labels.
void AddFiller(MapPageBuilder& builder, qsizetype count)
{
    static const QString kinds[] = {
        QStringLiteral("null"),
        QStringLiteral("[1695040000000"),
        QStringLiteral("\\\"0ahUKEwiTq9mQ8_XAhVJ5oMKHc3pDqIQ\\\""),
        QStringLiteral("\\\"/maps/preview/place?authuser=0&hl=ja&gl=jp&pb=!1m12!1s0x60188bbd9009ec09\\\"]"),
        QStringLiteral("\\\"芝公園のおすすめランチ情報\\\""),
        QStringLiteral("35.6585805"),
        QStringLiteral("139.7454329]"),
        QStringLiteral("[[null"),
        QStringLiteral("\\\"ランチ・カフェ\\\"]"),
        QStringLiteral("[\\\"東京都港区のレストラン\\\"]"),
        QStringLiteral("\\\"https://lh5.googleusercontent.com/p/AF1QipN\\\""),
        QStringLiteral("0.578935135415]"),
    };
    // The kind is picked from the builder's current size times 7, modulo the 12 kinds. A size of 5
    // picks kinds[35 % 12], kinds[11].
    for (qsizetype i = 0; i < count; ++i)
        builder.piece(kinds[(builder.size() * 7) % (sizeof kinds / sizeof kinds[0])]);
}

struct Scenario
{
    QString json; // what the capture script hands back
    ordela::SearchPageContext context;
};

// entriesAt < 0: a page without any telephone entry or place label.
Scenario MakeScenario(qsizetype entriesAt)
{
    MapPageBuilder builder(0);
    // With entriesAt < 0 the whole page is filler. Otherwise entriesAt filler pieces come before
    // the two entries.
    AddFiller(builder, entriesAt < 0 ? kPieces : entriesAt);
    if (entriesAt >= 0) {
        // A decoy entry with another company and another address comes first, 20 pieces before the
        // one that matches the context.
        builder.entry(QStringLiteral("03-1111-2222"), QStringLiteral("別の会社"),
                      QStringLiteral("大阪府大阪市北区梅田1-1"));
        AddFiller(builder, 20);
        builder.entry(QStringLiteral("03-3433-5111"), QStringLiteral("山田商店"),
                      QStringLiteral("東京都港区芝公園4丁目2-8"));
        // Pads the page to kPieces pieces in all. With 60000 the entries start at piece 59800.
        AddFiller(builder, kPieces - builder.size());
    }
    Scenario scenario;
    scenario.json = ordela::fixture::JsonCapture(builder.pieces().join(u','));
    scenario.context.currentCompany = QStringLiteral("株式会社山田商店");
    scenario.context.currentAddress = QStringLiteral("東京都港区芝公園4-2-8");
    scenario.context.mapBaseUrl = QUrl(QStringLiteral("https://www.google.co.jp"));
    // Never cancels, so the analysis always runs to its end.
    scenario.context.isCancelled = [] { return false; };
    return scenario;
}

const Scenario& MatchNearTheEnd()
{
    // Built once on first use and shared by every benchmark that asks for it, so building the page
    // is never timed.
    static const Scenario scenario = MakeScenario(kPieces - 200);
    return scenario;
}

const Scenario& NoEntries()
{
    static const Scenario scenario = MakeScenario(-1);
    return scenario;
}

void ReportSize(benchmark::State& state, const Scenario& scenario, long long peakExtra)
{
    state.counters["jsonChars"] = double(scenario.json.size());
    state.counters["peakExtraBytes"] = double(peakExtra);
    // The JSON is UTF-16, two bytes per character: a 1,000,000-character capture held at a peak of
    // 6,000,000 extra bytes gives 3.
    state.counters["peakPerPage"] = double(peakExtra) / double(scenario.json.size() * 2);
    state.SetBytesProcessed(state.iterations() * scenario.json.size() * 2);
}

void DecodeAndAnalyse(benchmark::State& state, const Scenario& scenario, const char* expectedVia)
{
    long long peakExtra = 0;
    for (auto _ : state) {
        const long long before = g_heapNow.load();
        // Resetting the peak to the level before the step means peak minus before is the most this
        // iteration held at once. The largest over all iterations is kept.
        g_heapPeak.store(before);
        const QString page = ordela::DecodeCapturedPage(scenario.json);
        const ordela::PageFindings found = ordela::AnalyseSearchResults(page, scenario.context);
        peakExtra = std::max(peakExtra, g_heapPeak.load() - before);
        benchmark::DoNotOptimize(found.foundPhone.size());
        // Compares against the outcome the caller expects; a mismatch reports an error, which
        // fails the smoke run.
        if (found.foundVia != QLatin1StringView(expectedVia))
            state.SkipWithError("unexpected outcome");
    }
    ReportSize(state, scenario, peakExtra);
}

void BM_DecodeAndAnalyse_MatchNearTheEnd(benchmark::State& state)
{
    DecodeAndAnalyse(state, MatchNearTheEnd(), "98");
}
BENCHMARK(BM_DecodeAndAnalyse_MatchNearTheEnd)->Unit(benchmark::kMillisecond);

void BM_DecodeAndAnalyse_NoEntries(benchmark::State& state)
{
    DecodeAndAnalyse(state, NoEntries(), "");
}
BENCHMARK(BM_DecodeAndAnalyse_NoEntries)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state)
{
    const Scenario& scenario = MatchNearTheEnd();
    for (auto _ : state)
        benchmark::DoNotOptimize(ordela::DecodeCapturedPage(scenario.json).size());
    state.SetBytesProcessed(state.iterations() * scenario.json.size() * 2);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_AnalyseOnly_MatchNearTheEnd(benchmark::State& state)
{
    const Scenario& scenario = MatchNearTheEnd();
    // Decoded once, outside the loop, so only the analysis is timed.
    const QString page = ordela::DecodeCapturedPage(scenario.json);
    for (auto _ : state)
        benchmark::DoNotOptimize(ordela::AnalyseSearchResults(page, scenario.context).foundPhone.size());
}
BENCHMARK(BM_AnalyseOnly_MatchNearTheEnd)->Unit(benchmark::kMillisecond);

// The yardstick: one pass over the same captured text, counting commas.
void BM_PlainPass_CountCommas(benchmark::State& state)
{
    const Scenario& scenario = MatchNearTheEnd();
    for (auto _ : state) {
        // Reads every character once and does nothing else, as a floor for the other figures.
        const auto commas = std::count(scenario.json.cbegin(), scenario.json.cend(), u',');
        benchmark::DoNotOptimize(commas);
    }
    state.SetBytesProcessed(state.iterations() * scenario.json.size() * 2);
}
BENCHMARK(BM_PlainPass_CountCommas)->Unit(benchmark::kMillisecond);

// What a copied piece list (SplitText into a QStringList) would hold for the same page.
void BM_PieceListCopies(benchmark::State& state)
{
    const Scenario& scenario = MatchNearTheEnd();
    const QString page = ordela::DecodeCapturedPage(scenario.json);
    long long peakExtra = 0;
    for (auto _ : state) {
        const long long before = g_heapNow.load();
        // Measured the same way as DecodeAndAnalyse, but over the list that SplitText fills.
        g_heapPeak.store(before);
        QStringList pieces;
        ordela::SplitText(page, QStringLiteral(","), pieces);
        peakExtra = std::max(peakExtra, g_heapPeak.load() - before);
        benchmark::DoNotOptimize(pieces.size());
        // Set on every iteration; the last one stands.
        state.counters["pieces"] = double(pieces.size());
    }
    state.counters["listBytes"] = double(peakExtra);
    state.counters["listPerPage"] = double(peakExtra) / double(page.size() * 2);
}
BENCHMARK(BM_PieceListCopies)->Unit(benchmark::kMillisecond);

// Linear time on hostile pages: unfinished place labels and phone pieces without addresses, at
// growing sizes (time per character should stay flat).
void BM_HostilePage(benchmark::State& state)
{
    const QString unit = QStringLiteral("[[\\\"03-1234-5678\\\",aria-label=\"電話番号:x,");
    // The page is the unit repeated range / unit.size() times, so its length is rounded down to a
    // multiple of the 38-character unit. 4096 gives 107 units, or 4066 characters.
    const QString page = unit.repeated(state.range(0) / unit.size());
    // A copy of the matching scenario's context, so the analysis gets the same company, address
    // and base URL.
    ordela::SearchPageContext context = MatchNearTheEnd().context;
    for (auto _ : state)
        benchmark::DoNotOptimize(ordela::AnalyseSearchResults(page, context).foundPhone.size());
    state.SetBytesProcessed(state.iterations() * page.size() * 2);
}
// The two sizes differ eightfold (1 Mi and 8 Mi characters; 4 Ki and 32 Ki in the smoke run), so
// time per character can be compared between them.
BENCHMARK(BM_HostilePage)
    ->Arg(ordela::bench::SmokeOr(1 << 20, 4 << 10))
    ->Arg(ordela::bench::SmokeOr(8 << 20, 32 << 10))
    ->Unit(benchmark::kMillisecond);

} // namespace

// Uses the main from BenchMain.h, which turns on the one-iteration run and its error check when
// ORDELA_BENCH_SMOKE is set.
ORDELA_BENCHMARK_MAIN()
