// Variable-measure (restricted-circulation) numbers: item reference, weight, price or
// count inside a GTIN with prefix 02 or 20 to 29, by the rules of one region's GS1 member
// organisation, and the same number with the measure zeroed for matching.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tallio/gtin14.hpp"

namespace tallio {

// The regions whose rules the core knows, in the order of their ISO 3166-1 codes.
enum class Region : std::uint8_t { de, dk, ee, fi, gb, lt, lv, no, se };

// Every region, in enumerator order.
inline constexpr std::array<Region, 9> regions = {Region::de, Region::dk, Region::ee,
                                                  Region::fi, Region::gb, Region::lt,
                                                  Region::lv, Region::no, Region::se};

// The region's ISO 3166-1 alpha-2 code, upper case ("SE"). Static text.
[[nodiscard]] std::string_view code(Region region) noexcept;

// The region of a code: the ISO 3166-1 alpha-2 code in either case, or "UK" for GB.
// nullopt for anything else.
[[nodiscard]] std::optional<Region> region_from_code(std::string_view code) noexcept;

// What a variable-measure number carries.
enum class Measure : std::uint8_t { weight, price, count };

// "weight", "price" or "count". Static text.
[[nodiscard]] std::string_view name(Measure measure) noexcept;

// A decoded variable-measure number.
struct VariableMeasure {
  Measure measure;
  // Weight in grams, price in the currency's minor units (ore, pence, cents), or a count.
  std::int64_t value;
  // The item reference digits, after the two prefix digits.
  std::array<char, 10> item_reference_digits;
  std::uint8_t item_reference_length;
  // The price or weight check digit the number carries and the one the GS1 rule
  // gives for its measure digits, where the region's rule has one.
  std::optional<int> measure_check_digit;
  std::optional<int> expected_measure_check_digit;

  // The item reference, a view into this value.
  [[nodiscard]] constexpr std::string_view item_reference() const noexcept {
    return {item_reference_digits.data(), item_reference_length};
  }
};

// The measure and item reference of a GTIN-13 with prefix 20 to 29, or a GTIN-12 with
// number system 2 (prefix 02), by the rules of `region`; nullopt for every other value
// and for a prefix the region's rules leave undefined. The GTIN's own check digit plays no
// part. Never allocates.
[[nodiscard]] std::optional<VariableMeasure> variable_measure(const Gtin14& gtin,
                                                              Region region) noexcept;

// The same number with its measure digits zeroed, the price or weight check digit (where
// the rule has one) and the GTIN check digit recomputed: the form a product master holds,
// so that the match key of a scale label equals the item's. nullopt where
// variable_measure is nullopt. Never allocates.
[[nodiscard]] std::optional<Gtin14> without_measure(const Gtin14& gtin, Region region) noexcept;

// The GS1 price/weight check digit of four or five measure digits (ASCII), 0 to 9.
[[nodiscard]] int measure_check_digit(std::string_view digits) noexcept;

}  // namespace tallio
