// The CSV dialect spreadsheets write, read and written: the byte order mark, Excel's `sep=`
// line, the delimiter guess, the split of a record into its fields, and the quoting of a field.
// The scanner (csv_scan.hpp) finds the target column fast; this reads or writes every field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallio/csv_scan.hpp"

namespace tallio {

inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// The bytes of a UTF-8 byte order mark at the start of `head`: 3 or 0. Never fails.
[[nodiscard]] std::size_t bom_length(std::string_view head) noexcept;

// What a first line `sep=X` (as Excel writes it) says about the delimiter.
struct SepLine {
  enum class Kind : std::uint8_t {
    none,   // not such a line: it is the header (or its value is too long to be one)
    named,  // `value` names the delimiter (one to four bytes, no line break)
    empty,  // `sep=` followed by a line break or by nothing: no delimiter named
    quote,  // `sep="`: the quote cannot be the delimiter
  };
  Kind kind = Kind::none;
  std::string_view value;  // the bytes after `sep=`, up to the line end (a view into head)
  std::size_t length = 0;  // the line's bytes, its line ending included
};

// Reads a `sep=` line at the start of `head` (after any byte order mark). Never fails.
[[nodiscard]] SepLine read_sep_line(std::string_view head) noexcept;

// Where the header starts in `text` (what follows any byte order mark and `sep=` line):
// after the first `lines` lines (title lines above the header, taken as plain text, quotes and
// all) and then after any empty lines. Lines end with CRLF, LF or CR.
struct HeaderStart {
  std::size_t offset = 0;  // where the header starts
  std::size_t lines = 0;   // the lines passed, title and empty ones
};
// nullopt when `text` ends before the header is found and more may follow (`last` false), or a
// CR ends it whose LF may follow; with `last`, the end of text is where the header would be.
// Never fails.
[[nodiscard]] std::optional<HeaderStart> find_header(std::string_view text, std::size_t lines,
                                                     bool last) noexcept;

// The delimiters guessed among, in the order that breaks ties.
inline constexpr std::array<char, 4> delimiter_candidates = {',', ';', '\t', '|'};

// The delimiter of a file whose text after any `sep=` line starts with `head`: of the
// candidates that occur outside quotes in its first line, the most frequent one whose split
// of that line names `column`; the most frequent one when none does; ',' when none occurs.
// `column` is the name as the file's bytes would hold it (nullopt: no name to look for).
// Throws std::bad_alloc.
[[nodiscard]] char guess_delimiter(std::string_view head, std::optional<std::string_view> column);

// Another candidate than `delimiter` that occurs in `header` and whose split of it names
// `column`, the first in candidate order; nullopt when none does. For the hint of an error.
// Throws std::bad_alloc.
[[nodiscard]] std::optional<char> delimiter_naming(std::string_view header, char delimiter,
                                                   std::string_view column);

// Whether `value` must be quoted to be written as one field: it holds the delimiter, a
// quote, a CR or an LF.
[[nodiscard]] bool needs_quotes(std::string_view value, char delimiter) noexcept;

// Appends `value` as one field to `out` (anything with `append(const char*, size_t)` and
// `push_back(char)`): as it is, or in quotes with its quotes doubled when it needs them.
// Throws only what `out` throws.
template <class Out>
void write_field(std::string_view value, char delimiter, Out& out) {
  if (!needs_quotes(value, delimiter)) {
    out.append(value.data(), value.size());
    return;
  }
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t at = value.find('"'); at != std::string_view::npos;
       at = value.find('"', at + 1)) {
    out.append(value.data() + from, at + 1 - from);  // up to and with the quote
    out.push_back('"');
    from = at + 1;
  }
  out.append(value.data() + from, value.size() - from);
  out.push_back('"');
}

// Writes records field by field: the delimiter between fields, CRLF after each record, and
// a record of one empty field as `""`, so that it reads back as a field and not as a blank
// line. Throws only what `out` throws.
template <class Out>
class CsvRecordWriter {
 public:
  CsvRecordWriter(char delimiter, Out& out) noexcept : delimiter_(delimiter), out_(out) {}

  void field(std::string_view value) {
    if (fields_ > 0) out_.push_back(delimiter_);
    if (fields_ == 0) first_empty_ = value.empty();
    write_field(value, delimiter_, out_);
    ++fields_;
  }
  void end_record() {
    if (fields_ == 1 && first_empty_) out_.append("\"\"", 2);
    out_.append("\r\n", 2);
    fields_ = 0;
  }

 private:
  char delimiter_;
  Out& out_;
  std::size_t fields_ = 0;
  bool first_empty_ = false;  // the record's first field is empty (nothing written for it)
};

