// Gtin14: a GTIN in canonical form, fourteen ASCII digits with the check digit as read.
#pragma once

#include <array>
#include <string_view>

namespace tallio {

class Parsed;
[[nodiscard]] Parsed parse(std::string_view cell) noexcept;

// Fourteen ASCII digits and nothing else. Made only by the cell parser and by
// with_recomputed_check_digit; copied by value, owns no heap memory.
class Gtin14 {
 public:
  // The fourteen digits, a view into the value itself.
  [[nodiscard]] constexpr std::string_view as_str() const noexcept {
    return {digits_.data(), digits_.size()};
  }

  friend constexpr bool operator==(const Gtin14&, const Gtin14&) noexcept = default;

 private:
  friend class Parsed;
  friend Parsed parse(std::string_view cell) noexcept;

  using Digits = std::array<char, 14>;
  explicit constexpr Gtin14(const Digits& digits) noexcept : digits_(digits) {}

  Digits digits_;
};

}  // namespace tallio
