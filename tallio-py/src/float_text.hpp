// The cell text of a float, as the list functions and the Arrow columns read it.
// Pure C++: no Python, so the column kernels and their fuzz target can use it.
#pragma once

#include <cstddef>

namespace tallio::py {

// Longest text float_text writes.
inline constexpr std::size_t float_text_capacity = 32;
// Writes the cell text of a double into `out`, returns its length: "NaN",
// "inf", "-inf"; plain decimal with at least one fraction digit for zero and
// magnitudes in [1e-4, 1e16); otherwise the shortest digits in exponent form.
std::size_t float_text(double value, char* out) noexcept;

}  // namespace tallio::py