// The values of the fields of `record` (one record's text, without its line ending) handed
// to `each(value)` one by one; a value with a doubled quote is undoubled into `scratch` (a
// std::string or alike, reused by the caller). Lenient: a quote where none may be is kept as
// text, so any bytes split; the records the scanner reads without a fault split into their
// fields.
template <class Scratch, class Each>
void split_record(std::string_view record, char delimiter, Scratch& scratch, Each&& each);

// Reads every field of CSV text over buffers cut anywhere: the scanner (csv_scan.hpp) finds
// the records and the faults, and each record's text, whole, is split into its fields. A
// record cut by the buffers is kept until it ends. Fields are handed out as their values
// (quotes taken off, doubled quotes undoubled).
class CsvFieldReader {
 public:
  CsvFieldReader(char delimiter, std::uint64_t first_row) noexcept
      : delimiter_(delimiter), scanner_(delimiter, no_column, first_row) {}

  // Reads `buffer`, the bytes after those of the previous calls; `last` says no more follow.
  // Calls, in text order, for each record:
  //   sink.value(bytes): a piece of the value of a field (a view valid during the call);
  //   sink.field(): the field ended;
  //   sink.record(row, blank): the record ended, after its last field(); `blank` for an
  //     empty line, which is one empty field.
  // Returns the first fault, after which the reader must not be used again; fault_at() and
  // fault_row() say where. Throws std::bad_alloc and what the sink throws.
  template <class Sink>
  CsvFault read(std::string_view buffer, bool last, Sink& sink);

  [[nodiscard]] std::uint64_t row() const noexcept { return scanner_.row(); }
  // Where the fault was, as an offset into the buffer of the failing call, and its record.
  [[nodiscard]] std::size_t fault_at() const noexcept { return scanner_.fault_at(); }
  [[nodiscard]] std::uint64_t fault_row() const noexcept { return scanner_.fault_row(); }

 private:
  static constexpr std::size_t no_column = static_cast<std::size_t>(-1);

  char delimiter_;
  CsvScanner scanner_;
  std::string started_;  // the bytes of a record begun in the buffers before
  std::string scratch_;  // a value with its doubled quotes undoubled
};

template <class Sink>
CsvFault CsvFieldReader::read(std::string_view buffer, bool last, Sink& sink) {
  struct Records {
    CsvFieldReader& reader;
    Sink& sink;
    std::string_view buffer;
    std::size_t start;  // where the record in progress starts in the buffer
    void cell(std::string_view, bool) {}
    void record(std::uint64_t row, std::size_t, std::size_t end, std::size_t next, bool blank) {
      std::string_view text = buffer.substr(start, end - start);
      if (!reader.started_.empty()) {
        reader.started_.append(text);
        text = reader.started_;
      }
      split_record(text, reader.delimiter_, reader.scratch_, [&](std::string_view value) {
        if (!value.empty()) sink.value(value);
        sink.field();
      });
      sink.record(row, blank);
      reader.started_.clear();
      start = next;
    }
  };
  // An LF that ends the CR at the end of the buffer before is no record's byte.
  const std::size_t start = scanner_.after_cr() && buffer.starts_with('\n') ? 1 : 0;
  Records records{*this, sink, buffer, start};
  const CsvFault fault = scanner_.scan(buffer, last, records);
  if (fault == CsvFault::none && records.start < buffer.size()) {
    started_.append(buffer.substr(records.start));
  }
  return fault;
}

template <class Scratch, class Each>
void split_record(std::string_view record, char delimiter, Scratch& scratch, Each&& each) {
  std::size_t i = 0;
  const std::size_t size = record.size();
  while (true) {
    if (i < size && record[i] == '"') {
      scratch.clear();
      ++i;
      while (i < size) {
        const std::size_t at = record.find('"', i);
        if (at == std::string_view::npos) {
          scratch.append(record.data() + i, size - i);
          i = size;
          break;
        }
        scratch.append(record.data() + i, at - i);
        i = at + 1;
        if (i < size && record[i] == '"') {
          scratch.push_back('"');
          ++i;
        } else {
          break;
        }
      }
      // Anything between the closing quote and the delimiter stays part of the value.
      const std::size_t stop = record.find(delimiter, i);
      const std::size_t end = stop == std::string_view::npos ? size : stop;
      scratch.append(record.data() + i, end - i);
      each(std::string_view(scratch.data(), scratch.size()));
      if (stop == std::string_view::npos) return;
      i = stop + 1;
    } else {
      const std::size_t stop = record.find(delimiter, i);
      if (stop == std::string_view::npos) {
        each(record.substr(i));
        return;
      }
      each(record.substr(i, stop - i));
      i = stop + 1;
    }
  }
}

}  // namespace tallio
