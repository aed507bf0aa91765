// The numeric value of sort keys against std::from_chars on the same digits written cleanly.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "text/numeric.hpp"

namespace {

struct Keys {
    std::vector<std::string> slots;   // characters 3 to 95 of a log slot
    std::vector<std::string> digits;  // the same number without blanks
};

// Keys as the ordering sees them: integers of 4 to 12 digits, a quarter with blanks inside
// (a date or time standing after them), one in eight a decimal, each padded to 93 characters.
const Keys& sample_keys() {
    static const Keys keys = [] {
        Keys k;
        std::mt19937 random(7);
        for (int i = 0; i < 4096; ++i) {
            const int count = 4 + static_cast<int>(random() % 9);
            std::string number;
            for (int d = 0; d < count; ++d) {
                number += static_cast<char>('0' + (d == 0 ? 1 + random() % 9 : random() % 10));
            }
            std::string slot = number;
            if (random() % 8 == 0) {
                const std::string fraction = std::to_string(random() % 100);
                slot += "." + fraction;
                number += "." + fraction;
            }
            if (random() % 4 == 0) {
                slot.insert(slot.size() / 2, "  ");
            }
            slot += "  03:12 someone@node.example.net  via relay";
            slot.resize(93, ' ');
            k.slots.push_back(slot);
            k.digits.push_back(number);
        }
        return k;
    }();
    return keys;
}

void BM_numeric_value(benchmark::State& state) {
    const Keys& keys = sample_keys();
    std::size_t i = 0;
    for (auto _ : state) {
        double value = 0;
        benchmark::DoNotOptimize(quendril::numeric_value(keys.slots[i], value));
        benchmark::DoNotOptimize(value);
        i = (i + 1) % keys.slots.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_numeric_value);

void BM_from_chars_clean_digits(benchmark::State& state) {
    const Keys& keys = sample_keys();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& s = keys.digits[i];
        double value = 0;
        benchmark::DoNotOptimize(std::from_chars(s.data(), s.data() + s.size(), value));
        benchmark::DoNotOptimize(value);
        i = (i + 1) % keys.digits.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_from_chars_clean_digits);

}  // namespace
