// Fuzz target: the text to store for a cell over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tallio/parse.hpp"

using tallio::fuzz::is_canonical;
using tallio::fuzz::same_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view cell(reinterpret_cast<const char*>(data), size);
  const tallio::StoreForm form = tallio::store_form(cell);
  const tallio::Parsed parsed = tallio::parse(cell);
  TALLIO_FUZZ_CHECK(form.text() == parsed.store_form());

  if (form.is_cell_text()) {
    // Handed back: the caller's own text, never a copy.
    TALLIO_FUZZ_CHECK(same_text(form.text(), cell));
    TALLIO_FUZZ_CHECK(!parsed.is_gtin() || !parsed.was_cleaned());
  } else {
    // Made: a GTIN whose cell text was not already its canonical form.
    TALLIO_FUZZ_CHECK(parsed.is_gtin());
    TALLIO_FUZZ_CHECK(is_canonical(form.text()));
    TALLIO_FUZZ_CHECK(form.text() != cell);
  }

  // Storing the stored text changes nothing: it is handed back as it is.
  const std::string stored(form.text());
  const tallio::StoreForm again = tallio::store_form(stored);
  TALLIO_FUZZ_CHECK(again.is_cell_text());
  TALLIO_FUZZ_CHECK(same_text(again.text(), stored));
  return 0;
}
