// UPC-E expansion and zero suppression, by the four rules of the manufacturer and product
// digits (GS1 General Specifications, UPC-E).
#include "tallio/upce.hpp"

#include <array>
#include <cstddef>

#include "tallio/parse.hpp"

namespace tallio {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The value of fourteen canonical digits; the parser is the one maker of a Gtin14.
Gtin14 make_gtin(const std::array<char, 14>& digits) noexcept {
  return *parse(std::string_view(digits.data(), digits.size())).gtin();
}

// GS1 Mod-10 over digits 1 to 13 of a canonical form.
constexpr char check_digit_of(const std::array<char, 14>& digits) noexcept {
  int sum = 0;
  for (std::size_t i = 0; i < 13; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 3 : 1);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

}  // namespace

std::optional<Gtin14> expand_upce(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.size() < 6 || text.size() > 8) return std::nullopt;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  const char number_system = text.size() == 6 ? '0' : text[0];
  if (number_system != '0' && number_system != '1') return std::nullopt;
  const std::string_view d = text.size() == 6 ? text : text.substr(1, 6);  // the six digits

  // Canonical digits: "00", then the GTIN-12: number system, manufacturer (5), product (5).
  std::array<char, 14> g;
  g.fill('0');
  g[2] = number_system;
  char* manufacturer = &g[3];
  char* product = &g[8];
  switch (d[5]) {
    case '0':
    case '1':
    case '2':  // manufacturer d1 d2 d6 0 0, product 0 0 d3 d4 d5
      manufacturer[0] = d[0], manufacturer[1] = d[1], manufacturer[2] = d[5];
      product[2] = d[2], product[3] = d[3], product[4] = d[4];
      break;
    case '3':  // manufacturer d1 d2 d3 0 0, product 0 0 0 d4 d5
      manufacturer[0] = d[0], manufacturer[1] = d[1], manufacturer[2] = d[2];
      product[3] = d[3], product[4] = d[4];
      break;
    case '4':  // manufacturer d1 d2 d3 d4 0, product 0 0 0 0 d5
      manufacturer[0] = d[0], manufacturer[1] = d[1], manufacturer[2] = d[2];
      manufacturer[3] = d[3];
      product[4] = d[4];
      break;
    default:  // 5 to 9: manufacturer d1 .. d5, product 0 0 0 0 d6
      for (std::size_t i = 0; i < 5; ++i) manufacturer[i] = d[i];
      product[4] = d[5];
      break;
  }
  g[13] = text.size() == 8 ? text[7] : check_digit_of(g);
  return make_gtin(g);
}

std::optional<Upce> upce(const Gtin14& gtin) noexcept {
  if (gtin.encoding() != Encoding::gtin12) return std::nullopt;
  const std::string_view g = gtin.as_str();
  const char number_system = g[2];
  if (number_system != '0' && number_system != '1') return std::nullopt;
  const std::string_view m = g.substr(3, 5);  // manufacturer
  const std::string_view p = g.substr(8, 5);  // product
  Upce e;
  e.chars[0] = number_system;
  e.chars[7] = g[13];
  char* d = &e.chars[1];
  if (m.substr(3) == "00" && m[2] <= '2' && p.substr(0, 2) == "00") {
    d[0] = m[0], d[1] = m[1], d[2] = p[2], d[3] = p[3], d[4] = p[4], d[5] = m[2];
  } else if (m.substr(3) == "00" && p.substr(0, 3) == "000") {
    d[0] = m[0], d[1] = m[1], d[2] = m[2], d[3] = p[3], d[4] = p[4], d[5] = '3';
  } else if (m[4] == '0' && p.substr(0, 4) == "0000") {
    d[0] = m[0], d[1] = m[1], d[2] = m[2], d[3] = m[3], d[4] = p[4], d[5] = '4';
  } else if (m[4] != '0' && p.substr(0, 4) == "0000" && p[4] >= '5') {
    for (std::size_t i = 0; i < 5; ++i) d[i] = m[i];
    d[5] = p[4];
  } else {
    return std::nullopt;
  }
  return e;
}

}  // namespace tallio
