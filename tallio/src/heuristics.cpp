// The two guesses: an internal code, and a variable-weight code with its measure zeroed.
#include "tallio/heuristics.hpp"

namespace tallio {

bool looks_like_internal_code(const Gtin14& gtin) noexcept {
  return gtin.as_str().starts_with("0000000");
}

bool measure_field_looks_zeroed(const Gtin14& gtin) noexcept {
  // With digit 14 being "0", a wrong check digit means the expected one is not 0:
  // the measure field was zeroed without recomputing it.
  return is_restricted_circulation(gtin.allocation()) && gtin.as_str().ends_with("00000") &&
         !gtin.check_digit_is_valid();
}

}  // namespace tallio
