// The head of a CSV file, read from its descriptor: wide (UTF-16, UTF-32) text refused, the
// byte order mark, Excel's `sep=` line, title and empty lines above the header, the delimiter
// named or guessed, and the header record with its names; what was read past the header is
// handed on to the reading of the records (csv_file.hpp). POSIX reads, no Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallio/csv_read.hpp"

namespace tallio {

// What text of two or four bytes a character a file holds, by its byte order mark or, without
// one, by where the zero bytes of ASCII characters fall in its first 64 bytes.
enum class WideText : std::uint8_t { none, utf32, utf16, utf32_unmarked, utf16_unmarked };
inline constexpr std::array<std::string_view, 5> wide_text_names = {
    "none", "utf32", "utf16", "utf32_unmarked", "utf16_unmarked"};
static_assert(static_cast<std::size_t>(WideText::utf16_unmarked) + 1 == wide_text_names.size());

// What the file starting with `head` is, when it is UTF-16 or UTF-32 text. Never fails.
[[nodiscard]] WideText wide_text(std::string_view head) noexcept;

// Why a file's head cannot be read, in the order the reading meets them.
enum class CsvHeadProblem : std::uint8_t {
  none,
  wide_text,               // `wide` says which
  sep_empty,               // `sep=` names no delimiter: `detail` is the line, its ending included
  sep_quote,               // `sep="`: `detail` is the line
  header_not_started,      // no header row starts within `limit` bytes
  delimiter_not_one_byte,  // `detail` is the delimiter, as given or named
  empty,                   // nothing after the lines above the header
  unclosed_quote,          // the header's fault as the scanner names it: `at` from the header's
  quote_in_field,          // start; `detail` the bytes from the fault on (at most
  text_after_quote,        // csv_context_bytes)
  header_not_ended,        // the header row does not end within `limit` bytes
  encoding,                // the header is not text in the file's encoding: `at` (from the
                           // start of the file) and `byte` say where (the lead byte of a
                           // broken UTF-8 sequence)
  read_failed,             // `error` is the errno of a read, or of a write to the spool
  interrupted,             // `interrupted` said to stop
};
inline constexpr std::array<std::string_view, 14> csv_head_problem_names = {
    "none",
    "wide_text",
    "sep_empty",
    "sep_quote",
    "header_not_started",
    "delimiter_not_one_byte",
    "empty",
    "unclosed_quote",
    "quote_in_field",
    "text_after_quote",
    "header_not_ended",
    "encoding",
    "read_failed",
    "interrupted",
};
static_assert(static_cast<std::size_t>(CsvHeadProblem::interrupted) + 1 ==
              csv_head_problem_names.size());

// How to read a head.
struct CsvHeadOptions {
  int fd = -1;
  bool pipe = false;  // a pipe, a FIFO or a terminal: wait for its bytes with poll
  int spool = -1;     // every byte read is appended here, when not -1
  // The bytes a read asks for (reads of the header record's end double); a read stops short
  // only at the end of the file.
  std::size_t read_bytes = std::size_t{4} << 20;
  // The header row must start, and end, within this many bytes: a line that never ends (a
  // device of zeros, a file that is not text) stops here.
  std::size_t limit = std::size_t{64} << 20;
  std::size_t title_lines = 0;  // lines above the header, taken as plain text
  // The delimiter given, as the file's bytes (any length: one that is not one byte is a
  // problem when the reading gets to it); nullopt: named by a `sep=` line, else guessed.
  std::optional<std::string_view> delimiter;
  // The target column's name as the file's bytes, for the guess; nullopt: none to look for.
  std::optional<std::string_view> column;
  const CsvDecoder* decoder = nullptr;  // a single-byte encoding; nullptr: UTF-8
  // Asked while a read waits (every tenth of a second on a pipe) or after a signal cut it
  // short: true ends the reading with `interrupted`. May be empty.
  std::function<bool()> interrupted;
};

// A head as read: `text` holds every byte read, cut into the prelude [0, prelude) (the byte
// order mark, the `sep=` line, title and empty lines), the header record [prelude,
// header_end), its line ending [header_end, data_start), and the bytes read past it.
struct CsvHead {
  CsvHeadProblem problem = CsvHeadProblem::none;
  bool bom_ignored = false;  // a UTF-8 byte order mark at the start, read as another encoding
  std::string text;
  std::size_t prelude = 0, header_end = 0, data_start = 0;
  std::uint64_t header_row = 1;  // the row numbers a spreadsheet shows; a `sep=` line has none
  char delimiter = ',';
  std::vector<std::string> names;  // the header's field values, quotes taken off
  // What a problem's message needs.
  WideText wide = WideText::none;
  std::string detail;
  std::uint64_t at = 0;
  unsigned char byte = 0;
  int error = 0;
};

// Reads the head of the file open on `options.fd` from where it stands. Memory is what is
// read, at most about twice `limit` and the lines above the header. Throws std::bad_alloc and
// what `options.interrupted` throws.
[[nodiscard]] CsvHead read_csv_head(const CsvHeadOptions& options);

}  // namespace tallio
