// The Unicode tables behind the repr of a cell; the data is generated into unicode_tables.cpp.
#pragma once

#include <cstddef>
#include <span>

namespace tallio::py {

// A run of code points, both ends included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The code points written as \u{...} in a quoted text: those with the property
// Grapheme_Extend and those that are not printable (general category Cc, Cf, Cs,
// Co, Cn, Zl, Zp, Zs, except U+0020). Sorted, disjoint and never adjacent, so a
// binary search finds the one range that can hold a code point. Static data.
[[nodiscard]] std::span<const CodePointRange> unicode_escape_ranges() noexcept;

}  // namespace tallio::py
