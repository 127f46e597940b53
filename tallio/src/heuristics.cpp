// The two guesses: an internal code, and a variable-weight code with its measure zeroed.
#include "tallio/heuristics.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tallio {

bool looks_like_internal_code(const Gtin14& gtin) noexcept {
  // Asked of every GTIN a column holds: one word compared, not a call to memcmp.
  std::uint64_t first;
  std::memcpy(&first, gtin.as_str().data(), sizeof first);
  constexpr std::uint64_t seven_zeros = 0x30303030303030;  // '0' in seven of the eight bytes
  constexpr std::uint64_t seven_bytes = 0xFFFFFFFFFFFFFF;
  if constexpr (std::endian::native == std::endian::little) {
    return (first & seven_bytes) == seven_zeros;
  }
  return gtin.as_str().starts_with("0000000");
}

bool measure_field_looks_zeroed(const Gtin14& gtin) noexcept {
  return measure_field_looks_zeroed(gtin, gtin.allocation());
}

bool measure_field_looks_zeroed(const Gtin14& gtin, Allocation allocation) noexcept {
  // With digit 14 being "0", a wrong check digit means the expected one is not 0:
  // the measure field was zeroed without recomputing it.
  return is_restricted_circulation(allocation) && gtin.as_str().ends_with("00000") &&
         !gtin.check_digit_is_valid();
}

}  // namespace tallio
