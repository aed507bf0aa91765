// The hot paths of a run on large logs: reading log lines, printing progress lines on the
// screen model, and working out the net-call order.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "board/exchange_order.hpp"
#include "console/screen.hpp"
#include "files/channels.hpp"
#include "platform/file_system.hpp"

namespace {

using namespace quendril;

std::vector<SortKey> random_keys(std::size_t n) {
    std::mt19937_64 random(3);
    std::vector<SortKey> keys(n);
    for (SortKey& key : keys) key.value = static_cast<double>(random() % 10000000);
    return keys;
}

void BM_ExchangeOrder(benchmark::State& state) {
    const std::vector<SortKey> keys = random_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(exchange_order(keys, [](int) {}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExchangeOrder)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// An old sorted log with one unreadable key among the lines this run appended.
void BM_ExchangeOrderWithFailingKey(benchmark::State& state) {
    std::vector<SortKey> keys(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i].value = static_cast<double>(i);
    keys[keys.size() - 10].error = 6;
    long reports = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(exchange_order(keys, [&](int) { ++reports; }));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExchangeOrderWithFailingKey)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// "  Moving   " and an echo field, scrolling the print region every line.
void BM_ReportLine(benchmark::State& state) {
    ConsoleState console;
    console.target = state.range(0) == 0 ? OutputTarget::Display : OutputTarget::Stream;
    set_print_region(console, 3, 24);
    for (auto _ : state) {
        print_text(console, "  Moving   ");
        print_line(console, "ORBIKNET HUB EAST");
        console.stream.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportLine)->Arg(0)->Arg(1);

// Reading every line of a 20 MB caller log through a channel.
void BM_ReadLines(benchmark::State& state) {
    char pattern[] = "/tmp/quendril-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    {
        std::ofstream log(dir + "/CALLERS.LST", std::ios::binary);
        const std::string line =
            "  500123 12/30/26 18:40  9600 ORBIKNET HUB EAST          @1:270/101\r\n";
        for (int i = 0; i < 300000; ++i) log << line;
    }
    std::array<std::string, 26> roots;
    roots['C' - 'A'] = dir;
    std::string line;
    long lines = 0;
    for (auto _ : state) {
        ChannelRegistry files(host_file_system(), make_drive_table(roots, dir));
        open_channel(files, "CALLERS.LST", 1, ChannelMode::Input);
        while (at_end_of_file(files, 1) == 0) {
            read_line_into(files, 1, line);
            ++lines;
        }
        close_channels(files);
    }
    state.SetItemsProcessed(lines);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

}  // namespace
