#pragma once
// The pass-by-pass exchange sort itself, comparison for comparison: O(n^2), the reference that
// the program's exchange order must agree with.

#include <cstdint>
#include <functional>
#include <vector>

#include "board/exchange_order.hpp"

namespace quendril::testing {

std::vector<std::uint32_t> exchange_order_by_passes(const std::vector<SortKey>& keys,
                                                    const std::function<void(int)>& report);

}  // namespace quendril::testing
