// The cell parser: one pass over UTF-8 text, no allocation, a value for every outcome.
#include "tallio/parse.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tallio {
namespace {

// How the scanner treats a code point. Whitespace and the invisible characters
// (U+200B, U+2060, U+FEFF) are handled alike in every state, so they share a class.
enum class CharClass : std::uint8_t { digit, whitespace, decimal_separator, dash, other };

constexpr std::array<CharClass, 128> ascii_classes = [] {
  std::array<CharClass, 128> classes{};
  classes.fill(CharClass::other);
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<unsigned char>(c)] = CharClass::digit;
  for (unsigned char c = 0x09; c <= 0x0D; ++c) classes[c] = CharClass::whitespace;
  classes[' '] = CharClass::whitespace;
  classes['.'] = CharClass::decimal_separator;
  classes[','] = CharClass::decimal_separator;
  classes['-'] = CharClass::dash;
  return classes;
}();

// Classifies the multi-byte sequence at `p` and moves `p` past it. Only the
// handful of whitespace, dash and invisible code points outside ASCII are
// anything but `other`, so the sequence is matched byte for byte instead of
// decoded; a truncated or malformed sequence is `other`, and nothing past
// `end` is read.
CharClass classify_multibyte(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned char lead = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  if (lead == 0xC2 && left >= 2) {
    const unsigned char b1 = p[1];
    p += 2;
    if (b1 == 0x85 || b1 == 0xA0) return CharClass::whitespace;  // U+0085, U+00A0
    if (b1 == 0xAD) return CharClass::dash;                      // U+00AD soft hyphen
    return CharClass::other;
  }
  if (left >= 3 && lead >= 0xE1 && lead <= 0xEF) {
    const unsigned char b1 = p[1];
    const unsigned char b2 = p[2];
    p += 3;
    switch (lead) {
      case 0xE1:  // U+1680 OGHAM SPACE MARK
        return b1 == 0x9A && b2 == 0x80 ? CharClass::whitespace : CharClass::other;
      case 0xE2:
        if (b1 == 0x80) {
          if (b2 <= 0x8B) return CharClass::whitespace;          // U+2000..U+200A, U+200B
          if (b2 >= 0x90 && b2 <= 0x95) return CharClass::dash;  // U+2010..U+2015
          if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return CharClass::whitespace;
          return CharClass::other;  // U+200C..U+200F among others
        }
        // U+205F MEDIUM MATHEMATICAL SPACE, U+2060 WORD JOINER; U+2212 MINUS SIGN
        if (b1 == 0x81 && (b2 == 0x9F || b2 == 0xA0)) return CharClass::whitespace;
        if (b1 == 0x88 && b2 == 0x92) return CharClass::dash;
        return CharClass::other;
      case 0xE3:  // U+3000 IDEOGRAPHIC SPACE
        return b1 == 0x80 && b2 == 0x80 ? CharClass::whitespace : CharClass::other;
      case 0xEF:  // U+FEFF byte order mark
        return b1 == 0xBB && b2 == 0xBF ? CharClass::whitespace : CharClass::other;
      default: return CharClass::other;
    }
  }
  // Everything else ends the scan, so how far `p` moves no longer matters.
  p = end;
  return CharClass::other;
}

constexpr std::array<char, 14> all_zeros = {'0', '0', '0', '0', '0', '0', '0',
                                            '0', '0', '0', '0', '0', '0', '0'};

}  // namespace

std::string_view code(Reason reason) noexcept {
  return reason_codes[static_cast<std::size_t>(reason)];
}

std::string_view message(Reason reason) noexcept {
  switch (reason) {
    case Reason::empty: return "The cell is empty";
    case Reason::non_numeric: return "Not a number \u2014 the cell holds more than digits";
    case Reason::too_short: return "Fewer than 8 digits \u2014 too short to be a GTIN";
    case Reason::too_long: return "More than 14 digits \u2014 not a GTIN";
  }
  return "Not a number \u2014 the cell holds more than digits";
}

Parsed::Parsed(std::string_view raw, Reason reason, std::size_t digits) noexcept
    : raw_(raw), digits_(digits), gtin_(all_zeros), reason_(reason) {}

Parsed::Parsed(std::string_view raw, std::uint64_t head, std::uint64_t tail) noexcept
    : raw_(raw), gtin_(all_zeros), refused_(false) {
  std::memcpy(gtin_.digits_.data(), &head, sizeof head);
  std::memcpy(gtin_.digits_.data() + 6, &tail, sizeof tail);
}

