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
      case CharClass::digit:
        if (in_fraction) {
          ++fraction_count;  // the fraction's value is never looked at
        } else {
          if (digit_count < DOMAIN_MAX_DIGITS) read[digit_count] = static_cast<char>(byte);
          ++digit_count;
        }
        break;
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
