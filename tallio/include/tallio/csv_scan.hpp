// Record and field boundaries of CSV text, found in one pass over buffers of any size; and
// the check that bytes are well-formed UTF-8, resumable the same way. Pure: no I/O, no Python.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallio {

// Why bytes are not CSV of the dialect spreadsheets write, in this fixed order.
enum class CsvFault : std::uint8_t {
  none,
  unclosed_quote,    // the text ends inside a quoted field
  quote_in_field,    // a double quote inside a field that does not start with one
  text_after_quote,  // a closing quote followed by something else than a delimiter or line end
};

// The stable snake_case name of a fault ("unclosed_quote"). Static text.
[[nodiscard]] std::string_view name(CsvFault fault) noexcept;

// How the scanner finds the bytes it must look at. `plain` walks the bytes one state at a
// time (sixteen at a time through the fields it only counts); the others mark each 64-byte
// block first, as bit masks of its quotes and of its delimiters and line ends outside quotes
// (the parity of the quotes before each byte: a running XOR, by carry-less multiplication
// where the CPU has it), and walk the marked bytes alone. One build serves every x86-64:
// the width is chosen when the program runs.
enum class ScanWidth : std::uint8_t {
  plain,
  sse2,    // 16 bytes a compare, the parity by shifts
  pclmul,  // 16 bytes a compare, the parity by PCLMULQDQ (with SSE4.2)
  avx2,    // 32 bytes a compare, the parity by PCLMULQDQ
};
inline constexpr std::array<std::string_view, 4> scan_width_names = {"plain", "sse2", "pclmul",
                                                                     "avx2"};
static_assert(static_cast<std::size_t>(ScanWidth::avx2) + 1 == scan_width_names.size());

// Whether this CPU runs `width` (each width runs the narrower ones too). Never fails.
[[nodiscard]] bool supports(ScanWidth width) noexcept;
// The widest width this CPU runs, or the one TALLIO_SCAN_WIDTH names when it runs that one
// (for tests and measurements): chosen once a process.
[[nodiscard]] ScanWidth default_scan_width() noexcept;

// What the scanner must look at in a block of 64 bytes, a bit per byte (the lowest for its
// first): every double quote, and every delimiter, CR and LF outside quotes; of those, the
// delimiters and the line ends alone (a record whose quotes are all accepted is read from
// these two); and the quotes that may be refused (where a quote is neither at a field's
// start, nor at its end, nor one of a doubled pair), which only the byte walk judges.
struct BlockMarks {
  std::uint64_t marks = 0;
  std::uint64_t delimiters = 0;
  std::uint64_t line_ends = 0;
  std::uint64_t suspects = 0;
};

// The marks of `blocks` blocks of 64 bytes at `data`, a byte being outside quotes when an
// even number of quotes precede it, counting from a start inside quotes when `inside`. Returns
// whether the bytes after the last block are inside quotes. For text without faults the
// parity is exactly the scanner's state: every quote it accepts opens or closes a field or
// is one of a doubled pair. `width` must be supported; `plain` is the byte loop that the
// vector widths are tested against. Never fails, never allocates.
bool mark_blocks(ScanWidth width, const char* data, std::size_t blocks, char delimiter, bool inside,
                 BlockMarks* marks) noexcept;

// The offsets of the marked blocks' delimiters, and of their line ends and suspect quotes
// (the places a record without a quote to judge stops at), each list in rising order and
// ended by `offsets_end`. Each list needs room for 64 * `blocks` + 9 offsets: offsets are
// written eight at a time, those past the count overwritten after. Never fails.
inline constexpr std::uint32_t offsets_end = ~std::uint32_t{0};
void mark_offsets(ScanWidth width, const BlockMarks* marks, std::size_t blocks,
                  std::uint32_t* delimiters, std::uint32_t* stops) noexcept;

