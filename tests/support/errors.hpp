#pragma once
// The numbered error an operation raises, for tables of failing calls.

#include <functional>

#include "errors/run_error.hpp"

namespace quendril::testing {

// The number of the RunError that operation raises; 0 when it completes.
inline int error_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RunError& e) {
        return e.number();
    }
    return 0;
}

}  // namespace quendril::testing
