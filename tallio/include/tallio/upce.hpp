// UPC-E: the zero-suppressed, 8-digit form of some GTIN-12s (UPC-A), both ways.
#pragma once

#include <optional>
#include <string_view>

#include "tallio/fixed_text.hpp"
#include "tallio/gtin14.hpp"

namespace tallio {

// A UPC-E: number system digit (0 or 1), six digits, check digit.
using Upce = FixedText<8>;

// The GTIN-12 a UPC-E stands for, as a canonical GTIN-14 (two leading zeros). The text is
// six digits (number system 0, check digit computed), seven (number system and six digits,
// check digit computed) or eight (the check digit kept as read, right or wrong), with
// surrounding ASCII spaces and tabs ignored. nullopt for any other text, and for a number
// system other than 0 or 1. Never allocates.
[[nodiscard]] std::optional<Gtin14> expand_upce(std::string_view text) noexcept;

// The UPC-E form of a GTIN-12 whose number system (its first digit) is 0 or 1, when the
// zero-suppression rules allow one; the check digit is carried over as it is. nullopt for
// every other value: GTIN-8, -13 and -14 encodings, number systems 2 to 9, and GTIN-12s
// whose zeros are not where the rules need them. expand_upce of the result gives the value
// back. Never allocates.
[[nodiscard]] std::optional<Upce> upce(const Gtin14& gtin) noexcept;

}  // namespace tallio
