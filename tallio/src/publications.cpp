// ISBN-10, ISSN and ISMN out of the GS1 publication prefixes 978, 977 and 9790.
#include "tallio/publications.hpp"

#include <cstddef>
#include <string_view>

namespace tallio {
namespace {

// Canonical digits 2 to 4 are `prefix`, digit 1 is "0" and the check digit is right.
bool is_publication(const Gtin14& gtin, std::string_view prefix) noexcept {
  const std::string_view g = gtin.as_str();
  return g[0] == '0' && g.substr(1, 3) == prefix && gtin.check_digit_is_valid();
}

// The mod-11 check character of `digits`, weighted from `digits.size() + 1` down to 2.
char mod11_check(std::string_view digits) noexcept {
  int sum = 0;
  int weight = static_cast<int>(digits.size()) + 1;
  for (const char c : digits) sum += (c - '0') * weight--;
  const int check = (11 - sum % 11) % 11;
  return check == 10 ? 'X' : static_cast<char>('0' + check);
}

}  // namespace

std::optional<Isbn10> isbn10(const Gtin14& gtin) noexcept {
  if (!is_publication(gtin, "978")) return std::nullopt;
  const std::string_view body = gtin.as_str().substr(4, 9);
  Isbn10 result;
  for (std::size_t i = 0; i < body.size(); ++i) result.chars[i] = body[i];
  result.chars[9] = mod11_check(body);
  return result;
}

std::optional<Issn> issn(const Gtin14& gtin) noexcept {
  if (!is_publication(gtin, "977")) return std::nullopt;
  const std::string_view body = gtin.as_str().substr(4, 7);
  Issn result;
  for (std::size_t i = 0; i < body.size(); ++i) result.chars[i] = body[i];
  result.chars[7] = mod11_check(body);
  return result;
}

std::optional<Ismn10> ismn(const Gtin14& gtin) noexcept {
  const std::string_view g = gtin.as_str();
  if (!is_publication(gtin, "979") || g[4] != '0') return std::nullopt;
  Ismn10 result;
  result.chars[0] = 'M';
  for (std::size_t i = 0; i < 9; ++i) result.chars[1 + i] = g[5 + i];
  return result;
}

}  // namespace tallio
