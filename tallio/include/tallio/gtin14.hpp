// Gtin14: a GTIN in canonical form, fourteen ASCII digits with the check digit as read,
// and the facts GS1 defines on its digits: check digit, encoding, indicator, allocation.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tallio {

class Parsed;
[[nodiscard]] Parsed parse(std::string_view cell) noexcept;
class Gtin14;
[[nodiscard]] std::optional<Gtin14> clean_gtin(std::string_view cell) noexcept;

// The standard form a GTIN's shortest form occupies, in this fixed order.
enum class Encoding : std::uint8_t { gtin8, gtin12, gtin13, gtin14 };

// Whether `encoding` is one of the enumerators; the switch names each (-Wswitch).
[[nodiscard]] constexpr bool is_encoding(Encoding encoding) noexcept {
  switch (encoding) {
    case Encoding::gtin8:
    case Encoding::gtin12:
    case Encoding::gtin13:
    case Encoding::gtin14: return true;
  }
  return false;
}

// The fixed names of the encodings, in enumerator order: what arrays indexed by an encoding
// are sized by.
inline constexpr std::array<std::string_view, 4> encoding_names = {"GTIN-8", "GTIN-12", "GTIN-13",
                                                                   "GTIN-14"};
static_assert(is_encoding(static_cast<Encoding>(encoding_names.size() - 1)) &&
                  !is_encoding(static_cast<Encoding>(encoding_names.size())),
              "one name per Encoding");

// The fixed name of an encoding ("GTIN-8", "GTIN-12", "GTIN-13", "GTIN-14"). Static text.
[[nodiscard]] constexpr std::string_view name(Encoding encoding) noexcept {
  return encoding_names[static_cast<std::size_t>(encoding)];
}

// The number of digits of an encoding: 8, 12, 13 or 14.
[[nodiscard]] constexpr std::size_t length(Encoding encoding) noexcept {
  switch (encoding) {
    case Encoding::gtin8: return 8;
    case Encoding::gtin12: return 12;
    case Encoding::gtin13: return 13;
    case Encoding::gtin14: return 14;
  }
  return 14;
}

// What a non-zero first digit says: grouping (digits 1 to 8, the digit is kept) or
// variable measure (digit 9). Made only by Gtin14::indicator.
class Indicator {
 public:
  enum class Kind : std::uint8_t { grouping, variable_measure };

  [[nodiscard]] constexpr Kind kind() const noexcept {
    return digit_ == 9 ? Kind::variable_measure : Kind::grouping;
  }
  // The indicator digit: 1 to 8 for grouping, 9 for variable measure.
  [[nodiscard]] constexpr int digit() const noexcept { return digit_; }
  // "grouping" or "variable_measure". Static text.
  [[nodiscard]] constexpr std::string_view text() const noexcept {
    return kind() == Kind::variable_measure ? "variable_measure" : "grouping";
  }

  friend constexpr bool operator==(const Indicator&, const Indicator&) noexcept = default;

 private:
  friend class Gtin14;
  explicit constexpr Indicator(int digit) noexcept : digit_(digit) {}

  int digit_;
};

// The GS1 allocation of a GTIN's prefix range, in this fixed order.
enum class Allocation : std::uint8_t {
  restricted_circulation_company,
  restricted_circulation_region,
  company_prefix,
  upc_company_prefix,
  reserved_gs1_us,
  unused_for_gtin8,
  gtin8_issuance,
  epc_general_manager,
  demonstration,
  issn,
  isbn,
  ismn,
  refund_receipt,
  coupon,
  reserved_coupon,
  reserved_future_use,
};

