// The head of a CSV file read from its descriptor, step by step as the dialect orders it.
#include "tallio/csv_head.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tallio/csv_dialect.hpp"
#include "tallio/csv_file.hpp"
#include "tallio/csv_scan.hpp"
#include "tallio/file_reader.hpp"

namespace tallio {
namespace {

// The guess looks at the header's first line, at most this much of it.
constexpr std::size_t guess_bytes = 65536;
// The most one read(2) asks for (a pipe gives 64 KiB at a time at most): the text grows with
// what the file holds, not with what a read may ask.
constexpr std::size_t most_per_read = std::size_t{1} << 20;
constexpr std::size_t most_per_pipe_read = std::size_t{64} << 10;
// How long a wait for a pipe's bytes lasts before `interrupted` is asked again, in ms.
constexpr int wait_ms = 100;

// Reads onto the end of the head's text, copying to the spool; a read that returns nothing
// ends the file for good (a terminal is not read again after its end).
class HeadReader {
 public:
  HeadReader(const CsvHeadOptions& options, CsvHead& head) : options_(options), head_(head) {}

  // Reads up to `want` more bytes, fewer only at the end of the file; false on a problem
  // (set in the head).
  bool fill(std::size_t want) {
    std::string& text = head_.text;
    while (want > 0 && !ended_) {
      if (options_.pipe && !wait()) return false;
      const std::size_t before = text.size();
      const std::size_t asked = std::min(want, options_.pipe ? most_per_pipe_read : most_per_read);
      text.resize(before + asked);
      const ssize_t done = ::read(options_.fd, text.data() + before, asked);
      const int error = errno;
      text.resize(before + static_cast<std::size_t>(std::max<ssize_t>(done, 0)));
      if (done < 0) {
        if (error == EINTR) {
          if (stop_asked()) return false;
          continue;
        }
        if (error == EAGAIN && options_.pipe) continue;  // a descriptor that does not block
        return failed(error);
      }
      if (done == 0) {
        ended_ = true;
        break;
      }
      if (options_.spool >= 0) {
        const int spooled = write_all(options_.spool, std::string_view(text).substr(before));
        if (spooled != 0) return failed(spooled);
      }
      want -= static_cast<std::size_t>(done);
    }
    return true;
  }

  // Whether the file has ended: no more bytes will come.
  [[nodiscard]] bool ended() const noexcept { return ended_; }

 private:
  // Waits until the pipe has bytes or its end; false on a problem.
  bool wait() {
    for (;;) {
      pollfd ready{options_.fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, wait_ms);
      if (polled > 0) return true;
      if (polled < 0 && errno != EINTR) return failed(errno);
      if (stop_asked()) return false;
    }
  }
  bool stop_asked() {
    if (!options_.interrupted || !options_.interrupted()) return false;
    head_.problem = CsvHeadProblem::interrupted;
    return true;
  }
  bool failed(int error) noexcept {
    head_.problem = CsvHeadProblem::read_failed;
    head_.error = error;
    return false;
  }

