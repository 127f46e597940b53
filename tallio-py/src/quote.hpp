// The quoted form of a cell text, as the repr of a refused cell shows it.
#pragma once

#include <string>
#include <string_view>

namespace tallio::py {

// Whether the quoted form writes `cp` as \u{...}: true for a code point with the
// Unicode property Grapheme_Extend (combining marks and the like) and for one
// that is not printable (general category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs,
// U+0020 excepted), by the Unicode 17.0 tables. Values above U+10FFFF are not
// code points and count as not printable. Never fails, never allocates.
[[nodiscard]] bool needs_unicode_escape(char32_t cp) noexcept;

// Appends `utf8` to `out` in double quotes, each character written as
//   \0 \t \n \r \" \\   for NUL, tab, line feed, carriage return, '"' and '\';
//   \u{hex}             for a code point that needs_unicode_escape, in lowercase
//                       hexadecimal without leading zeros (\u{a0}, \u{200b});
//   itself              for every other character, the single quote included.
// The text is expected to be valid UTF-8. If it is not, each maximal ill-formed
// subsequence (the unit Unicode replaces with one U+FFFD) is written as \u{fffd},
// so the result is always valid UTF-8 and bad bytes stay visible apart from a
// real U+FFFD, which is printable and comes out as itself. Never reads outside
// `utf8`; throws only std::bad_alloc.
void append_quoted(std::string& out, std::string_view utf8);

}  // namespace tallio::py
