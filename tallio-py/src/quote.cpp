// The quoted form of a cell text: a UTF-8 walk, the short escapes and the Unicode table.
#include "quote.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>

#include "unicode_tables.hpp"

namespace tallio::py {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// One step of the UTF-8 walk: the code point read and how many bytes it took.
// An ill-formed subsequence reads as U+FFFD with `valid` false.
struct Decoded {
  char32_t cp;
  std::size_t size;
  bool valid;
};

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at the start of `bytes` (not empty) by the table of
// well-formed UTF-8: the second byte's range depends on the lead byte, which
// rules out overlong forms, surrogates and values above U+10FFFF. A sequence
// that breaks off is replaced as one unit up to the byte that does not fit.
Decoded decode(std::span<const unsigned char> bytes) noexcept {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};

  std::size_t size = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;  // no overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_character, 1, false};  // a stray continuation, C0, C1 or F5..FF
  }

  for (std::size_t i = 1; i < size; ++i) {
    if (i >= bytes.size()) return {replacement_character, i, false};
    const unsigned char byte = bytes[i];
    const bool fits = i == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
    if (!fits) return {replacement_character, i, false};
    cp = (cp << 6) | (byte & 0x3Fu);
  }
  return {cp, size, true};
}

void append_hex_escape(std::string& out, char32_t cp) {
  constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t start = sizeof buffer;
  do {
    buffer[--start] = digits[cp & 0xFu];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out.append(buffer + start, sizeof buffer - start);
  out += '}';
}

// The short escape of a character, or nullptr when it has none.
constexpr const char* short_escape(unsigned char byte) noexcept {
  switch (byte) {
    case '\0': return "\\0";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

}  // namespace

bool needs_unicode_escape(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return true;
  const std::span<const CodePointRange> ranges = unicode_escape_ranges();
  // The first range that starts after `cp`; only the one before it can hold `cp`.
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), cp,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

void append_quoted(std::string& out, std::string_view utf8) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(utf8.data()),
                                             utf8.size());
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded step = decode(bytes.subspan(i));
    if (const char* escape = step.cp < 0x80 ? short_escape(bytes[i]) : nullptr) {
      out += escape;
    } else if (!step.valid || needs_unicode_escape(step.cp)) {
      append_hex_escape(out, step.cp);
    } else {
      out.append(utf8.substr(i, step.size));
    }
    i += step.size;
  }
  out += '"';
}

}  // namespace tallio::py
