#pragma once
// The numeric value of a text: the lenient reading of the number at its start, and the exact
// comparison of two such values. Decimal numbers keep at most 18 significant digits and are
// converted to the nearest double (ties to even) of those digits times their power of ten.

#include <string_view>

namespace quendril {

// The value of the leading number of a text (0 if it has none), the nearest double to its kept
// digits; raises 6 "Overflow" when that rounds to infinity, 13 "Type mismatch" for a "%" or "&"
// mark the number does not fit. Radix digits beyond 32 bits keep only their low 32 bits.
double numeric_value(std::string_view text);

// The same without throwing: returns 0 and sets value, or returns the error number (6 or 13)
// and leaves value unspecified. Allocates nothing.
int try_numeric_value(std::string_view text, double& value) noexcept;

enum class Comparison { Less, Equal, Greater };

// Exact comparison of a against b; +0 and -0 are equal.
Comparison compare_values(double a, double b);

}  // namespace quendril
