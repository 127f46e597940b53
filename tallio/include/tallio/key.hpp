// Match keys: a GTIN up to its check digit, for joins and lookups.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tallio/gtin14.hpp"

namespace tallio {

// Fourteen ASCII digits: the first thirteen of a canonical GTIN-14, then "0".
// Not a GTIN: GTINs that differ only in their check digit, or in padding, share one key.
class GtinKey {
 public:
  // The key of a GTIN: its check digit, whatever it is, replaced by "0".
  explicit constexpr GtinKey(const Gtin14& gtin) noexcept : chars_{} {
    const std::string_view digits = gtin.as_str();
    for (std::size_t i = 0; i + 1 < chars_.size(); ++i) chars_[i] = digits[i];
    chars_.back() = '0';
  }

  // The fourteen key characters, a view into the key itself.
  [[nodiscard]] constexpr std::string_view as_key_str() const noexcept {
    return {chars_.data(), chars_.size()};
  }

  friend constexpr bool operator==(const GtinKey&, const GtinKey&) noexcept = default;

 private:
  friend std::optional<GtinKey> key(std::string_view cell) noexcept;
  // The key of the canonical digits `digits` (fourteen characters).
  explicit constexpr GtinKey(std::string_view digits) noexcept : chars_{} {
    for (std::size_t i = 0; i + 1 < chars_.size(); ++i) chars_[i] = digits[i];
    chars_.back() = '0';
  }

  std::array<char, 14> chars_;
};

// The match key of one cell, or nullopt when the cell holds no GTIN. Never allocates.
[[nodiscard]] std::optional<GtinKey> key(std::string_view cell) noexcept;

}  // namespace tallio