// Where records end in a run of bytes, told for both ways its first byte may stand: [0]
// outside quotes, [1] inside. A record ends at a CR or LF outside quotes, a CRLF counting once
// (at its CR); `after_cr` says that the byte before the run is a CR, so that an LF first
// ends nothing. Found from the quote parity alone, as `mark_blocks` finds it: for text without
// faults that is exactly where the scanner ends records.
struct RecordEnds {
  std::array<std::uint64_t, 2> count{};  // record ends in the run
  std::array<std::size_t, 2> first{};    // offset of the first, or the run's size when none
  bool odd_quotes = false;               // an odd number of quotes in the run
};

// The record ends of `size` bytes at `data` (any size, any alignment), one pass at `width`,
// which must be supported. Never fails, never allocates.
[[nodiscard]] RecordEnds record_ends(ScanWidth width, const char* data, std::size_t size,
                                     bool after_cr) noexcept;

// Splits CSV text into records and fields: fields separated by one delimiter byte, optionally
// enclosed in double quotes, a double quote inside such a field doubled, records ended by
// CRLF, LF or CR (the last one possibly by nothing); a line break inside quotes is part of
// the field. The text comes in buffers of any size, cut anywhere: the scanner keeps its state
// between calls to `scan`, looks at every byte once and never looks back, so the work is
// linear in the bytes whatever the quoting and line endings, and no record is too long.
//
// Of the fields it hands out only one, the target column's, as the raw bytes it had (quotes
// included), in one piece or, when buffers cut it, in several. Records are numbered from
// `first_row`; a blank line is a record of one empty field.
class CsvScanner {
 public:
  CsvScanner(char delimiter, std::size_t column, std::uint64_t first_row,
             ScanWidth width = default_scan_width()) noexcept
      : delimiter_(delimiter), column_(column), row_(first_row), width_(width) {
    // A delimiter that is a quote or a line end would make the marks ambiguous: such a file
    // is read byte by byte (the command refuses those delimiters before).
    if (delimiter == '"' || delimiter == '\r' || delimiter == '\n') width_ = ScanWidth::plain;
    special_[static_cast<unsigned char>(delimiter)] = 1;
    special_[static_cast<unsigned char>('"')] = 1;
    special_['\r'] = 1;
    special_['\n'] = 1;
  }

  // Scans `buffer`, the bytes that follow those of the previous calls; `last` says that no
  // more follow. Calls, in text order:
  //   sink.cell(bytes, complete): a piece of the target field's raw bytes (a view into
  //     `buffer`); `complete` on its last piece. A record without that field calls none.
  //   sink.record(row, fields, end, next, blank): a record ended; `end` is where its line
  //     ending starts in `buffer` and `next` where the ending stops (both `buffer.size()` for
  //     a last record without one; an LF of a CRLF cut from its CR is skipped at the start of
  //     the next buffer). `fields` counts them; `blank` says the record is an empty line
  //     (one empty field).
  // Returns the first fault, after which the scanner must not be used again; `fault_at()`
  // and `fault_row()` say where. Throws only what the sink throws.
  template <class Sink>
  CsvFault scan(std::string_view buffer, bool last, Sink& sink);

  // The number of the record in progress (or of the next one).
  [[nodiscard]] std::uint64_t row() const noexcept { return row_; }
  // Whether the text so far ended exactly at a record's end.
  [[nodiscard]] bool between_records() const noexcept {
    return state_ == State::record_start || state_ == State::after_cr;
  }
  // Whether the text so far ended inside quotes (a quote that may close the field or be
  // doubled counts as closing: the parity of the quotes seen).
  [[nodiscard]] bool inside_quotes() const noexcept { return state_ == State::quoted; }
  // Whether the text so far ended with a CR that ended a record (an LF next belongs to it).
  [[nodiscard]] bool after_cr() const noexcept { return state_ == State::after_cr; }
  // The width the scanner reads at.
  [[nodiscard]] ScanWidth width() const noexcept { return width_; }
  // Where the fault was, as an offset into the buffer of the failing call, and its record.
  [[nodiscard]] std::size_t fault_at() const noexcept { return fault_at_; }
  [[nodiscard]] std::uint64_t fault_row() const noexcept { return fault_row_; }

