// The cell text of a float: the shortest digits that read back as the same double.
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace tallio::py {

std::size_t float_text(double value, char* out) noexcept {
  char* p = out;
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::signbit(value)) *p++ = '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    std::memcpy(p, "inf", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  if (magnitude == 0.0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }

  // Shortest round-trip digits, nearest the exact value: "d.ddde+XX".
  char scientific[float_text_capacity];
  const auto written = std::to_chars(std::begin(scientific), std::end(scientific), magnitude,
                                     std::chars_format::scientific);
  char digits[20];
  std::size_t digit_count = 0;
  const char* s = scientific;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[digit_count++] = *s;
  }
  ++s;  // past 'e'
  const bool negative_exponent = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  int exponent = 0;
  std::from_chars(s, written.ptr, exponent);
  if (negative_exponent) exponent = -exponent;

  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      for (std::size_t i = 0; i < int_digits; ++i) *p++ = i < digit_count ? digits[i] : '0';
      *p++ = '.';
      if (digit_count > int_digits) {
        for (std::size_t i = int_digits; i < digit_count; ++i) *p++ = digits[i];
      } else {
        *p++ = '0';
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = -1; i > exponent; --i) *p++ = '0';
      for (std::size_t i = 0; i < digit_count; ++i) *p++ = digits[i];
    }
  } else {
    *p++ = digits[0];
    if (digit_count > 1) {
      *p++ = '.';
      for (std::size_t i = 1; i < digit_count; ++i) *p++ = digits[i];
    }
    *p++ = 'e';
    p = std::to_chars(p, out + float_text_capacity, exponent).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace tallio::py
