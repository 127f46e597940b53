// Fuzz target: the match key of a cell over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"

using tallio::fuzz::is_canonical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view cell(reinterpret_cast<const char*>(data), size);
  const std::optional<tallio::GtinKey> key = tallio::key(cell);
  const tallio::Parsed parsed = tallio::parse(cell);
  TALLIO_FUZZ_CHECK(key.has_value() == parsed.is_gtin());
  if (!key) return 0;

  // The canonical form with a "0" in place of the check digit.
  const std::optional<tallio::Gtin14> gtin = parsed.gtin();
  const std::string_view chars = key->as_key_str();
  const std::string_view canonical = gtin->as_str();
  TALLIO_FUZZ_CHECK(is_canonical(chars));
  TALLIO_FUZZ_CHECK(chars.substr(0, 13) == canonical.substr(0, 13));
  TALLIO_FUZZ_CHECK(chars.back() == '0');

  // Whatever the check digit, the stored form keys alike.
  std::string stored(canonical);
  for (char check = '0'; check <= '9'; ++check) {
    stored.back() = check;
    const std::optional<tallio::GtinKey> other = tallio::key(stored);
    TALLIO_FUZZ_CHECK(other.has_value());
    TALLIO_FUZZ_CHECK(*other == *key);
  }
  return 0;
}