 private:
  enum class State : std::uint8_t {
    record_start,  // nothing of the current record seen yet
    after_cr,      // a record ended by CR at the end of the previous buffer: an LF may follow
    field_start,   // just after a delimiter
    unquoted,      // inside a field that did not start with a quote
    quoted,        // inside quotes
    quote,         // a quote inside quotes: closing, or the first of a doubled pair
  };

  // A word with the high bit set in each byte of `word` equal to `c`, and only there.
  [[nodiscard]] static std::uint64_t equal_bytes(std::uint64_t word, char c) noexcept {
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t v = word ^ (0x0101010101010101u * static_cast<unsigned char>(c));
    return ~(((v & lows) + lows) | v | lows);
  }
  // The bits set in a 16-bit mask (x86-64's baseline has no POPCNT instruction: the
  // compiler would call a library routine).
  [[nodiscard]] static std::size_t bits_set(unsigned mask) noexcept {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
  }
  // The bits set in a word, without the POPCNT instruction x86-64's baseline lacks.
  [[nodiscard]] static std::size_t bits_set64(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
  }
  // The bytes of `word` that end an unquoted field other than at a delimiter.
  [[nodiscard]] static std::uint64_t stops_in(std::uint64_t word) noexcept {
    return equal_bytes(word, '"') | equal_bytes(word, '\r') | equal_bytes(word, '\n');
  }

  // The blocks marked at a time.
  static constexpr std::size_t run_blocks = 64;

  // The offsets of one kind of mark in a run of marked blocks (`mark_offsets`); `next` is the
  // first one not passed yet.
  struct Offsets {
    std::array<std::uint32_t, 64 * run_blocks + 9> at;
    std::size_t next = 0;
    // The first offset at or after `offset`, from `next` on.
    std::size_t first_at(std::uint32_t offset) noexcept {
      while (at[next] < offset) ++next;
      return next;
    }
  };

  CsvFault fail(CsvFault fault, std::size_t at) noexcept {
    fault_at_ = at;
    fault_row_ = row_;
    return fault;
  }

  char delimiter_;
  std::size_t column_;
  std::uint64_t row_;
  ScanWidth width_;
  State state_ = State::record_start;
  std::size_t field_ = 0;   // index of the field in progress
  bool in_target_ = false;  // the field in progress is the target one
  std::size_t fault_at_ = 0;
  std::uint64_t fault_row_ = 0;
  std::array<unsigned char, 256> special_{};  // delimiter, quote, CR, LF
};

