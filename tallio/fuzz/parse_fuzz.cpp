// Fuzz target: the cell parser over arbitrary bytes, invalid and truncated UTF-8 included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tallio/parse.hpp"

using tallio::Reason;
using tallio::fuzz::all_ascii_digits;
using tallio::fuzz::is_canonical;
using tallio::fuzz::same_text;

namespace {

void check_gtin(std::string_view cell, const tallio::Parsed& parsed) {
  const std::optional<tallio::Gtin14> gtin = parsed.gtin();
  TALLIO_FUZZ_CHECK(gtin.has_value());
  TALLIO_FUZZ_CHECK(!parsed.reason().has_value());
  TALLIO_FUZZ_CHECK(!parsed.digits().has_value());
  const std::string_view canonical = gtin->as_str();
  TALLIO_FUZZ_CHECK(is_canonical(canonical));
  TALLIO_FUZZ_CHECK(parsed.store_form() == canonical);
  TALLIO_FUZZ_CHECK(
      parsed.was_cleaned() ==
      (parsed.removed_whitespace() || parsed.removed_separators() || parsed.dropped_fraction()));

  // The stored form reads back as the same GTIN with nothing to clean.
  const std::string stored(parsed.store_form());
  const tallio::Parsed again = tallio::parse(stored);
  TALLIO_FUZZ_CHECK(again.is_gtin());
  TALLIO_FUZZ_CHECK(again.gtin()->as_str() == canonical);
  TALLIO_FUZZ_CHECK(!again.was_cleaned());

  // A cell read with nothing cleaned is 8 to 14 digits, left-padded to fourteen.
  if (!parsed.was_cleaned()) {
    TALLIO_FUZZ_CHECK(cell.size() >= tallio::DOMAIN_MIN_DIGITS);
    TALLIO_FUZZ_CHECK(cell.size() <= tallio::DOMAIN_MAX_DIGITS);
    TALLIO_FUZZ_CHECK(all_ascii_digits(cell));
    TALLIO_FUZZ_CHECK(canonical.substr(14 - cell.size()) == cell);
    TALLIO_FUZZ_CHECK(canonical.substr(0, 14 - cell.size()).find_first_not_of('0') ==
                      std::string_view::npos);
  }

  // Whitespace around a GTIN is cleaned away and changes nothing else.
  std::string padded;
  padded.reserve(cell.size() + 2);
  padded.append("\t").append(cell).append(" ");
  const tallio::Parsed spaced = tallio::parse(padded);
  TALLIO_FUZZ_CHECK(spaced.is_gtin());
  TALLIO_FUZZ_CHECK(spaced.gtin()->as_str() == canonical);
  TALLIO_FUZZ_CHECK(spaced.removed_whitespace());
  TALLIO_FUZZ_CHECK(spaced.removed_separators() == parsed.removed_separators());
  TALLIO_FUZZ_CHECK(spaced.dropped_fraction() == parsed.dropped_fraction());
}

void check_refusal(std::string_view cell, const tallio::Parsed& parsed) {
  const std::optional<Reason> reason = parsed.reason();
  TALLIO_FUZZ_CHECK(reason.has_value());
  TALLIO_FUZZ_CHECK(!parsed.gtin().has_value());
  // A refusal records no cleaning, and is stored as the cell text itself.
  TALLIO_FUZZ_CHECK(!parsed.was_cleaned());
  TALLIO_FUZZ_CHECK(!parsed.removed_whitespace());
  TALLIO_FUZZ_CHECK(!parsed.removed_separators());
  TALLIO_FUZZ_CHECK(!parsed.dropped_fraction());
  TALLIO_FUZZ_CHECK(same_text(parsed.store_form(), cell));

  // The count is present exactly when it is the reason, and it is that reason.
  const std::optional<std::size_t> digits = parsed.digits();
  const bool counted = *reason == Reason::too_short || *reason == Reason::too_long;
  TALLIO_FUZZ_CHECK(digits.has_value() == counted);
  if (*reason == Reason::too_short) {
    TALLIO_FUZZ_CHECK(*digits >= 1 && *digits < tallio::DOMAIN_MIN_DIGITS);
  }
  if (*reason == Reason::too_long) {
    TALLIO_FUZZ_CHECK(*digits > tallio::DOMAIN_MAX_DIGITS);
    TALLIO_FUZZ_CHECK(*digits <= cell.size());
  }
  if (cell.empty()) TALLIO_FUZZ_CHECK(*reason == Reason::empty);
  TALLIO_FUZZ_CHECK(!tallio::code(*reason).empty());
  TALLIO_FUZZ_CHECK(!tallio::message(*reason).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view cell(reinterpret_cast<const char*>(data), size);
  const tallio::Parsed parsed = tallio::parse(cell);
  TALLIO_FUZZ_CHECK(same_text(parsed.raw(), cell));
  if (parsed.is_gtin()) {
    check_gtin(cell, parsed);
  } else {
    check_refusal(cell, parsed);
  }

  // The same text always gives the same reading.
  const tallio::Parsed twice = tallio::parse(cell);
  TALLIO_FUZZ_CHECK(twice.is_gtin() == parsed.is_gtin());
  TALLIO_FUZZ_CHECK(twice.reason() == parsed.reason());
  TALLIO_FUZZ_CHECK(twice.digits() == parsed.digits());
  TALLIO_FUZZ_CHECK(twice.store_form() == parsed.store_form());
  TALLIO_FUZZ_CHECK(twice.was_cleaned() == parsed.was_cleaned());
  return 0;
}