  const CsvHeadOptions& options_;
  CsvHead& head_;
  bool ended_ = false;
};

// Whether `value` is one character of the file's encoding.
bool one_character(std::string_view value, const CsvDecoder* decoder) noexcept {
  if (decoder != nullptr) {
    return value.size() == 1 && !decoder->bad[static_cast<unsigned char>(value[0])];
  }
  Utf8Check check;
  if (value.empty() || check.check(value, true) != Utf8Check::npos) return false;
  return std::count_if(value.begin() + 1, value.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) == 0;
}

// The end of the first record of a scan.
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

CsvHead& fail(CsvHead& head, CsvHeadProblem problem) noexcept {
  head.problem = problem;
  return head;
}

}  // namespace

WideText wide_text(std::string_view head) noexcept {
  if (head.starts_with(std::string_view("\xFF\xFE\0\0", 4)) ||
      head.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return WideText::utf32;
  }
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return WideText::utf16;
  const std::string_view sample = head.substr(0, 64);
  if (sample.size() < 4 || sample.find('\0') == std::string_view::npos) return WideText::none;
  // Whether every whole group of `width` bytes has its one nonzero byte at `at`.
  const auto every = [&](std::size_t width, std::size_t at) {
    for (std::size_t i = 0; i + width <= sample.size(); i += width) {
      for (std::size_t k = 0; k < width; ++k) {
        if ((sample[i + k] == '\0') == (k == at)) return false;
      }
    }
    return true;
  };
  if (every(4, 0) || every(4, 3)) return WideText::utf32_unmarked;
  if (every(2, 0) || every(2, 1)) return WideText::utf16_unmarked;
  return WideText::none;
}

CsvHead read_csv_head(const CsvHeadOptions& options) {
  CsvHead head;
  HeadReader reader(options, head);
  const std::size_t read_bytes = std::max<std::size_t>(options.read_bytes, 1);
  const std::string& text = head.text;
  const auto view = [&](std::size_t from, std::size_t count = std::string_view::npos) {
    return std::string_view(text).substr(from, count);
  };
  // Enough of the start to tell wide text, the byte order mark and a `sep=` line.
  if (!reader.fill(read_bytes)) return head;
  while (!text.empty() && text.size() < 64 && !reader.ended()) {
    if (!reader.fill(read_bytes)) return head;
  }
  head.wide = wide_text(text);
  if (head.wide != WideText::none) return fail(head, CsvHeadProblem::wide_text);
  const std::size_t bom = bom_length(text);
  if (options.decoder == nullptr) {
    head.prelude = bom;
  } else {
    head.bom_ignored = bom != 0;  // read as the encoding's characters, in the header
  }

  // A `sep=` line names the delimiter when its value is one character; else it is the header.
  std::optional<std::string> delimiter;
  if (options.delimiter) delimiter.emplace(*options.delimiter);
  std::size_t start = head.prelude;
  const SepLine sep = read_sep_line(view(start));
  if (sep.kind == SepLine::Kind::empty || sep.kind == SepLine::Kind::quote) {
    head.detail = view(start, sep.length);
    return fail(head, sep.kind == SepLine::Kind::empty ? CsvHeadProblem::sep_empty
                                                       : CsvHeadProblem::sep_quote);
  }
  if (sep.kind == SepLine::Kind::named && one_character(sep.value, options.decoder)) {
    if (!delimiter) delimiter.emplace(sep.value);
    head.prelude = start + sep.length;
  }

  // Title lines and empty lines above the header: counted in the row numbers.
  start = head.prelude;
  std::optional<HeaderStart> above;
  while (!(above = find_header(view(start), options.title_lines, reader.ended()))) {
    if (text.size() - start > options.limit) return fail(head, CsvHeadProblem::header_not_started);
    if (!reader.fill(read_bytes)) return head;
  }
  head.prelude = start + above->offset;
  head.header_row = 1 + above->lines;
  const std::size_t body = head.prelude;

  if (!delimiter) {
    // The guess reads the header's first line: read on until it is here, or enough of it.
    const std::size_t enough = std::min(guess_bytes, options.limit);
    for (std::size_t looked = body; !reader.ended() && text.size() - body < enough;) {
      if (text.find_first_of("\r\n", looked) != std::string::npos) break;
      looked = text.size();
      if (!reader.fill(read_bytes)) return head;
    }
    delimiter.emplace(1, guess_delimiter(view(body, guess_bytes), options.column));
  }
  if (delimiter->size() != 1) {
    head.detail = *delimiter;
    return fail(head, CsvHeadProblem::delimiter_not_one_byte);
  }
  head.delimiter = (*delimiter)[0];

  // The header record: read on, the reads doubling, until it ends (and, when its line
  // ending ends the bytes read, until the next byte tells whether a CR has its LF).
  FirstRecord first;
  for (std::size_t step = read_bytes;; step *= 2) {
    first = {};
    CsvScanner scanner(head.delimiter, static_cast<std::size_t>(-1), 1);
    const CsvFault fault = scanner.scan(view(body), reader.ended(), first);
    if (first.found && (reader.ended() || first.next < text.size() - body)) break;
    if (!first.found && fault != CsvFault::none) {
      head.at = scanner.fault_at();
      if (fault == CsvFault::text_after_quote) {
        while (!reader.ended() && text.size() - body - head.at < csv_context_bytes) {
          if (!reader.fill(read_bytes)) return head;
        }
        head.detail = view(body + head.at, csv_context_bytes);
      }
      return fail(head, fault == CsvFault::unclosed_quote   ? CsvHeadProblem::unclosed_quote
                        : fault == CsvFault::quote_in_field ? CsvHeadProblem::quote_in_field
                                                            : CsvHeadProblem::text_after_quote);
    }
    if (reader.ended()) return fail(head, CsvHeadProblem::empty);
    if (text.size() - body > options.limit) return fail(head, CsvHeadProblem::header_not_ended);
    if (!reader.fill(step)) return head;
  }
  head.header_end = body + first.end;
  head.data_start = body + first.next;
  const std::string_view header = view(body, first.end);

  // The header is text in the file's encoding, or the problem names its first bad byte.
  if (options.decoder == nullptr) {
    Utf8Check check;
    const std::size_t bad = check.check(header, true);
    if (bad != Utf8Check::npos) {
      head.at = body + bad - check.fault_back();
      head.byte = check.fault_byte();
      return fail(head, CsvHeadProblem::encoding);
    }
  } else {
    const auto bad = std::find_if(header.begin(), header.end(), [&](char c) {
      return options.decoder->bad[static_cast<unsigned char>(c)];
    });
    if (bad != header.end()) {
      head.at = body + static_cast<std::size_t>(bad - header.begin());
      head.byte = static_cast<unsigned char>(*bad);
      return fail(head, CsvHeadProblem::encoding);
    }
  }
  std::string scratch;
  split_record(header, head.delimiter, scratch,
               [&](std::string_view name) { head.names.emplace_back(name); });
  return head;
}

}  // namespace tallio
