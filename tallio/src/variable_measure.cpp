// The regional rules for variable-measure numbers, one row per region and prefix, and the
// GS1 price/weight check digit.
#include "tallio/variable_measure.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "tallio/parse.hpp"

namespace tallio {
namespace {

using M = Measure;
using R = Region;

// The layout of one prefix in one region, over digits 1 to 12 of the GTIN-13: the two
// prefix digits, `item_digits` of item reference, a price or weight check digit when
// `check_digit`, then `measure_digits` of measure. The measure is `scale` times the digits,
// in grams or minor units (a price of whole kronor in its digits has scale 100).
struct Rule {
  Region region;
  std::string_view prefix;
  Measure measure;
  int item_digits;
  bool check_digit;
  int measure_digits;
  int scale;
};

// Sources, one per member organisation:
//   DK  GS1 Denmark, "GTIN-13 pris" and "GTIN-13 vaegt" (gs1.dk)
//   DE  GS1 Germany, "Globale Artikelnummer GTIN in der Anwendung" (Preis-/Gewichtsnummern)
//   EE, LV, LT  GS1 Latvia, "Variable measure in Latvia", the rules the three Baltic member
//       organisations share
//   FI  GS1 Finland, "How to identify a product with GTIN" (gs1.fi)
//   GB  GS1 UK, "How to barcode variable measure items" (gs1uk.org): branded items under
//       20XXX or 28XXX, a two-digit reference, price verifier, price in pence
//   SE  GS1 Sweden, "How do I create my variable weight numbers?" (gs1.se)
//   NO  no publication of GS1 Norway was found; Norwegian scale labels are read with the
//       Swedish layout, which the labels seen in Norwegian shops follow (biip does the same)
// Checked row by row against the rules the biip package carries (which lacks GB 28).
// One rule a line, as the publications list them.
// clang-format off
constexpr Rule rules[] = {
    {R::de, "22", M::price, 4, true, 5, 1},
    {R::de, "23", M::price, 4, true, 5, 1},
    {R::de, "25", M::count, 4, true, 5, 1},
    {R::de, "26", M::count, 4, true, 5, 1},
    {R::de, "28", M::weight, 4, true, 5, 1},
    {R::de, "29", M::weight, 4, true, 5, 1},
    {R::dk, "21", M::price, 4, false, 6, 1},
    {R::dk, "22", M::price, 4, false, 6, 1},
    {R::dk, "23", M::price, 4, false, 6, 1},
    {R::dk, "24", M::price, 4, false, 6, 1},
    {R::dk, "26", M::weight, 4, false, 6, 1},
    {R::dk, "27", M::weight, 5, false, 5, 1},
    {R::dk, "28", M::weight, 4, false, 6, 1},
    {R::ee, "23", M::weight, 6, false, 4, 1},
    {R::ee, "24", M::weight, 6, false, 4, 10},
    {R::ee, "25", M::weight, 6, false, 4, 100},
    {R::fi, "23", M::weight, 6, false, 4, 1},
    {R::fi, "24", M::weight, 6, false, 4, 10},
    {R::fi, "25", M::weight, 6, false, 4, 100},
    {R::gb, "20", M::price, 5, true, 4, 1},
    {R::gb, "28", M::price, 5, true, 4, 1},
    {R::lt, "23", M::weight, 6, false, 4, 1},
    {R::lt, "24", M::weight, 6, false, 4, 10},
    {R::lt, "25", M::weight, 6, false, 4, 100},
    {R::lv, "23", M::weight, 6, false, 4, 1},
    {R::lv, "24", M::weight, 6, false, 4, 10},
    {R::lv, "25", M::weight, 6, false, 4, 100},
    {R::no, "20", M::price, 6, false, 4, 1},
    {R::no, "21", M::price, 6, false, 4, 10},
    {R::no, "22", M::price, 6, false, 4, 100},
    {R::no, "23", M::weight, 6, false, 4, 1},
    {R::no, "24", M::weight, 6, false, 4, 10},
    {R::no, "25", M::weight, 6, false, 4, 100},
    {R::se, "20", M::price, 6, false, 4, 1},
    {R::se, "21", M::price, 6, false, 4, 10},
    {R::se, "22", M::price, 6, false, 4, 100},
    {R::se, "23", M::weight, 6, false, 4, 1},
    {R::se, "24", M::weight, 6, false, 4, 10},
    {R::se, "25", M::weight, 6, false, 4, 100},
};
// clang-format on

constexpr bool rules_are_well_formed() {
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    const Rule& r = rules[i];
    if (2 + r.item_digits + (r.check_digit ? 1 : 0) + r.measure_digits != 12) return false;
    if (r.item_digits > 10) return false;
    if (r.check_digit && r.measure_digits != 4 && r.measure_digits != 5) return false;
    const bool prefix = r.prefix == "02" || (r.prefix.size() == 2 && r.prefix[0] == '2');
    if (!prefix) return false;
    // Sorted by region, then prefix: one rule per region and prefix.
    if (i > 0) {
      const Rule& p = rules[i - 1];
      if (p.region > r.region || (p.region == r.region && p.prefix >= r.prefix)) return false;
    }
  }
  return true;
}
static_assert(rules_are_well_formed(), "12 digits a rule, one rule per region and prefix");

constexpr std::string_view region_codes[] = {"DE", "DK", "EE", "FI", "GB", "LT", "LV", "NO", "SE"};
static_assert(std::size(region_codes) == regions.size());

// GS1's weighting functions of the price/weight check digit, on one digit.
constexpr int two_minus(int d) noexcept { return (d * 2 % 10 - d * 2 / 10 + 10) % 10; }
constexpr int three(int d) noexcept { return d * 3 % 10; }
constexpr int five_plus(int d) noexcept { return (d * 5 % 10 + d * 5 / 10) % 10; }
constexpr int five_minus(int d) noexcept { return (d * 5 % 10 - d * 5 / 10 + 10) % 10; }

static_assert(two_minus(5) == 9 && two_minus(9) == 7 && five_plus(9) == 9 && five_minus(2) == 9);

// For each region and two-digit prefix 00 to 29, one more than the index of its rule, or 0.
constexpr auto rule_index = [] {
  std::array<std::array<std::uint8_t, 30>, regions.size()> index{};
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    const int prefix = (rules[i].prefix[0] - '0') * 10 + (rules[i].prefix[1] - '0');
    index[static_cast<std::size_t>(rules[i].region)][static_cast<std::size_t>(prefix)] =
        static_cast<std::uint8_t>(i + 1);
  }
  return index;
}();

