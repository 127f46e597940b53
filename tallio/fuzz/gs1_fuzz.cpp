// Fuzz target: the GS1 questions over arbitrary bytes, read as a cell and as a UPC-E.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "tallio/issuers.hpp"
#include "tallio/parse.hpp"
#include "tallio/publications.hpp"
#include "tallio/upce.hpp"
#include "tallio/variable_measure.hpp"

using tallio::fuzz::all_ascii_digits;
using tallio::fuzz::is_canonical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A UPC-E expands to a GTIN-12 whose number system is the UPC-E's, and back.
  if (const auto expanded = tallio::expand_upce(text)) {
    TALLIO_FUZZ_CHECK(is_canonical(expanded->as_str()));
    TALLIO_FUZZ_CHECK(expanded->as_str().substr(0, 2) == "00");
    const auto back = tallio::upce(*expanded);
    TALLIO_FUZZ_CHECK(back.has_value() || expanded->encoding() == tallio::Encoding::gtin8);
    if (back) TALLIO_FUZZ_CHECK(tallio::expand_upce(back->as_str()) == expanded);
  }

  const std::optional<tallio::Gtin14> gtin = tallio::parse(text).gtin();
  if (!gtin) return 0;
  if (const auto found = tallio::issuer(*gtin)) {
    TALLIO_FUZZ_CHECK(found->name.substr(0, 4) == "GS1 ");
    TALLIO_FUZZ_CHECK(found->country.empty() || found->country.size() == 2);
  }
  if (const auto form = tallio::upce(*gtin)) {
    TALLIO_FUZZ_CHECK(all_ascii_digits(form->as_str()));
    TALLIO_FUZZ_CHECK(tallio::expand_upce(form->as_str()) == gtin);
  }
  if (const auto isbn = tallio::isbn10(*gtin)) {
    TALLIO_FUZZ_CHECK(all_ascii_digits(isbn->as_str().substr(0, 9)));
  }
  if (const auto issn = tallio::issn(*gtin)) {
    TALLIO_FUZZ_CHECK(all_ascii_digits(issn->as_str().substr(0, 7)));
  }
  if (const auto ismn = tallio::ismn(*gtin)) TALLIO_FUZZ_CHECK(ismn->as_str().front() == 'M');
  for (const tallio::Region region : tallio::regions) {
    const auto measured = tallio::variable_measure(*gtin, region);
    const auto zeroed = tallio::without_measure(*gtin, region);
    TALLIO_FUZZ_CHECK(measured.has_value() == zeroed.has_value());
    if (!zeroed) continue;
    // The measure-free form is valid, decodes to zero and keeps the item reference.
    TALLIO_FUZZ_CHECK(zeroed->check_digit_is_valid());
    const auto again = tallio::variable_measure(*zeroed, region);
    TALLIO_FUZZ_CHECK(again.has_value() && again->value == 0);
    TALLIO_FUZZ_CHECK(again->item_reference() == measured->item_reference());
    TALLIO_FUZZ_CHECK(again->measure_check_digit == again->expected_measure_check_digit);
    TALLIO_FUZZ_CHECK(tallio::without_measure(*zeroed, region) == zeroed);
  }
  return 0;
}
