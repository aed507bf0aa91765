#pragma once
// The numbered error an operation raises, for tables of failing calls.

#include <functional>
#include <string_view>

#include "errors/run_error.hpp"
#include "text/numeric.hpp"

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

// The numeric value of a text, raising what numeric_value gives as its error.
inline double value_of(std::string_view text) {
    double value = 0;
    if (const int error = numeric_value(text, value); error != 0) raise_error(error);
    return value;
}

}  // namespace quendril::testing
