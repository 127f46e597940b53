// The columns `clean` adds beside a GTIN column: their names, in a fixed order, and the text
// of each for one cell, written alike by every writer (CSV, workbooks, Arrow).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tallio/parse.hpp"

namespace tallio {

// The added columns, in this fixed order; each is named after the GTIN column, "_" and its
// name ("gtin_check").
enum class AddedField : std::uint8_t { key, reason, check, cleaning, encoding };
inline constexpr std::array<std::string_view, 5> added_field_names = {"key", "reason", "check",
                                                                      "cleaning", "encoding"};
static_assert(static_cast<std::size_t>(AddedField::encoding) + 1 == added_field_names.size());

// Appends the text of `field` for the cell read as `parsed` to `out`. A cell that holds no
// GTIN for the command (refused, or read with information lost: see verdict) has only its
// reason; a GTIN read whole has no reason. The texts:
//   key       the match key (fourteen digits, the check digit as 0);
//   reason    the verdict's code, and ":" and its hint when one fits ("non_numeric",
//             "nonzero_fraction:joined_codes");
//   check     "valid" or "wrong": whether the check digit is GS1 Mod-10's;
//   cleaning  what was cleaned to read the cell, "whitespace", "dashes" and "fraction" in this
//             order joined by "+" (nothing for a cell read as it stood);
//   encoding  the GTIN's shortest standard form, "GTIN-8" to "GTIN-14".
// Throws std::bad_alloc.
void append_field(AddedField field, const Parsed& parsed, std::string& out);

}  // namespace tallio
