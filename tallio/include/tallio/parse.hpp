// Reading one cell: the parsed result, the refusal reasons and the text to store.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tallio/gtin14.hpp"

namespace tallio {

// The fewest and the most digits a GTIN may have; 14 is also the canonical width.
inline constexpr std::size_t DOMAIN_MIN_DIGITS = 8;
inline constexpr std::size_t DOMAIN_MAX_DIGITS = 14;

// Why a cell is not a GTIN, in this fixed order.
enum class Reason : std::uint8_t { empty, non_numeric, too_short, too_long };

// Whether `reason` is one of the enumerators. The switch names each one, so that a new
// reason fails to compile (-Wswitch) until it is listed here, and then until it has a code.
[[nodiscard]] constexpr bool is_reason(Reason reason) noexcept {
  switch (reason) {
    case Reason::empty:
    case Reason::non_numeric:
    case Reason::too_short:
    case Reason::too_long: return true;
  }
  return false;
}

// The codes of the reasons, in enumerator order: what every array indexed by a reason is
// sized by.
inline constexpr std::array<std::string_view, 4> reason_codes = {"empty", "non_numeric",
                                                                 "too_short", "too_long"};
static_assert(is_reason(static_cast<Reason>(reason_codes.size() - 1)) &&
                  !is_reason(static_cast<Reason>(reason_codes.size())),
              "one code per Reason");

// The stable snake_case code of a reason ("too_short"). Static text.
[[nodiscard]] std::string_view code(Reason reason) noexcept;
// The fixed sentence for users ("The cell is empty"). Static UTF-8 text.
[[nodiscard]] std::string_view message(Reason reason) noexcept;

// The reading of one cell: a GTIN with what was cleaned to read it, or a
// refusal with its reason. Refers to the cell text (raw) and must not outlive it.
class Parsed {
 public:
  [[nodiscard]] bool is_gtin() const noexcept { return !refused_; }
  // The cell text, unchanged.
  [[nodiscard]] std::string_view raw() const noexcept { return raw_; }
  [[nodiscard]] std::optional<Gtin14> gtin() const noexcept;
  [[nodiscard]] std::optional<Reason> reason() const noexcept;
  // The digit count, only for too_short and too_long.
  [[nodiscard]] std::optional<std::size_t> digits() const noexcept;
  [[nodiscard]] bool removed_whitespace() const noexcept { return removed_whitespace_; }
  [[nodiscard]] bool removed_separators() const noexcept { return removed_separators_; }
  [[nodiscard]] bool dropped_fraction() const noexcept { return dropped_fraction_; }
  [[nodiscard]] bool was_cleaned() const noexcept {
    return removed_whitespace_ || removed_separators_ || dropped_fraction_;
  }
  // The text to write when storing the cell: the GTIN's fourteen digits (a view
  // into this record) or, for a refusal, the cell text (a view into the caller's).
  [[nodiscard]] std::string_view store_form() const noexcept;

 private:
  friend Parsed parse(std::string_view cell) noexcept;
  struct Flags {
    bool removed_whitespace;
    bool removed_separators;
    bool dropped_fraction;
  };
  Parsed(std::string_view raw, Reason reason, std::size_t digits) noexcept;
  Parsed(std::string_view raw, const Gtin14& gtin, Flags flags) noexcept;
  // A clean cell: its canonical digits as two words, digits 1-8 and digits 7-14.
  Parsed(std::string_view raw, std::uint64_t head, std::uint64_t tail) noexcept;
  // The scan of a cell that is not 8 to 14 plain digits.
  [[gnu::noinline]] static Parsed scan(std::string_view cell) noexcept;