template <class Sink>
CsvFault CsvScanner::scan(std::string_view buffer, bool last, Sink& sink) {
  const char* const data = buffer.data();
  const std::size_t size = buffer.size();
  std::size_t i = 0;
  std::size_t cell_from = 0;  // where the target field's bytes in this buffer begin

  // Ends the field in progress at `at` (exclusive).
  auto end_field = [&](std::size_t at) {
    if (in_target_) {
      sink.cell(std::string_view(data + cell_from, at - cell_from), true);
      in_target_ = false;
    }
  };
  auto start_field = [&](std::size_t at) {
    if (field_ == column_) {
      in_target_ = true;
      cell_from = at;
    }
  };
  // Ends the record whose line ending starts at `at` and is `length` bytes long.
  auto end_record = [&](std::size_t at, std::size_t length, bool blank = false) {
    end_field(at);
    sink.record(row_, field_ + 1, at, at + length, blank);
    ++row_;
    field_ = 0;
    state_ = State::record_start;
  };
  // A line ending at `at` (CR or LF): its length, or 0 for a CR at the buffer's end.
  auto line_end = [&](std::size_t at) -> std::size_t {
    if (data[at] == '\n') return 1;
    if (at + 1 < size) return data[at + 1] == '\n' ? 2 : 1;
    return 0;
  };
  auto finish_line = [&](std::size_t at, bool blank = false) {
    const std::size_t length = line_end(at);
    if (length == 0) {  // CR at the end: an LF in the next buffer belongs to it
      end_record(at, 1, blank);
      state_ = last ? State::record_start : State::after_cr;
      i = at + 1;
    } else {
      end_record(at, length, blank);
      i = at + length;
    }
  };

  // The marks of a run of blocks at a time, from `marked_from` to `marked_to`; the bytes
  // between two marks need no look of their own.
  const bool marked = width_ != ScanWidth::plain;
  std::array<BlockMarks, run_blocks> marks;
  Offsets delimiters_at, stops_at;  // of the delimiters; of the line ends and suspect quotes
  std::size_t marked_from = 0, marked_to = 0, run = 0;
  bool inside = state_ == State::quoted;
  // The first marked byte at or after `from` (`size` when none is left); with `delimiters`,
  // the first marked byte that is no delimiter, adding the delimiters before it, looked for
  // only in the blocks marked already (their end when it is not there), which hold `from`.
  auto next_mark = [&](std::size_t from, std::size_t* delimiters) -> std::size_t {
    while (true) {
      if (from < marked_to) {
        std::size_t b = (from - marked_from) / 64;
        std::uint64_t from_here = ~std::uint64_t{0} << ((from - marked_from) % 64);
        for (; b < run; ++b, from_here = ~std::uint64_t{0}) {
          const BlockMarks& block = marks[b];
          std::uint64_t m = block.marks & from_here;
          if (delimiters == nullptr) {
            if (m != 0) break;
            continue;
          }
          m &= ~block.delimiters;
          const std::uint64_t before = m == 0 ? ~std::uint64_t{0} : (m & -m) - 1;
          *delimiters += bits_set64(block.delimiters & from_here & before);
          if (m != 0) break;
        }
        if (b < run) {
          std::uint64_t m = marks[b].marks & from_here;
          if (delimiters != nullptr) m &= ~marks[b].delimiters;
          return marked_from + 64 * b + static_cast<std::size_t>(std::countr_zero(m));
        }
      }
      if (delimiters != nullptr) return marked_to;
      if (marked_to >= size) return size;
      marked_from = marked_to;
      const std::size_t whole = std::min((size - marked_from) / 64, run_blocks);
      if (whole > 0) {
        inside = mark_blocks(width_, data + marked_from, whole, delimiter_, inside, marks.data());
        run = whole;
        marked_to = marked_from + 64 * whole;
      } else {  // the last bytes, less than a block: marked from a copy padded with zeros
        alignas(64) char tail[64] = {};
        const std::size_t rest = size - marked_from;
        std::memcpy(tail, data + marked_from, rest);
        inside = mark_blocks(width_, tail, 1, delimiter_, inside, marks.data());
        const std::uint64_t kept = (std::uint64_t{1} << rest) - 1;
        marks[0].marks &= kept;
        marks[0].delimiters &= kept;
        marks[0].line_ends &= kept;
        marks[0].suspects &= kept;  // a quote before the padding is suspected already
        run = 1;
        marked_to = size;
      }
      mark_offsets(width_, marks.data(), run, delimiters_at.at.data(), stops_at.at.data());
      delimiters_at.next = stops_at.next = 0;
      from = std::max(from, marked_from);
    }
  };

  // Whole records from `i`, a record's start in the blocks marked, read from the offsets of
  // their delimiters and line ends alone, up to the first record whose line end the blocks do
  // not hold, that holds a quote the byte walk must judge, or that ends in a CR at the
  // buffer's end (an LF may follow in the next).
  auto whole_records = [&] {
    const auto here = static_cast<std::uint32_t>(i - marked_from);
    std::size_t d = delimiters_at.first_at(here), s = stops_at.first_at(here);
    while (true) {
      const std::uint32_t stop = stops_at.at[s];
      if (stop == offsets_end) break;
      const std::size_t at = marked_from + stop;
      const char c = data[at];
      if (c == '"') break;
      std::size_t k = d;
      while (delimiters_at.at[k] < stop) ++k;  // the sentinel stops it
      const std::size_t count = k - d;
      std::size_t length = 1;
      if (c == '\r') {
        if (at + 1 == size) break;
        length = data[at + 1] == '\n' ? 2 : 1;
      }
      if (column_ <= count) {
        const std::size_t from =
            column_ == 0 ? i : marked_from + delimiters_at.at[d + column_ - 1] + 1;
        const std::size_t to = column_ < count ? marked_from + delimiters_at.at[d + column_] : at;
        sink.cell(std::string_view(data + from, to - from), true);
      }
      sink.record(row_, count + 1, at, at + length, at == i);
      ++row_;
      i = at + length;
      d = k;
      // Past the line end (a CRLF's LF is a stop of its own when the blocks hold it).
      for (++s; stops_at.at[s] < i - marked_from; ++s) {
      }
    }
    delimiters_at.next = d;
    stops_at.next = s;
  };

  if (in_target_) cell_from = 0;  // the target field goes on from the previous buffer
  while (i < size) {
    if (marked) {
      // The blocks marked may move past `i` here: `next` stands for it below.
      const std::size_t next = next_mark(i, nullptr);
      if (state_ == State::record_start && i >= marked_from && i < marked_to) {
        const std::size_t from = i;
        whole_records();
        if (i != from) continue;
      }
      // Unmarked bytes are neither quotes nor, outside quotes, delimiters or line ends: a
      // run of them starts a field, or goes on in one.
      if (next > i) {
        switch (state_) {
          case State::after_cr:
          case State::record_start: field_ = 0; [[fallthrough]];
          case State::field_start:
            start_field(i);
            state_ = State::unquoted;
            break;
          case State::unquoted:
          case State::quoted: break;
          case State::quote: return fail(CsvFault::text_after_quote, i);
        }
        i = next;
        if (i == size) break;
      }
      // A delimiter that ends a field other than the target: the fields up to the next quote
      // or line end (or the end of the blocks marked) are only counted, unless the target is
      // among them.
      if (state_ == State::unquoted && !in_target_ && data[i] == delimiter_) {
        std::size_t count = 0;
        const std::size_t stop = next_mark(i, &count);
        if (field_ > column_ || field_ + count < column_) {
          field_ += count;
          state_ = data[stop - 1] == delimiter_ ? State::field_start : State::unquoted;
          i = stop;
          continue;
        }
      }
    }
    switch (state_) {
      case State::after_cr:
        state_ = State::record_start;
        if (data[i] == '\n') ++i;
        break;
      case State::record_start: {
        const char c = data[i];
        if (c == '\r' || c == '\n') {  // a blank line: one empty field
          start_field(i);
          finish_line(i, true);
          break;
        }
        field_ = 0;
        state_ = State::field_start;
        break;
      }
      case State::field_start:
        start_field(i);
        if (data[i] == '"') {
          state_ = State::quoted;
          ++i;
        } else {
          state_ = State::unquoted;
        }
        break;
      case State::unquoted: {
        // Sixteen bytes at a time (SSE2, in every x86-64), then eight, while they hold no
        // quote and no line end, and no delimiter that starts or ends the target field: other
        // fields are only counted. Marked text is at such a byte already.
        bool delimiter_last = false;
#if defined(__SSE2__)
        if (!marked) {
          const __m128i quotes = _mm_set1_epi8('"');
          const __m128i crs = _mm_set1_epi8('\r');
          const __m128i lfs = _mm_set1_epi8('\n');
          const __m128i delimiters = _mm_set1_epi8(delimiter_);
          while (i + 16 <= size) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i stops =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes), _mm_cmpeq_epi8(v, crs)),
                             _mm_cmpeq_epi8(v, lfs));
            const auto stop_bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
            const auto delimiter_bits =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, delimiters)));
            const std::size_t count = bits_set(delimiter_bits);
            if (stop_bits != 0 ||
                (count != 0 && (in_target_ || (field_ < column_ && field_ + count >= column_)))) {
              // The first byte that needs a look of its own: the loops below start there.
              i += static_cast<std::size_t>(std::countr_zero(stop_bits | delimiter_bits));
              break;
            }
            field_ += count;
            i += 16;
            if (data[i - 1] == delimiter_) {
              delimiter_last = true;
              break;
            }
          }
        }
