// Fuzz target: CSV read in windows and pieces on three workers, as the command reads it.
// Property: whatever the bytes, the window and the piece sizes, the audit report, the
// counts, the cleaned bytes and the first problem are those of one reading from start to
// end on one worker; and so are those of the same bytes read from a file, window by window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "csv_read_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static tallio::Workers one(1), three(3);
  tallio::CsvLayout layout;
  layout.delimiter = data[0] % 2 == 0 ? ',' : ';';
  layout.width = 1 + data[0] / 2 % 3;
  layout.column = data[0] / 6 % layout.width;
  const std::size_t window = 1 + data[1];
  const std::size_t piece = 1 + data[2] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto whole =
      tallio::fuzz::describe(tallio::fuzz::read(layout, text, text.size() + 1, 0, one));
  TALLIO_FUZZ_CHECK(
      tallio::fuzz::describe(tallio::fuzz::read(layout, text, window, piece, three)) == whole);
  TALLIO_FUZZ_CHECK(
      tallio::fuzz::describe(tallio::fuzz::read_file(layout, text, window, piece, three)) == whole);
  return 0;
}
