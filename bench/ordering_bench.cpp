// The net-call ordering's three pieces of work on a log of a million calls held in memory, on
// one thread and on several: taking the lines of the log's bytes into the store (the bytes
// copied into fresh memory first, as a read would), sorting the store, and filling out the
// sorted lines as they are written. Each iteration starts from fresh memory, as a run does.
//   build-bench/ordering_bench --benchmark_filter=Take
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

void load(LineStore& store, WorkCrew& crew, int threads) {
    const std::string& log = sample_log();
    char* room = store.log_room(log.size());
    std::memcpy(room, log.data(), log.size());
    store.take_log_lines(log.size(), crew, threads, 0);
}

void BM_TakeLogLines(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    WorkCrew crew(threads);
    for (auto _ : state) {
        LineStore store;
        load(store, crew, threads);
        benchmark::DoNotOptimize(store.size());
    }
    state.SetItemsProcessed(state.iterations() * log_lines);
}
BENCHMARK(BM_TakeLogLines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the bytes in the store before the clock starts: the work on the lines alone.
void BM_TakeReadLines(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    WorkCrew crew(threads);
    const std::string& log = sample_log();
    for (auto _ : state) {
        state.PauseTiming();
        LineStore store;
        char* room = store.log_room(log.size());
        std::memcpy(room, log.data(), log.size());
        state.ResumeTiming();
        store.take_log_lines(log.size(), crew, threads, 0);
        benchmark::DoNotOptimize(store.size());
    }
    state.SetItemsProcessed(state.iterations() * log_lines);
}
BENCHMARK(BM_TakeReadLines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