// Whether `allocation` is one of the enumerators; the switch names each (-Wswitch).
[[nodiscard]] constexpr bool is_allocation(Allocation allocation) noexcept {
  switch (allocation) {
    case Allocation::restricted_circulation_company:
    case Allocation::restricted_circulation_region:
    case Allocation::company_prefix:
    case Allocation::upc_company_prefix:
    case Allocation::reserved_gs1_us:
    case Allocation::unused_for_gtin8:
    case Allocation::gtin8_issuance:
    case Allocation::epc_general_manager:
    case Allocation::demonstration:
    case Allocation::issn:
    case Allocation::isbn:
    case Allocation::ismn:
    case Allocation::refund_receipt:
    case Allocation::coupon:
    case Allocation::reserved_coupon:
    case Allocation::reserved_future_use: return true;
  }
  return false;
}

// The stable snake_case names of the allocations, in enumerator order: what arrays indexed
// by an allocation are sized by.
inline constexpr std::array<std::string_view, 16> allocation_names = {
    "restricted_circulation_company",
    "restricted_circulation_region",
    "company_prefix",
    "upc_company_prefix",
    "reserved_gs1_us",
    "unused_for_gtin8",
    "gtin8_issuance",
    "epc_general_manager",
    "demonstration",
    "issn",
    "isbn",
    "ismn",
    "refund_receipt",
    "coupon",
    "reserved_coupon",
    "reserved_future_use",
};
static_assert(is_allocation(static_cast<Allocation>(allocation_names.size() - 1)) &&
                  !is_allocation(static_cast<Allocation>(allocation_names.size())),
              "one name per Allocation");

// The stable snake_case name of an allocation ("issn"), equal to its enumerator. Static text.
[[nodiscard]] std::string_view name(Allocation allocation) noexcept;
// GS1's wording for the range ("GS1 coupon identification"). Static text.
[[nodiscard]] std::string_view description(Allocation allocation) noexcept;
// True for the two restricted-circulation allocations, within a company or a region.
[[nodiscard]] bool is_restricted_circulation(Allocation allocation) noexcept;
// True for issn, isbn, ismn, refund_receipt, coupon and reserved_coupon.
[[nodiscard]] bool is_publication_or_coupon(Allocation allocation) noexcept;

// Fourteen ASCII digits and nothing else. Made only by the cell parser and by
// with_recomputed_check_digit; copied by value, owns no heap memory. Digits are
// numbered 1 to 14 from the left: digit 1 is the indicator position, digit 14 the
// check digit. Every operation is total, constant time and never allocates.
class Gtin14 {
 public:
  // The fourteen digits, a view into the value itself.
  [[nodiscard]] constexpr std::string_view as_str() const noexcept {
    return {digits_.data(), digits_.size()};
  }

  // The check digit the value carries (digit 14), 0 to 9, right or wrong.
  [[nodiscard]] constexpr int check_digit() const noexcept { return digit(14); }