#endif
        while (!marked && !delimiter_last && i + 8 <= size) {
          std::uint64_t word;
          std::memcpy(&word, data + i, 8);
          if (stops_in(word) != 0) break;
          const std::uint64_t delimiters = equal_bytes(word, delimiter_);
          if (delimiters != 0) {
            if (in_target_) break;
            // One high bit per delimiter: summed into the top byte by one multiplication.
            const auto count =
                static_cast<std::size_t>(((delimiters >> 7) * 0x0101010101010101u) >> 56);
            if (field_ < column_ && field_ + count >= column_) break;
            field_ += count;
          }
          i += 8;
          if (data[i - 1] == delimiter_) {
            delimiter_last = true;
            break;
          }
        }
        if (delimiter_last) {
          state_ = State::field_start;
          break;
        }
        while (i < size && !special_[static_cast<unsigned char>(data[i])]) ++i;
        if (i == size) break;
        const char c = data[i];
        if (c == delimiter_) {
          end_field(i);
          ++field_;
          state_ = State::field_start;
          ++i;
        } else if (c == '"') {
          return fail(CsvFault::quote_in_field, i);
        } else {
          finish_line(i);
        }
        break;
      }
      case State::quoted: {
        if (marked && data[i] == '"') {  // inside quotes, only quotes are marked
          state_ = State::quote;
          ++i;
          break;
        }
        const void* quote = std::memchr(data + i, '"', size - i);
        if (quote == nullptr) {
          i = size;
          break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(quote) - data) + 1;
        state_ = State::quote;
        break;
      }
      case State::quote: {
        const char c = data[i];
        if (c == '"') {  // a doubled quote: still inside
          state_ = State::quoted;
          ++i;
        } else if (c == delimiter_) {
          end_field(i);
          ++field_;
          state_ = State::field_start;
          ++i;
        } else if (c == '\r' || c == '\n') {
          finish_line(i);
        } else {
          return fail(CsvFault::text_after_quote, i);
        }
        break;
      }
    }
  }

  if (!last) {
    if (in_target_) sink.cell(std::string_view(data + cell_from, size - cell_from), false);
    return CsvFault::none;
  }
  switch (state_) {
    case State::record_start:
    case State::after_cr: state_ = State::record_start; return CsvFault::none;
    case State::quoted: return fail(CsvFault::unclosed_quote, size);
    case State::field_start: start_field(size); [[fallthrough]];
    case State::unquoted:
    case State::quote: end_record(size, 0); return CsvFault::none;
  }
  return CsvFault::none;
}

