#pragma once
// The net-call ordering: NETCALLS.LST in ascending order of the number each line holds from its
// third character on, lines with equal numbers keeping their order.

#include <cstdint>
#include <functional>
#include <vector>

#include "run/error_trap.hpp"

namespace quendril {

// A line's sort key, worked out once: its value, or the error that working it out raises.
struct SortKey {
    double value = 0;
    int error = 0;  // 0, or 6 / 13
};

// The key of a slot: the value of its characters 3 to 95.
SortKey slot_key(const LineSlot& slot);

// Orders the positions 0..n-1 exactly as the pass-by-pass exchange sort orders the lines with
// these keys: a failing key makes every comparison that involves its line count as "exchange",
// and report(error) is called once for each such comparison, in the order they happen. Where no
// key fails, a stable sort gives the same order in O(n log n).
std::vector<std::uint32_t> exchange_order(const std::vector<SortKey>& keys,
                                          const std::function<void(int)>& report);

// The pass-by-pass exchange sort itself, comparison for comparison.
std::vector<std::uint32_t> exchange_order_by_passes(const std::vector<SortKey>& keys,
                                                    const std::function<void(int)>& report);

// Steps 64 to 84.
void order_net_calls(Steps& steps);

}  // namespace quendril
