// Tests of the two guesses: an internal code, and a zeroed measure field.
#include "tallio/heuristics.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tallio/parse.hpp"

namespace {

using tallio::Gtin14;

Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

TEST(Heuristics, GuessFromLeadingZerosAndZeroedMeasure) {
  struct Case {
    std::string_view value;
    bool internal_code;
    bool measure_zeroed;
  };
  constexpr Case cases[] = {
      // Restricted circulation and five trailing zeros, but the check digit 0 fits.
      {"00000000000000", true, false},
      {"00000001234565", true, false},   // seven significant digits
      {"00000012345670", false, false},  // eight: a GTIN-8 whose first digit is not 0
      {"00000000012348", true, false},
      {"02012345000000", false, true},   // restricted_circulation_region, expected 1
      {"02012346000000", false, false},  // expected 0: the check digit fits
      {"02012345000001", false, false},  // does not end in five zeros
      {"02012346010000", false, false},  // four trailing zeros only; expected 9
      {"00000020100000", false, true},   // GTIN-8 prefix 201, expected 1
      {"00000000100000", true, true},    // GTIN-8 00100000, expected 7
      {"00200000100000", false, true},   // GTIN-12 starting 2, expected 1
      {"10000000000000", false, true},   // an indicator, then thirteen zeros; expected 7
      {"40000000000000", false, true},   // expected 8
      {"40000000000008", false, false},  // the check digit fits
      {"04123456700000", false, false},  // company_prefix: not restricted circulation
      {"09521234500000", false, false},  // demonstration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Gtin14 g = gtin(c.value);
    EXPECT_EQ(tallio::looks_like_internal_code(g), c.internal_code);
    EXPECT_EQ(tallio::measure_field_looks_zeroed(g), c.measure_zeroed);
  }
}

}  // namespace