// Checks that bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), over buffers cut anywhere, a sequence possibly cut across two of them.
class Utf8Check {
 public:
  // The offset in `buffer` of the first byte that cannot be part of well-formed UTF-8, or
  // `npos` when there is none. With `last` (no more bytes follow), a character cut short by
  // the end gives `buffer.size()`. Never fails, never allocates.
  [[nodiscard]] std::size_t check(std::string_view buffer, bool last) noexcept;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // After `check` found a bad byte: how many bytes before it the broken sequence starts (0
  // when the bad byte is itself no lead byte; up to 3 when it breaks a sequence, whose lead
  // byte may lie in an earlier buffer), and that sequence's first byte. A user is shown the
  // lead byte and its place, wherever the buffers were cut.
  [[nodiscard]] std::size_t fault_back() const noexcept { return fault_back_; }
  [[nodiscard]] unsigned char fault_byte() const noexcept { return fault_byte_; }

 private:
  unsigned need_ = 0;         // continuation bytes still expected
  unsigned char low_ = 0x80;  // the range of the next continuation byte
  unsigned char high_ = 0xBF;
  unsigned char lead_ = 0;  // the lead byte of the sequence in progress
  unsigned seen_ = 0;       // its bytes seen so far, the lead included
  std::size_t fault_back_ = 0;
  unsigned char fault_byte_ = 0;
};

}  // namespace tallio
