// Tests of variable-measure numbers by region: decoding and the measure-free form.
#include "tallio/variable_measure.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tallio/parse.hpp"

namespace {

using tallio::Measure;
using tallio::Region;

tallio::Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

TEST(VariableMeasure, ComputesTheGs1PriceWeightCheckDigit) {
  struct Case {
    std::string_view digits;
    int check;
  };
  constexpr Case cases[] = {
      {"2875", 9}, {"14685", 6}, {"0000", 0}, {"00000", 0}, {"9999", 6}, {"00150", 4}, {"01468", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(tallio::measure_check_digit(c.digits), c.check);
  }
}

TEST(VariableMeasure, DecodesByTheRegionsRule) {
  struct Case {
    std::string_view cell;
    Region region;
    Measure measure;
    long long value;
    std::string_view item;
    int check;  // -1: the rule has none
    int expected;
  };
  constexpr Case cases[] = {
      {"2302148210869", Region::se, Measure::weight, 1086, "021482", -1, -1},
      {"2402148210866", Region::se, Measure::weight, 10860, "021482", -1, -1},
      {"2502148210863", Region::se, Measure::weight, 108600, "021482", -1, -1},
      {"2002148210868", Region::se, Measure::price, 1086, "021482", -1, -1},
      {"2202148210862", Region::no, Measure::price, 108600, "021482", -1, -1},
      {"2302148210869", Region::fi, Measure::weight, 1086, "021482", -1, -1},
      {"2302148210869", Region::ee, Measure::weight, 1086, "021482", -1, -1},
      {"2302148210869", Region::lv, Measure::weight, 1086, "021482", -1, -1},
      {"2302148210869", Region::lt, Measure::weight, 1086, "021482", -1, -1},
      {"2812346146858", Region::de, Measure::weight, 14685, "1234", 6, 6},
      {"2212345146857", Region::de, Measure::price, 14685, "1234", 5, 6},  // wrong check
      {"2512349000156", Region::de, Measure::count, 15, "1234", 9, 8},
      {"2012345928756", Region::gb, Measure::price, 2875, "12345", 9, 9},
      {"2112340012341", Region::dk, Measure::price, 1234, "1234", -1, -1},
      {"2712345012348", Region::dk, Measure::weight, 1234, "12345", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto decoded = tallio::variable_measure(gtin(c.cell), c.region);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->measure, c.measure);
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->item_reference(), c.item);
    EXPECT_EQ(decoded->measure_check_digit.value_or(-1), c.check);
    EXPECT_EQ(decoded->expected_measure_check_digit.value_or(-1), c.expected);
  }
}

TEST(VariableMeasure, HasNoAnswerOutsideTheRegionsPrefixes) {
  struct Case {
    std::string_view cell;
    Region region;
  };
  constexpr Case cases[] = {
      {"2602148210860", Region::se},  // 26 is not a Swedish variable-measure prefix
      {"2002148210868", Region::fi},  // Finland has no price prefix
      {"2102148210865", Region::gb},
      {"0212345000007", Region::se},   // 02: no rule in these regions
      {"4006381333931", Region::de},   // not restricted circulation
      {"92302148210800", Region::se},  // GTIN-14
      {"20000001", Region::se},        // GTIN-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_FALSE(tallio::variable_measure(gtin(c.cell), c.region).has_value());
    EXPECT_FALSE(tallio::without_measure(gtin(c.cell), c.region).has_value());
  }
}

TEST(VariableMeasure, WithoutMeasureMatchesTheProductMaster) {
  struct Case {
    std::string_view label;
    Region region;
    std::string_view master;
  };
  constexpr Case cases[] = {
      {"2302148210869", Region::se, "02302148200006"},
      {"2302148299994", Region::se, "02302148200006"},
      {"2812346146858", Region::de, "02812340000002"},
      {"2012345928756", Region::gb, "02012345000001"},
      {"2712345012348", Region::dk, "02712345000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto master = tallio::without_measure(gtin(c.label), c.region);
    ASSERT_TRUE(master.has_value());
    EXPECT_EQ(master->as_str(), c.master);
    EXPECT_TRUE(master->check_digit_is_valid());
    const auto decoded = tallio::variable_measure(*master, c.region);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value, 0);
    EXPECT_EQ(decoded->measure_check_digit, decoded->expected_measure_check_digit);
  }
}

TEST(VariableMeasure, ReadsRegionCodesInEitherCase) {
  EXPECT_EQ(tallio::region_from_code("SE"), Region::se);
  EXPECT_EQ(tallio::region_from_code("se"), Region::se);
  EXPECT_EQ(tallio::region_from_code("Gb"), Region::gb);
  EXPECT_EQ(tallio::region_from_code("UK"), Region::gb);
  EXPECT_EQ(tallio::region_from_code("US"), std::nullopt);
  EXPECT_EQ(tallio::region_from_code("SWE"), std::nullopt);
  EXPECT_EQ(tallio::region_from_code(""), std::nullopt);
  for (const Region region : tallio::regions) {
    EXPECT_EQ(tallio::region_from_code(tallio::code(region)), region);
  }
}

}  // namespace
