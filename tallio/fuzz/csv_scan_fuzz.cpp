// Fuzz target: the CSV scanner and the UTF-8 check over arbitrary bytes, whole and cut, at
// every vector width. Properties: neither the width nor where the buffers are cut changes the
// records, the target cells, the line endings nor the fault; every record's offsets move forward; a
// cell is complete before its record ends; the record ends the piece planner counts are the
// same at every width and, for text without a fault, the scanner's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tallio/csv_scan.hpp"

namespace {

struct Result {
  std::vector<std::string> cells;
  std::vector<std::size_t> rows, fields, ends, nexts, blanks;
  tallio::CsvFault fault = tallio::CsvFault::none;
  std::size_t fault_at = 0;
  std::uint64_t fault_row = 0;
  bool operator==(const Result&) const = default;
};

struct Sink {
  Result* result;
  std::size_t base = 0;
  std::string text;
  bool open = false;
  bool had = false;
  void piece(std::string_view bytes, bool complete) {
    text.append(bytes);
    had = true;
    open = !complete;
  }
  void cell(std::string_view bytes, bool complete) { piece(bytes, complete); }
  void record(std::uint64_t row, std::size_t fields, std::size_t end, std::size_t next,
              bool blank) {
    TALLIO_FUZZ_CHECK(!open);
    TALLIO_FUZZ_CHECK(end <= next);
    TALLIO_FUZZ_CHECK(result->ends.empty() || base + end >= result->nexts.back());
    result->cells.push_back(had ? text : std::string("<none>"));
    result->rows.push_back(static_cast<std::size_t>(row));
    result->fields.push_back(fields);
    result->ends.push_back(base + end);
    result->nexts.push_back(base + next);
    result->blanks.push_back(blank ? 1 : 0);
    TALLIO_FUZZ_CHECK(!blank || (fields == 1 && (!had || text.empty())));
    text.clear();
    had = false;
  }
};

Result scan(std::string_view text, std::size_t column, const std::vector<std::size_t>& cuts,
            tallio::ScanWidth width = tallio::ScanWidth::plain) {
  Result result;
  Sink sink{&result, 0, {}, false, false};
  tallio::CsvScanner scanner(',', column, 1, width);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    sink.base = from;
    const tallio::CsvFault fault =
        scanner.scan(text.substr(from, to - from), i == cuts.size(), sink);
    if (fault != tallio::CsvFault::none) {
      result.fault = fault;
      result.fault_at = from + scanner.fault_at();
      result.fault_row = scanner.fault_row();
      break;
    }
    from = to;
  }
  // The LF of a CRLF cut from its CR is skipped at the start of the next buffer.
  for (std::size_t i = 0; i < result.ends.size(); ++i) {
    const std::size_t end = result.ends[i];
    if (result.nexts[i] == end + 1 && text[end] == '\r' && end + 1 < text.size() &&
        text[end + 1] == '\n') {
      ++result.nexts[i];
    }
  }
  return result;
}

// Where the text stops being UTF-8, read in calls cut at `cuts`: the first bad byte, the
// start of the sequence it breaks and that sequence's first byte; npos when it is all text.
struct Utf8Bad {
  std::size_t bad = tallio::Utf8Check::npos;
  std::size_t start = tallio::Utf8Check::npos;
  unsigned char byte = 0;
  bool operator==(const Utf8Bad&) const = default;
};

Utf8Bad utf8_bad(std::string_view text, const std::vector<std::size_t>& cuts) {
  tallio::Utf8Check check;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::size_t bad = check.check(text.substr(from, to - from), i == cuts.size());
    if (bad != tallio::Utf8Check::npos) {
      return {from + bad, from + bad - check.fault_back(), check.fault_byte()};
    }
    from = to;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t column = data[0] % 4;
  const std::size_t cut = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Result expected = scan(text, column, {});
  const Utf8Bad bad = utf8_bad(text, {});
  TALLIO_FUZZ_CHECK(bad.bad == tallio::Utf8Check::npos ||
                    (bad.bad <= text.size() && bad.start <= bad.bad && bad.bad - bad.start <= 3 &&
                     static_cast<unsigned char>(text[bad.start]) == bad.byte));

  std::vector<std::size_t> one = {cut < text.size() ? cut : text.size()};
  TALLIO_FUZZ_CHECK(scan(text, column, one) == expected);
  // Every vector width this CPU runs reads as the plain loop, whole and cut.
  for (std::size_t w = 1; w < tallio::scan_width_names.size(); ++w) {
    const auto width = static_cast<tallio::ScanWidth>(w);
    if (!tallio::supports(width)) continue;
    TALLIO_FUZZ_CHECK(scan(text, column, {}, width) == expected);
    TALLIO_FUZZ_CHECK(scan(text, column, one, width) == expected);
  }
  TALLIO_FUZZ_CHECK(utf8_bad(text, one) == bad);
  // The record ends the piece planner counts: alike at every width, and for text without a
  // fault where the scanner ends records (all but a last one without a line ending).
  const bool after_cr = (cut & 1) != 0;
  const tallio::RecordEnds ends =
      tallio::record_ends(tallio::ScanWidth::plain, text.data(), text.size(), after_cr);
  for (std::size_t w = 1; w < tallio::scan_width_names.size(); ++w) {
    const auto width = static_cast<tallio::ScanWidth>(w);
    if (!tallio::supports(width)) continue;
    const tallio::RecordEnds got = tallio::record_ends(width, text.data(), text.size(), after_cr);
    TALLIO_FUZZ_CHECK(got.count == ends.count && got.first == ends.first &&
                      got.odd_quotes == ends.odd_quotes);
  }
  if (expected.fault == tallio::CsvFault::none && !after_cr) {
    std::size_t ended = 0;
    for (const std::size_t end : expected.ends) ended += end < text.size() ? 1u : 0u;
    TALLIO_FUZZ_CHECK(ends.count[0] == ended);
    TALLIO_FUZZ_CHECK(ended == 0 ? ends.first[0] == text.size()
                                 : ends.first[0] == expected.ends[0]);
  }
  if (text.size() <= 256) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    TALLIO_FUZZ_CHECK(scan(text, column, every) == expected);
    TALLIO_FUZZ_CHECK(utf8_bad(text, every) == bad);
  }
  return 0;
}