  std::string_view raw_;
  std::size_t digits_ = 0;
  Gtin14 gtin_;
  Reason reason_ = Reason::empty;
  bool refused_ = true;
  bool removed_whitespace_ = false;
  bool removed_separators_ = false;
  bool dropped_fraction_ = false;
};

// Reads one cell of UTF-8 text in a single pass. Never fails, never allocates;
// never reads outside `cell`, whatever bytes it holds.
[[nodiscard]] Parsed parse(std::string_view cell) noexcept;

// The common clean cell, 8 to 14 plain ASCII digits, read as parse() reads it: true, with
// the canonical fourteen digits as two overlapping words in memory order (`head` holds
// digits 1-8, `tail` digits 7-14), or false for any other cell. Inline, so that a loop over
// many cells keeps the digits in registers instead of reading them back from a record.
[[nodiscard]] inline bool clean_digits(std::string_view cell, std::uint64_t& head,
                                       std::uint64_t& tail) noexcept {
  const std::size_t size = cell.size();
  if (size < DOMAIN_MIN_DIGITS || size > DOMAIN_MAX_DIGITS) return false;
  std::uint64_t first, last;
  std::memcpy(&first, cell.data(), 8);
  std::memcpy(&last, cell.data() + size - 8, 8);
  // All eight bytes of a word are ASCII digits (either byte order).
  constexpr auto eight_digits = [](std::uint64_t word) {
    return ((word & 0xF0F0F0F0F0F0F0F0) |
            (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
  };
  if (!eight_digits(first) || !eight_digits(last)) return false;
  // The cell's first digits behind the padding zeros.
  const auto pad_bytes = static_cast<unsigned>(DOMAIN_MAX_DIGITS - size);
  if constexpr (std::endian::native == std::endian::little) {
    const unsigned pad_bits = 8 * pad_bytes;
    const std::uint64_t zeros = 0x3030303030303030 & ((std::uint64_t{1} << pad_bits) - 1);
    head = (first << pad_bits) | zeros;
  } else {
    char bytes[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    std::memcpy(bytes + pad_bytes, cell.data(), 8 - pad_bytes);
    std::memcpy(&head, bytes, 8);
  }
  tail = last;
  return true;
}

// The GTIN of a clean cell (8 to 14 plain ASCII digits), as parse() reads it, or nullopt for
// any other cell: for readers that count many cells and want nothing of a clean one but its
// GTIN (nothing was cleaned, nothing lost). Inline, as clean_digits.
[[nodiscard]] inline std::optional<Gtin14> clean_gtin(std::string_view cell) noexcept {
  std::uint64_t head, tail;
  if (!clean_digits(cell, head, tail)) return std::nullopt;
  Gtin14::Digits digits;
  std::memcpy(digits.data(), &head, sizeof head);
  std::memcpy(digits.data() + 6, &tail, sizeof tail);
  return Gtin14(digits);
}

// What a reading dropped that a spreadsheet never adds to a GTIN, so that a GTIN read from
// the cell may be another number than the one the cell holds, in this fixed order:
//   nonzero_fraction  a fraction with a digit other than 0 ("4006381333931.5", and two
//                     codes joined by a comma, "4006381333931,4006381333948"): a spreadsheet
//                     adds ".0" to a whole number, never other digits;
//   signed_number     a minus (U+002D or U+2212) before the first digit ("-4006381333931"):
//                     the text of a negative number, in a numeric cell or typed as text.
// The cell-level reading keeps these cells as GTINs (with their flags); a caller that writes
// or matches GTINs in bulk leaves them alone.
enum class Loss : std::uint8_t { nonzero_fraction, signed_number };
inline constexpr std::array<std::string_view, 2> loss_codes = {"nonzero_fraction", "signed_number"};
static_assert(static_cast<std::size_t>(Loss::signed_number) + 1 == loss_codes.size());

// What the reading `parsed` threw away, or nullopt when nothing (and for a refusal). A clean
// cell is answered without a scan. Never fails, never allocates.
[[nodiscard]] std::optional<Loss> lost_information(const Parsed& parsed) noexcept;

// What a cell most likely is when a spreadsheet or an export made it so, in this fixed order:
//   scientific_notation  "4.00638E+12": the number written in scientific notation, its last
//                        digits lost (re-export the column as text);
//   text_marker          "'04006381333931": a spreadsheet's leading apostrophe, a GTIN behind;
//   formula_guard        "=\"04006381333931\"": a formula that keeps the zeros, a GTIN inside;
//   direction_mark       a GTIN with a left-to-right or right-to-left mark before or after it;
//   joined_codes         two or more runs of 8 to 14 digits joined by a separator (, ; | / + &
//                        . or whitespace): two codes in one cell.
// Never fails, never allocates.
enum class Hint : std::uint8_t {
  scientific_notation,
  text_marker,
  formula_guard,
  direction_mark,
  joined_codes
};
inline constexpr std::array<std::string_view, 5> hint_codes = {
    "scientific_notation", "text_marker", "formula_guard", "direction_mark", "joined_codes"};
static_assert(static_cast<std::size_t>(Hint::joined_codes) + 1 == hint_codes.size());

// The hint for `cell`, or nullopt when none fits.
[[nodiscard]] std::optional<Hint> hint(std::string_view cell) noexcept;

// What a bulk writer says of a cell beside its store form: nothing (an empty `code`) for a
// GTIN read whole; else the Loss's code or the refusal's Reason code, and the hint's code
// when one fits (written "code:hint"). `keep` says that the cell is written as it was, not
// as the GTIN read from it. Static texts; never allocates.
struct CellVerdict {
  std::string_view code;
  std::string_view hint;
  bool keep = false;
};
[[nodiscard]] CellVerdict verdict(const Parsed& parsed) noexcept;

// The text to store for a cell: either the cell text itself (a refusal, or a
// cell that already holds the canonical form) or fourteen digits held inside.
class StoreForm {
 public:
  [[nodiscard]] std::string_view text() const noexcept {
    return made_ ? std::string_view(digits_.data(), digits_.size()) : cell_;
  }
  // True when text() is the caller's own cell text, handed back.
  [[nodiscard]] bool is_cell_text() const noexcept { return !made_; }

 private:
  friend StoreForm store_form(std::string_view cell) noexcept;
  StoreForm() = default;

  std::string_view cell_;
  std::array<char, 14> digits_{};
  bool made_ = false;
};

// parse(cell).store_form(), character for character. Never allocates.
[[nodiscard]] StoreForm store_form(std::string_view cell) noexcept;

}  // namespace tallio
