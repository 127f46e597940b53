// Two guesses about what a GTIN really is, kept apart from the facts GS1 defines.
#pragma once

#include "tallio/gtin14.hpp"

namespace tallio {

// A guess at an internal (PLU-like) code: digits 1 to 7 are all "0", so the value has
// fewer significant digits than a GTIN-8 holds and GS1 never issued it. Never fails.
[[nodiscard]] bool looks_like_internal_code(const Gtin14& gtin) noexcept;

// A guess at a variable-weight code whose measure field was zeroed: a restricted-
// circulation number that ends in five zeros (the check digit the last of them) and
// whose check digit does not fit. Never fails.
[[nodiscard]] bool measure_field_looks_zeroed(const Gtin14& gtin) noexcept;
// The same for a caller that has the GTIN's allocation already (`gtin.allocation()`).
[[nodiscard]] bool measure_field_looks_zeroed(const Gtin14& gtin, Allocation allocation) noexcept;

}  // namespace tallio