  // The GS1 Mod-10 check digit of digits 1 to 13, 0 to 9. Leading zeros add
  // nothing, so this is also the check digit of the GTIN-8, -12 and -13 forms.
  [[nodiscard]] constexpr int expected_check_digit() const noexcept {
    if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
      int sum = 0;
      for (int position = 1; position <= 13; ++position) {
        sum += digit(position) * (position % 2 == 1 ? 3 : 1);
      }
      return (10 - sum % 10) % 10;
    }
    // Every cell of a column passes here: the digits as two words, digits 1-6 and 7-13
    // summed a byte each, with no loop. Both words start at an odd position (weight 3).
    const auto [head, tail] = digit_words();
    constexpr std::uint64_t zeros = 0x3030303030303030;
    const std::uint64_t both = (head - 0x303030303030) + ((tail - zeros) & 0x00FFFFFFFFFFFFFF);
    // Bytes of at most 18, four of them in each lane: the byte sums stay below 256.
    constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FF, ones = 0x0101010101010101;
    const auto thrice = static_cast<int>(((both & even_bytes) * ones) >> 56);
    const auto once = static_cast<int>((((both >> 8) & even_bytes) * ones) >> 56);
    return (10 - (3 * thrice + once) % 10) % 10;
  }

  // Whether the carried check digit equals the expected one; nothing else enters.
  [[nodiscard]] constexpr bool check_digit_is_valid() const noexcept {
    return check_digit() == expected_check_digit();
  }

  // A new value with digits 1 to 13 kept and digit 14 set to the expected check
  // digit; equal to this one when its check digit was right. It names another
  // product unless the old digit was a typo, so it is for export only.
  [[nodiscard]] constexpr Gtin14 with_recomputed_check_digit() const noexcept {
    Digits digits = digits_;
    digits[13] = static_cast<char>('0' + expected_check_digit());
    return Gtin14(digits);
  }

  // The shortest standard form the value fits, decided by leading zeros alone.
  [[nodiscard]] constexpr Encoding encoding() const noexcept {
    if (digits_[0] != '0') return Encoding::gtin14;
    if (digits_[1] != '0') return Encoding::gtin13;
    if (digits_[2] == '0' && digits_[3] == '0' && digits_[4] == '0' && digits_[5] == '0') {
      return Encoding::gtin8;
    }
    return Encoding::gtin12;
  }

  // The last 8, 12, 13 or 14 digits, as the encoding says; a view into the value.
  // A GTIN-12 or GTIN-8 keeps any zeros of its own at its front.
  [[nodiscard]] constexpr std::string_view shortest() const noexcept {
    return as_str().substr(digits_.size() - length(encoding()));
  }

  // The kind of digit 1, or nullopt when it is "0" (a shorter GTIN padded to
  // fourteen digits). Present exactly when the encoding is GTIN-14.
  [[nodiscard]] constexpr std::optional<Indicator> indicator() const noexcept {
    if (digits_[0] == '0') return std::nullopt;
    return Indicator(digit(1));
  }

  // Digit 1 (1 to 9) when there is an indicator, else nullopt.
  [[nodiscard]] constexpr std::optional<int> indicator_digit() const noexcept {
    if (digits_[0] == '0') return std::nullopt;
    return digit(1);
  }

  // How many digits are not leading zeros: 0 for all zeros, 14 when digit 1 is not "0".
  [[nodiscard]] constexpr int significant_digits() const noexcept {
    int zeros = 0;
    while (zeros < 14 && digits_[static_cast<std::size_t>(zeros)] == '0') ++zeros;
    return 14 - zeros;
  }

  // Digits 1-6 (in the low six bytes) and digits 7-14 as little-endian words. Read in
  // pieces that each lie within one of the two stores a clean cell's digits are written
  // with (tallio::clean_gtin), so that the processor forwards them from its store buffer
  // instead of waiting for the stores to retire.
  struct Words {
    std::uint64_t first_six;
    std::uint64_t last_eight;
  };
  [[nodiscard]] Words digit_words() const noexcept {
    std::uint32_t first_four;
    std::uint16_t next_two;
    std::uint64_t last_eight;
    std::memcpy(&first_four, digits_.data(), sizeof first_four);
    std::memcpy(&next_two, digits_.data() + 4, sizeof next_two);
    std::memcpy(&last_eight, digits_.data() + 6, sizeof last_eight);
    return {first_four | (std::uint64_t{next_two} << 32), last_eight};
  }

  // The GS1 range the value's prefix falls in: digits 7 to 9 of a GTIN-8,
  // digits 2 to 4 (and for a few ranges digits 5 to 8) of anything else.
  [[nodiscard]] Allocation allocation() const noexcept;

  friend constexpr bool operator==(const Gtin14&, const Gtin14&) noexcept = default;

 private:
  friend class Parsed;
  friend Parsed parse(std::string_view cell) noexcept;
  friend std::optional<Gtin14> clean_gtin(std::string_view cell) noexcept;

  using Digits = std::array<char, 14>;
  explicit constexpr Gtin14(const Digits& digits) noexcept : digits_(digits) {}

  // The value 0 to 9 of digit `position`, counted 1 to 14 from the left.
  [[nodiscard]] constexpr int digit(int position) const noexcept {
    return digits_[static_cast<std::size_t>(position - 1)] - '0';
  }

  Digits digits_;
};

}  // namespace tallio
