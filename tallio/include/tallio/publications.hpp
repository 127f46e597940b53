// Publications inside GTIN-13s: the ISBN-10 of a 978 number, the ISSN of a 977 number and
// the ISMN of a 979-0 number, each with its own check character.
#pragma once

#include <optional>

#include "tallio/fixed_text.hpp"
#include "tallio/gtin14.hpp"

namespace tallio {

// Ten characters: nine digits and a mod-11 check character, "0" to "9" or "X".
using Isbn10 = FixedText<10>;
// Eight characters, unhyphenated: seven digits and a mod-11 check character.
using Issn = FixedText<8>;
// Ten characters, the pre-2008 form: "M", eight digits and the check digit.
using Ismn10 = FixedText<10>;

// Each takes a GTIN-13 (digit 1 of the canonical form "0") whose GS1 check digit is right,
// and gives nullopt for every other value: another prefix, a GTIN-8, -12 or -14, or a
// wrong check digit (a new check character would hide the misread). Never allocate.

// The ISBN-10 of a 978 GTIN-13 (979 ISBNs have none): digits 4 to 12 and their check.
[[nodiscard]] std::optional<Isbn10> isbn10(const Gtin14& gtin) noexcept;
// The ISSN of a 977 GTIN-13: digits 4 to 10 and their check; digits 11 and 12 (the
// price or issue variant) are dropped.
[[nodiscard]] std::optional<Issn> issn(const Gtin14& gtin) noexcept;
// The ISMN of a 9790 GTIN-13 in its ten-character form: "M", digits 5 to 12, and the
// GTIN's check digit, which the ISMN shares by design.
[[nodiscard]] std::optional<Ismn10> ismn(const Gtin14& gtin) noexcept;

}  // namespace tallio
