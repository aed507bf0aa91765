// The net-call ordering's three pieces of work on a log of a million calls held in memory, on
// one thread and on several: reading the log's bytes into the store (copied into fresh memory,
// as a read does) and taking its lines, sorting the store, and filling out the sorted lines as
// they are written. Each iteration starts from fresh memory, as a run does.
//   build-bench/ordering_bench --benchmark_filter=Load
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/exchange_order.hpp"
#include "platform/work_threads.hpp"
#include "text/line_store.hpp"

namespace {

using namespace quendril;

constexpr long log_lines = 1000000;

// A log as the split appends it: call lines of about 62 bytes, in no order, CR LF.
const std::string& sample_log() {
    static const std::string log = [] {
        std::mt19937_64 random(7);
        std::string bytes;
        for (long i = 0; i < log_lines; ++i) {
            bytes += "  " + std::to_string(random() % 10000000) + " 12/31/26 23:59  2400 ";
            bytes.resize(bytes.size() + 27, 'N');
            bytes += "@1:" + std::to_string(random() % 900) + "/" + std::to_string(random() % 99);
            bytes += "\r\n";
        }
        return bytes;
    }();
    return log;
}

// Reads the log into the store as a run reads NETCALLS.LST, the bytes copied as a read would.
void load(LineStore& store, WorkCrew& crew, int threads) {
    const std::string& log = sample_log();
    store.load_log(
        log.size(),
        [&](std::size_t offset, char* data, std::size_t size) {
            const std::size_t count = std::min(size, log.size() - offset);
            std::memcpy(data, log.data() + offset, count);
            return count;
        },
        crew, threads, 0);
}

void BM_LoadLog(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    WorkCrew crew(threads);
    for (auto _ : state) {
        LineStore store;
        load(store, crew, threads);
        benchmark::DoNotOptimize(store.size());
    }
    state.SetItemsProcessed(state.iterations() * log_lines);
}
BENCHMARK(BM_LoadLog)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrderLines(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    WorkCrew crew(threads);
    for (auto _ : state) {
        state.PauseTiming();
        LineStore store;
        load(store, crew, threads);
        state.ResumeTiming();
        order_lines(
            store, [](int) {}, crew, threads);
        benchmark::DoNotOptimize(store.lines().data());
    }
    state.SetItemsProcessed(state.iterations() * log_lines);
}
BENCHMARK(BM_OrderLines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sorted lines filled out in pieces of 4,096 lines, a piece at a time per thread.
void BM_FillSlotLines(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    WorkCrew crew(threads);
    LineStore store;
    load(store, crew, threads);
    order_lines(
        store, [](int) {}, crew, threads);
    constexpr std::size_t piece = 4096;
    const StoredLines& lines = store.lines();
    const std::size_t pieces = (lines.size() + piece - 1) / piece;
    std::vector<std::vector<char>> out(static_cast<std::size_t>(threads),
                                       std::vector<char>(piece * 97));
    for (auto _ : state) {
        crew.run([&](int index) {
            for (std::size_t p = static_cast<std::size_t>(index); p < pieces;
                 p += static_cast<std::size_t>(threads)) {
                const std::size_t count = std::min(piece, lines.size() - p * piece);
                fill_slot_lines(store, lines.data() + p * piece, count,
                                out[static_cast<std::size_t>(index)].data());
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * log_lines);
}
BENCHMARK(BM_FillSlotLines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
