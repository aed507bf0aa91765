#pragma once
// The order the net-call log's exchange sort gives, worked out without doing the exchanges.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/work_threads.hpp"
#include "text/line_store.hpp"

namespace quendril {

// A line's sort key, worked out once: its value, or the error that working it out raises.
struct SortKey {
    double value = 0;
    int error = 0;  // 0, or 6 / 13
};

// Orders the positions 0..n-1 exactly as the pass-by-pass exchange sort orders lines with these
// keys: a failing key makes every comparison that involves its line count as "exchange", and
// report(error) is called once for each such comparison, in the order they happen (the later
// line's error when both fail). Runs in O(n log n) plus the cost of the reports.
std::vector<std::uint32_t> exchange_order(const std::vector<SortKey>& keys,
                                          const std::function<void(int)>& report);

// Puts the store's lines in the order exchange_order gives for their keys, reporting the same
// failures; in place, with scratch room of one record per line at the most (a log sorted but
// for its last lines needs room for those only). Raises 7 when memory runs out.
void order_lines(LineStore& store, const std::function<void(int)>& report);
// The same with the table's counting and scattering spread over up to `threads` of the crew's
// threads (the caller judges whether the table is large enough to pay for them).
void order_lines(LineStore& store, const std::function<void(int)>& report, WorkCrew& crew,
                 int threads);

}  // namespace quendril
