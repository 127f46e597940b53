// Fuzz target: a CSV file's head read from a file holding arbitrary bytes. The first byte
// sets the options (title lines, a delimiter given, a single-byte encoding, the column for
// the guess). Properties: reads of any size give the same head or problem; the text read is
// the file's start; wide text is refused exactly when the file starts as such; a head read
// well has its parts in order, its header is the first record the scanner finds in the whole
// file after the prelude, is text in the encoding, and reads as its names; a problem's place
// and byte are the file's; under a small limit the text read stays small.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tallio/csv_dialect.hpp"
#include "tallio/csv_file.hpp"
#include "tallio/csv_head.hpp"
#include "tallio/csv_scan.hpp"

namespace {

// One file for every run, its bytes replaced each time.
int file_of(std::string_view bytes) {
  static const int fd = memfd_create("csv_head_fuzz", 0);
  TALLIO_FUZZ_CHECK(fd >= 0);
  TALLIO_FUZZ_CHECK(ftruncate(fd, 0) == 0);
  TALLIO_FUZZ_CHECK(pwrite(fd, bytes.data(), bytes.size(), 0) ==
                    static_cast<ssize_t>(bytes.size()));
  TALLIO_FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

struct FieldSink {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string current;
  void value(std::string_view piece) { current.append(piece); }
  void field() {
    fields.push_back(current);
    current.clear();
  }
  void record(std::uint64_t, bool) {
    records.push_back(fields);
    fields.clear();
  }
};

struct FirstRecord {
  bool found = false;
  std::size_t end = 0, next = 0;
  void cell(std::string_view, bool) {}
  void record(std::uint64_t, std::size_t, std::size_t e, std::size_t n, bool) {
    if (!found) {
      found = true;
      end = e;
      next = n;
    }
  }
};

// What a reading gave, whatever the size of its reads.
bool same(const tallio::CsvHead& a, const tallio::CsvHead& b) {
  return a.problem == b.problem && a.bom_ignored == b.bom_ignored && a.prelude == b.prelude &&
         a.header_end == b.header_end && a.data_start == b.data_start &&
         a.header_row == b.header_row && a.delimiter == b.delimiter && a.names == b.names &&
         a.wide == b.wide && a.detail == b.detail && a.at == b.at && a.byte == b.byte;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned setting = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const tallio::CsvDecoder single_byte = [] {
    tallio::CsvDecoder decoder;
    decoder.utf8 = false;
    for (const std::size_t b : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du}) decoder.bad[b] = true;
    return decoder;
  }();
  static constexpr std::string_view given[] = {",", ";", "ab"};
  tallio::CsvHeadOptions options;
  options.title_lines = setting & 3;
  if (((setting >> 2) & 3) != 0) options.delimiter = given[((setting >> 2) & 3) - 1];
  if ((setting >> 4) & 1) options.decoder = &single_byte;
  if ((setting >> 5) & 1) options.column = "gtin";

  // The limit past the file's size: no read size meets it.
  options.read_bytes = 4096;
  options.fd = file_of(file);
  const tallio::CsvHead head = tallio::read_csv_head(options);
  for (const std::size_t read_bytes : {1u, 3u, 64u}) {
    options.read_bytes = read_bytes;
    options.fd = file_of(file);
    const tallio::CsvHead again = tallio::read_csv_head(options);
    TALLIO_FUZZ_CHECK(same(again, head));
    TALLIO_FUZZ_CHECK(file.starts_with(again.text));
  }
  TALLIO_FUZZ_CHECK(file.starts_with(head.text));
  TALLIO_FUZZ_CHECK((head.problem == tallio::CsvHeadProblem::wide_text) ==
                    (tallio::wide_text(file) != tallio::WideText::none));
  TALLIO_FUZZ_CHECK(head.problem != tallio::CsvHeadProblem::read_failed &&
                    head.problem != tallio::CsvHeadProblem::header_not_started &&
                    head.problem != tallio::CsvHeadProblem::header_not_ended);

  if (head.problem == tallio::CsvHeadProblem::none) {
    TALLIO_FUZZ_CHECK(head.prelude < head.header_end && head.header_end <= head.data_start &&
                      head.data_start <= head.text.size());
    // The first record of the whole file after the prelude, read at once.
    FirstRecord first;
    tallio::CsvScanner scanner(head.delimiter, static_cast<std::size_t>(-1), 1);
    static_cast<void>(scanner.scan(file.substr(head.prelude), true, first));
    TALLIO_FUZZ_CHECK(first.found && head.prelude + first.end == head.header_end &&
                      head.prelude + first.next == head.data_start);
    const std::string_view header = file.substr(head.prelude, head.header_end - head.prelude);
    if (options.decoder == nullptr) {
      tallio::Utf8Check check;
      TALLIO_FUZZ_CHECK(check.check(header, true) == tallio::Utf8Check::npos);
    }
    FieldSink sink;
    tallio::CsvFieldReader reader(head.delimiter, 1);
    TALLIO_FUZZ_CHECK(reader.read(header, true, sink) == tallio::CsvFault::none);
    TALLIO_FUZZ_CHECK(sink.records.size() == 1 && sink.records[0] == head.names);
    if (options.delimiter) TALLIO_FUZZ_CHECK(head.delimiter == (*options.delimiter)[0]);
  }
  if (head.problem == tallio::CsvHeadProblem::encoding) {
    TALLIO_FUZZ_CHECK(head.at < file.size() &&
                      static_cast<unsigned char>(file[head.at]) == head.byte);
  }
  if (head.problem == tallio::CsvHeadProblem::sep_empty ||
      head.problem == tallio::CsvHeadProblem::sep_quote) {
    TALLIO_FUZZ_CHECK(head.detail.starts_with("sep=") &&
                      file.find(head.detail) != std::string_view::npos);
  }

  // A small limit: the reading stops soon after it, whatever the file holds.
  options.limit = 16;
  options.read_bytes = 1;
  options.fd = file_of(file);
  const tallio::CsvHead limited = tallio::read_csv_head(options);
  TALLIO_FUZZ_CHECK(limited.text.size() <= 64 + 4 * options.limit + tallio::csv_context_bytes);
  TALLIO_FUZZ_CHECK(limited.problem != tallio::CsvHeadProblem::none ||
                    limited.data_start <= limited.text.size());
  return 0;
}
