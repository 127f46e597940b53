// Fuzz target: the CSV dialect over arbitrary bytes. Properties: the field reader reads the
// same records and fault wherever the buffers are cut; it agrees with the scanner on every
// record's field count, on every field (the scanner's raw field unquoted) and on the fault;
// each record's text, split on its own, gives its fields back; what the writer writes of the
// fields read reads back as those fields; the `sep=` line and the guess stay inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tallio/csv_dialect.hpp"
#include "tallio/csv_scan.hpp"

namespace {

struct Read {
  std::vector<std::vector<std::string>> records;
  tallio::CsvFault fault = tallio::CsvFault::none;
  std::size_t fault_at = 0;
  std::uint64_t fault_row = 0;
  bool operator==(const Read&) const = default;
};

struct FieldSink {
  Read* out;
  std::vector<std::string> fields;
  std::string current;
  void value(std::string_view piece) { current.append(piece); }
  void field() {
    fields.push_back(current);
    current.clear();
  }
  void record(std::uint64_t, bool blank) {
    TALLIO_FUZZ_CHECK(!blank || (fields.size() == 1 && fields[0].empty()));
    out->records.push_back(fields);
    fields.clear();
  }
};

Read read_fields(std::string_view text, char delimiter, const std::vector<std::size_t>& cuts) {
  Read result;
  FieldSink sink{&result, {}, {}};
  tallio::CsvFieldReader reader(delimiter, 1);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const auto fault = reader.read(text.substr(from, to - from), i == cuts.size(), sink);
    if (fault != tallio::CsvFault::none) {
      result.fault = fault;
      result.fault_at = from + reader.fault_at();
      result.fault_row = reader.fault_row();
      break;
    }
    from = to;
  }
  return result;
}

// What the scanner sees of column `column`: each record's field count, its raw target field
// (unquoted as the dialect does), and where each record's text starts and ends.
struct Scanned {
  std::vector<std::size_t> fields;
  std::vector<std::string> cells;
  std::vector<bool> has_cell;
  std::vector<std::size_t> starts, ends;
  tallio::CsvFault fault = tallio::CsvFault::none;
  std::size_t fault_at = 0;
  std::uint64_t fault_row = 0;
};

Scanned scan(std::string_view text, char delimiter, std::size_t column) {
  struct Sink {
    Scanned* out;
    std::string raw;
    bool had = false;
    std::size_t start = 0;
    void cell(std::string_view bytes, bool) {
      raw.append(bytes);
      had = true;
    }
    void record(std::uint64_t, std::size_t fields, std::size_t end, std::size_t next, bool) {
      out->fields.push_back(fields);
      std::string value;
      if (had && !raw.empty() && raw.front() == '"') {
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
          value.push_back(raw[i]);
          if (raw[i] == '"') ++i;  // the second of a doubled pair
        }
      } else {
        value = raw;
      }
      out->cells.push_back(value);
      out->has_cell.push_back(had);
      out->starts.push_back(start);
      out->ends.push_back(end);
      start = next;
      raw.clear();
      had = false;
    }
  };
  Scanned result;
  Sink sink{&result, {}, false, 0};
  tallio::CsvScanner scanner(delimiter, column, 1);
  result.fault = scanner.scan(text, true, sink);
  result.fault_at = scanner.fault_at();
  result.fault_row = scanner.fault_row();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char delimiter = tallio::delimiter_candidates[data[0] % 4];
  const std::size_t cut = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Read whole = read_fields(text, delimiter, {});
  TALLIO_FUZZ_CHECK(read_fields(text, delimiter, {cut < text.size() ? cut : text.size()}) == whole);
  if (text.size() <= 256) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    TALLIO_FUZZ_CHECK(read_fields(text, delimiter, every) == whole);
  }

  // The scanner, one column at a time, reads the same records.
  for (std::size_t column = 0; column < 3; ++column) {
    const Scanned scanned = scan(text, delimiter, column);
    TALLIO_FUZZ_CHECK(scanned.fault == whole.fault);
    if (whole.fault != tallio::CsvFault::none) {
      TALLIO_FUZZ_CHECK(scanned.fault_at == whole.fault_at);
      TALLIO_FUZZ_CHECK(scanned.fault_row == whole.fault_row);
      continue;
    }
    TALLIO_FUZZ_CHECK(scanned.fields.size() == whole.records.size());
    for (std::size_t r = 0; r < whole.records.size(); ++r) {
      const auto& fields = whole.records[r];
      TALLIO_FUZZ_CHECK(scanned.fields[r] == fields.size());
      TALLIO_FUZZ_CHECK(scanned.has_cell[r] == (column < fields.size()));
      if (column < fields.size()) TALLIO_FUZZ_CHECK(scanned.cells[r] == fields[column]);
      if (column == 0) {
        // The record's own text, split alone, gives its fields back.
        const std::string_view record =
            text.substr(scanned.starts[r], scanned.ends[r] - scanned.starts[r]);
        std::vector<std::string> split;
        std::string scratch;
        tallio::split_record(record, delimiter, scratch,
                             [&](std::string_view value) { split.emplace_back(value); });
        TALLIO_FUZZ_CHECK(split == fields);
      }
    }
  }

  // Written again and read back: the same fields (a blank line comes back as `""`).
  if (whole.fault == tallio::CsvFault::none) {
    std::string written;
    tallio::CsvRecordWriter writer(delimiter, written);
    for (const auto& fields : whole.records) {
      for (const std::string& field : fields) writer.field(field);
      writer.end_record();
    }
    const Read back = read_fields(written, delimiter, {});
    TALLIO_FUZZ_CHECK(back.fault == tallio::CsvFault::none);
    TALLIO_FUZZ_CHECK(back.records == whole.records);
  }

  const tallio::SepLine line = tallio::read_sep_line(text);
  TALLIO_FUZZ_CHECK(line.length <= text.size());
  TALLIO_FUZZ_CHECK(line.kind != tallio::SepLine::Kind::named ||
                    (!line.value.empty() && line.value.size() <= 4 &&
                     line.value.find_first_of("\r\n") == std::string_view::npos &&
                     line.value != "\""));
  const char guessed = tallio::guess_delimiter(text, std::string_view("gtin"));
  TALLIO_FUZZ_CHECK(guessed == ',' || guessed == ';' || guessed == '\t' || guessed == '|');
  return 0;
}
