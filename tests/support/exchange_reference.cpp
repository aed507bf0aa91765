/*
 * Sorts indices into the keys by exchanging neighbours and leaves the keys themselves in place. A
 * pass without an exchange ends the sort, and equal keys keep their order. Keys 3, 1, 2 give the
 * order 1, 2, 0.
 */
#include "support/exchange_reference.hpp"

#include <numeric>
#include <utility>

namespace quendril::testing {

std::vector<std::uint32_t> exchange_order_by_passes(const std::vector<SortKey>& keys,
                                                    const std::function<void(int)>& report) {
    std::vector<std::uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    long pass_bound = static_cast<long>(keys.size());
    for (;;) {
        bool pass_sorted = true;
        // The bound shrinks with each pass, so the sort ends even when keys with errors keep
        // forcing exchanges; with no keys it starts at -1 and nothing is compared.
        --pass_bound;
        for (long i = 0; i < pass_bound; ++i) {
            const SortKey& later = keys[order[static_cast<std::size_t>(i + 1)]];
            const SortKey& earlier = keys[order[static_cast<std::size_t>(i)]];
            // The later key is worked out first, so its error is the one reported.
            const int error = later.error != 0 ? later.error : earlier.error;
            // An error in either key is reported and then exchanges the pair as if it were out of
            // order.
            if (error != 0) {
                report(error);
            } else if (!(later.value < earlier.value)) {
                continue;
            }
            std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(i + 1)]);
            pass_sorted = false;
        }
        if (pass_sorted) break;
    }
    return order;
}

}  // namespace quendril::testing
