// Record and field boundaries of CSV text, found in one pass over buffers of any size; and
// the check that bytes are well-formed UTF-8, resumable the same way. Pure: no I/O, no Python.
#pragma once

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
  CsvScanner(char delimiter, std::size_t column, std::uint64_t first_row) noexcept
      : delimiter_(delimiter), column_(column), row_(first_row) {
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
  // The bytes of `word` that end an unquoted field other than at a delimiter.
  [[nodiscard]] static std::uint64_t stops_in(std::uint64_t word) noexcept {
    return equal_bytes(word, '"') | equal_bytes(word, '\r') | equal_bytes(word, '\n');
  }

  CsvFault fail(CsvFault fault, std::size_t at) noexcept {
    fault_at_ = at;
    fault_row_ = row_;
    return fault;
  }

  char delimiter_;
  std::size_t column_;
  std::uint64_t row_;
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

  if (in_target_) cell_from = 0;  // the target field goes on from the previous buffer
  while (i < size) {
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
        // fields are only counted.
        bool delimiter_last = false;
#if defined(__SSE2__)
        {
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
        while (!delimiter_last && i + 8 <= size) {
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
