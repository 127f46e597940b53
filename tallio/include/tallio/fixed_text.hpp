// FixedText: a short text of a fixed length held by value, for codes the core makes
// (a UPC-E, an ISBN-10, an ISSN) without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tallio {

// N ASCII characters, copied by value; owns no heap memory.
template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};

  // The N characters, a view into the value itself.
  [[nodiscard]] constexpr std::string_view as_str() const noexcept {
    return {chars.data(), chars.size()};
  }

  friend constexpr bool operator==(const FixedText&, const FixedText&) noexcept = default;
};

}  // namespace tallio