// The rule for `gtin` in `region`, or nullptr.
const Rule* rule_for(const Gtin14& gtin, Region region) noexcept {
  const std::string_view g = gtin.as_str();
  if (g[0] != '0') return nullptr;
  const int prefix = (g[1] - '0') * 10 + (g[2] - '0');
  if (prefix >= 30) return nullptr;
  const std::uint8_t i =
      rule_index[static_cast<std::size_t>(region)][static_cast<std::size_t>(prefix)];
  return i == 0 ? nullptr : &rules[i - 1];
}

constexpr char upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

}  // namespace

std::string_view code(Region region) noexcept {
  return region_codes[static_cast<std::size_t>(region)];
}

std::optional<Region> region_from_code(std::string_view text) noexcept {
  if (text.size() != 2) return std::nullopt;
  const char pair[2] = {upper(text[0]), upper(text[1])};
  const std::string_view code_text(pair, 2);
  if (code_text == "UK") return Region::gb;
  for (const Region region : regions) {
    if (code(region) == code_text) return region;
  }
  return std::nullopt;
}

std::string_view name(Measure measure) noexcept {
  switch (measure) {
    case Measure::weight: return "weight";
    case Measure::price: return "price";
    case Measure::count: return "count";
  }
  return "count";
}

int measure_check_digit(std::string_view digits) noexcept {
  int d[5] = {};
  for (std::size_t i = 0; i < digits.size() && i < 5; ++i) d[i] = digits[i] - '0';
  if (digits.size() == 4) {
    const int sum = two_minus(d[0]) + two_minus(d[1]) + three(d[2]) + five_minus(d[3]);
    return sum * 3 % 10;
  }
  const int sum =
      five_plus(d[0]) + two_minus(d[1]) + five_minus(d[2]) + five_plus(d[3]) + two_minus(d[4]);
  const int wanted = (10 - sum % 10) % 10;
  // The check digit is the digit whose five-minus weight is `wanted`.
  for (int c = 0; c < 10; ++c) {
    if (five_minus(c) == wanted) return c;
  }
  return 0;
}

std::optional<VariableMeasure> variable_measure(const Gtin14& gtin, Region region) noexcept {
  const Rule* rule = rule_for(gtin, region);
  if (rule == nullptr) return std::nullopt;
  const std::string_view g = gtin.as_str();
  const auto item_at = std::size_t{3};
  const auto item = static_cast<std::size_t>(rule->item_digits);
  const std::size_t check_at = item_at + item;
  const std::size_t measure_at = check_at + (rule->check_digit ? 1 : 0);
  const std::string_view digits =
      g.substr(measure_at, static_cast<std::size_t>(rule->measure_digits));

  VariableMeasure result{};
  result.measure = rule->measure;
  std::int64_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  result.value = value * rule->scale;
  for (std::size_t i = 0; i < item; ++i) result.item_reference_digits[i] = g[item_at + i];
  result.item_reference_length = static_cast<std::uint8_t>(item);
  if (rule->check_digit) {
    result.measure_check_digit = g[check_at] - '0';
    result.expected_measure_check_digit = measure_check_digit(digits);
  }
  return result;
}

std::optional<Gtin14> without_measure(const Gtin14& gtin, Region region) noexcept {
  const Rule* rule = rule_for(gtin, region);
  if (rule == nullptr) return std::nullopt;
  const std::string_view g = gtin.as_str();
  std::array<char, 14> digits;
  for (std::size_t i = 0; i < 14; ++i) digits[i] = g[i];
  // Measure digits, and the check digit before them, become "0": the check digit of a
  // zero measure is 0 by both of GS1's formulas.
  const auto check_at = 3 + static_cast<std::size_t>(rule->item_digits);
  for (std::size_t i = check_at; i < 13; ++i) digits[i] = '0';
  int sum = 0;
  for (std::size_t i = 0; i < 13; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 3 : 1);
  digits[13] = static_cast<char>('0' + (10 - sum % 10) % 10);
  return parse(std::string_view(digits.data(), digits.size())).gtin();
}

}  // namespace tallio
