#pragma once
// The numeric value of a text: the lenient reading of the number at its start, and the exact
// comparison of two such values. Decimal numbers keep at most 18 significant digits and are
// converted to the nearest double (ties to even) of those digits times their power of ten.

#include <string_view>

namespace quendril {

// The value of the leading number of a text (0 if it has none), the nearest double to its kept
// digits: returns 0 and sets value, or returns the error number and leaves value unspecified:
// 6 "Overflow" when the value rounds to infinity, 13 "Type mismatch" for a "%" or "&" mark the
// number does not fit. Radix digits beyond 32 bits keep only their low 32 bits. Two values are
// compared exactly, as doubles (+0 and -0 are equal). Allocates nothing.
int numeric_value(std::string_view text, double& value) noexcept;

}  // namespace quendril