Parsed::Parsed(std::string_view raw, const Gtin14& gtin, Flags flags) noexcept
    : raw_(raw),
      gtin_(gtin),
      refused_(false),
      removed_whitespace_(flags.removed_whitespace),
      removed_separators_(flags.removed_separators),
      dropped_fraction_(flags.dropped_fraction) {}

std::optional<Gtin14> Parsed::gtin() const noexcept {
  if (refused_) return std::nullopt;
  return gtin_;
}

std::optional<Reason> Parsed::reason() const noexcept {
  if (!refused_) return std::nullopt;
  return reason_;
}

std::optional<std::size_t> Parsed::digits() const noexcept {
  if (refused_ && (reason_ == Reason::too_short || reason_ == Reason::too_long)) return digits_;
  return std::nullopt;
}

std::string_view Parsed::store_form() const noexcept { return refused_ ? raw_ : gtin_.as_str(); }

Parsed parse(std::string_view cell) noexcept {
  const std::size_t size = cell.size();
  if (size == 0) return Parsed(cell, Reason::empty, 0);

  // The common clean cell, 8 to 14 plain digits: two overlapping 8-byte loads, the
  // record written once, in place (returned as a prvalue).
  std::uint64_t head, tail;
  if (clean_digits(cell, head, tail)) return Parsed(cell, head, tail);

  return Parsed::scan(cell);
}

// Everything but the clean cell: the full scan, kept out of line so that the
// clean cell's path stays a short leaf function.
Parsed Parsed::scan(std::string_view cell) noexcept {
  const std::size_t size = cell.size();
  Gtin14::Digits read = all_zeros;
  std::size_t digit_count = 0;
  std::size_t fraction_count = 0;
  bool in_fraction = false;
  Parsed::Flags flags{false, false, false};

  const auto* p = reinterpret_cast<const unsigned char*>(cell.data());
  const auto* const end = p + size;
  while (p < end) {
    const unsigned char byte = *p;
    CharClass cls;
    if (byte < 0x80) {
      cls = ascii_classes[byte];
      ++p;
    } else {
      cls = classify_multibyte(p, end);
    }
    switch (cls) {
      case CharClass::digit: {
        // Digits come in runs: the rest of this one is taken without classifying each byte.
        const unsigned char* const first = p - 1;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10) ++p;
        const auto run = static_cast<std::size_t>(p - first);
        if (in_fraction) {
          fraction_count += run;  // the fraction's value is never looked at
        } else {
          if (digit_count < DOMAIN_MAX_DIGITS) {
            std::copy_n(first, std::min(run, DOMAIN_MAX_DIGITS - digit_count),
                        read.begin() + static_cast<std::ptrdiff_t>(digit_count));
          }
          digit_count += run;
        }
        break;
      }
      case CharClass::whitespace: flags.removed_whitespace = true; break;
      case CharClass::dash: flags.removed_separators = true; break;
      case CharClass::decimal_separator:
        // One separator, and only after a digit.
        if (in_fraction || digit_count == 0) return Parsed(cell, Reason::non_numeric, 0);
        in_fraction = true;
        break;
      case CharClass::other: return Parsed(cell, Reason::non_numeric, 0);
    }
  }

  if (in_fraction && fraction_count == 0) return Parsed(cell, Reason::non_numeric, 0);
  flags.dropped_fraction = in_fraction;
  if (digit_count == 0) return Parsed(cell, Reason::empty, 0);
  if (digit_count < DOMAIN_MIN_DIGITS) return Parsed(cell, Reason::too_short, digit_count);
  if (digit_count > DOMAIN_MAX_DIGITS) return Parsed(cell, Reason::too_long, digit_count);

  Gtin14::Digits canonical = all_zeros;
  std::copy_n(read.begin(), digit_count, canonical.begin() + (DOMAIN_MAX_DIGITS - digit_count));
  return Parsed(cell, Gtin14(canonical), flags);
}

std::optional<Loss> lost_information(const Parsed& parsed) noexcept {
  // A sign is skipped as a dash and a fraction dropped: a cell with neither lost nothing.
  if (!parsed.is_gtin() || !(parsed.removed_separators() || parsed.dropped_fraction())) {
    return std::nullopt;
  }
  const std::string_view cell = parsed.raw();
  const auto* p = reinterpret_cast<const unsigned char*>(cell.data());
  const auto* const end = p + cell.size();
  bool seen_digit = false;
  bool in_fraction = false;
  while (p < end) {
    const unsigned char* const at = p;
    CharClass cls;
    if (*p < 0x80) {
      cls = ascii_classes[*p];
      ++p;
    } else {
      cls = classify_multibyte(p, end);
    }
    switch (cls) {
      case CharClass::digit:
        if (in_fraction && *at != '0') return Loss::nonzero_fraction;
        seen_digit = true;
        break;
      case CharClass::dash: {
        // U+002D, or U+2212 MINUS SIGN (E2 88 92); the other dashes never write a sign.
        const bool minus = *at == '-' || (p - at == 3 && at[1] == 0x88 && at[2] == 0x92);
        if (minus && !seen_digit) return Loss::signed_number;
        break;
      }
      case CharClass::decimal_separator: in_fraction = true; break;
      case CharClass::whitespace:
      case CharClass::other: break;  // a GTIN's cell holds no `other`
    }
  }
  return std::nullopt;
}

namespace {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Digits, optionally a decimal separator and digits, E or e, an optional sign, digits.
bool is_scientific(std::string_view text) noexcept {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    if (!digits()) return false;
  }
  if (i == text.size() || (text[i] != 'E' && text[i] != 'e')) return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return digits() && i == text.size();
}

// The length of the bidirectional mark that `text` starts (or, `at_end`, ends) with, or 0:
// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
std::size_t direction_mark_at(std::string_view text, bool at_end) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2) {
    const std::size_t i = at_end ? text.size() - 2 : 0;
    if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) return 2;
  }
  if (text.size() >= 3) {
    const std::size_t i = at_end ? text.size() - 3 : 0;
    if (byte(i) == 0xE2) {
      const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
      if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
    }
  }
  return 0;
}

constexpr bool is_joining(char c) noexcept {
  return is_ascii_space(c) || c == ',' || c == ';' || c == '|' || c == '/' || c == '+' ||
         c == '&' || c == '.';
}

// Two or more runs of 8 to 14 ASCII digits, joined by runs of separators.
bool is_joined_codes(std::string_view text) noexcept {
  std::size_t runs = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t from = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    const std::size_t length = i - from;
    if (length < DOMAIN_MIN_DIGITS || length > DOMAIN_MAX_DIGITS) return false;
    ++runs;
    if (i == text.size()) break;
    const std::size_t joint = i;
    while (i < text.size() && is_joining(text[i])) ++i;
    if (i == joint || i == text.size()) return false;
  }
  return runs >= 2;
}

}  // namespace

std::optional<Hint> hint(std::string_view cell) noexcept {
  const std::string_view text = trim_ascii_space(cell);
  if (text.empty()) return std::nullopt;
  if (is_scientific(text)) return Hint::scientific_notation;
  if (text.front() == '\'' && parse(text.substr(1)).is_gtin()) return Hint::text_marker;
  if (text.size() >= 3 && text.substr(0, 2) == "=\"" && text.back() == '"' &&
      parse(text.substr(2, text.size() - 3)).is_gtin()) {
    return Hint::formula_guard;
  }
  std::string_view inner = text;
  while (const std::size_t n = direction_mark_at(inner, false)) inner.remove_prefix(n);
  while (const std::size_t n = direction_mark_at(inner, true)) inner.remove_suffix(n);
  if (inner.size() != text.size() && parse(inner).is_gtin()) return Hint::direction_mark;
  if (is_joined_codes(text)) return Hint::joined_codes;
  return std::nullopt;
}

CellVerdict verdict(const Parsed& parsed) noexcept {
  CellVerdict out;
  if (const std::optional<Reason> reason = parsed.reason()) {
    out.code = code(*reason);
  } else if (const std::optional<Loss> loss = lost_information(parsed)) {
    out.code = loss_codes[static_cast<std::size_t>(*loss)];
    out.keep = true;
  } else {
    return out;
  }
  if (const std::optional<Hint> named = hint(parsed.raw())) {
    out.hint = hint_codes[static_cast<std::size_t>(*named)];
  }
  return out;
}

StoreForm store_form(std::string_view cell) noexcept {
  const Parsed parsed = parse(cell);
  StoreForm form;
  form.cell_ = cell;
  if (!parsed.is_gtin()) return form;
  const std::string_view digits = parsed.store_form();
  if (digits == cell) return form;  // already canonical, nothing to make
  std::copy(digits.begin(), digits.end(), form.digits_.begin());
  form.made_ = true;
  return form;
}

}  // namespace tallio
