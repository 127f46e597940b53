// CSV records to cells, on every worker: the file's bytes decoded to cell text, records
// checked against the header's width, and a window of bytes cut into pieces that threads
// read apart and whose results join exactly as one reading from start to end would.
// Pure C++: no I/O, no Python.
//
// A window does not say where its records start: a line break may sit inside quotes. It is
// cut at even offsets, and the quotes and line ends of each stretch between two cuts are
// counted on the workers in one pass at memory speed, for either quote state at the
// stretch's start. The parity of the quotes before a cut then gives its exact state (every
// quote the scanner accepts opens or closes a field or is one of a doubled pair, so each one
// toggles it; a doubled pair toggles twice), and each piece starts after the first record end
// past its cut, its first record's number the count of the record ends before it. Nothing is
// guessed and no byte is scanned twice. Text with a fault reads exactly too: the parity holds
// up to the first fault, so the piece that holds it starts right and stops there, and the
// pieces after it are dropped. Each piece's end state is still checked against the start of
// the next (the way DuckDB's parallel CSV reader and the speculative-parsing literature keep
// their results exact).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tallio/audit.hpp"
#include "tallio/clean_fields.hpp"
#include "tallio/csv_scan.hpp"
#include "tallio/workers.hpp"

namespace tallio {

// Why a reading of CSV stopped, in this fixed order, and the names Python words them by.
enum class CsvProblemKind : std::uint8_t {
  none,
  unclosed_quote,
  quote_in_field,
  text_after_quote,
  fields,    // a record of another width than the header's
  encoding,  // bytes that are not text in the file's encoding
};
inline constexpr std::array<std::string_view, 6> csv_problem_names = {
    "none", "unclosed_quote", "quote_in_field", "text_after_quote", "fields", "encoding"};
static_assert(static_cast<std::size_t>(CsvProblemKind::encoding) + 1 == csv_problem_names.size());

// The first problem of a reading, where it is.
struct CsvProblem {
  CsvProblemKind kind = CsvProblemKind::none;
  std::uint64_t row = 0;
  std::uint64_t at = 0;    // offset from the start of the bytes the reading was given
  long long detail = 0;    // fields: their count; encoding: the byte, or -1 for a character cut
  std::string context;     // text_after_quote: the bytes from the fault on, at most 40 (fewer
                           // where the bytes given end)
  std::uint64_t back = 0;  // encoding: how far before `at` the broken UTF-8 sequence starts
                           // (its lead byte, the one in `detail`, maybe in earlier bytes)
  [[nodiscard]] explicit operator bool() const noexcept { return kind != CsvProblemKind::none; }
  // Where the problem starts: the lead byte of a broken UTF-8 sequence, else `at`. Only
  // meaningful once `at` counts from the start of the whole reading.
  [[nodiscard]] std::uint64_t start() const noexcept { return at - back; }
};

// How the file's bytes become cell text: UTF-8 as it is (checked), or a single-byte
// encoding through a table of the UTF-8 text of each byte (`bad` for bytes it leaves
// undefined).
struct CsvDecoder {
  bool utf8 = true;
  std::array<std::string, 256> text;
  std::array<bool, 256> bad{};
};

// What the reading of one file knows of its layout.
struct CsvLayout {
  char delimiter = ',';
  std::size_t column = 0;  // the target field
  std::size_t width = 1;   // the header's field count
  CsvDecoder decoder;
  bool flexible = false;  // a record of another width is a row counted as ragged, not a problem
};

// The cell text of a raw field: quotes taken off, doubled quotes undoubled, decoded.
void cell_text(const CsvDecoder& decoder, std::string_view raw, std::string& out);

// What a reading counted.
struct CsvCounts {
  std::uint64_t rows = 0, blank_lines = 0, rewritten = 0;
  std::uint64_t ragged = 0;  // rows of another width than the header's (flexible layouts)
  CsvCounts& operator+=(const CsvCounts& other) noexcept {
    rows += other.rows;
    blank_lines += other.blank_lines;
    rewritten += other.rewritten;
    ragged += other.ragged;
    return *this;
  }
};

// Where a reading stands between two calls: inside a record, a cell, a UTF-8 character.
// Aligned to a cache line: the cursors of a window's pieces sit side by side, each changed
// every record by its own worker.
class alignas(64) CsvCursor {
 public:
  CsvCursor(const CsvLayout& layout, std::uint64_t first_row) noexcept
      : scanner_(layout.delimiter, layout.column, first_row) {}
  [[nodiscard]] const CsvScanner& scanner() const noexcept { return scanner_; }

 private:
  friend struct CsvPieceReader;
  CsvScanner scanner_;
  Utf8Check utf8_;
  std::string raw_;   // the target cell's raw bytes while calls cut it
  std::string text_;  // its text, once complete
  bool have_cell_ = false;
  std::string extra_;  // the fields clean adds to the record in progress
};

// Which fields `clean` adds to each row, by AddedField.
struct CleanOptions {
  std::array<bool, added_field_names.size()> add{};
};

// Reads `bytes`, the next ones after those `cursor` has seen (`last`: nothing follows),
// feeding each row's target cell to `counts`, or appending the bytes to `out` with the cells
// in their store form. Returns the first problem (its `at` counted from the start of
// `bytes`); after one the cursor must not be used again. Throws what the counts throw.
CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, AuditState& counts, CsvCounts& seen);
CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, ExampleReading& counts, CsvCounts& seen);
// Where a reading hands each row's target cell when the caller counts more than an audit.
class CellTarget {
 public:
  virtual void add(std::string_view cell, std::uint64_t row) = 0;
  // Called once the bytes have been read.
  virtual void flush() = 0;

 protected:
  ~CellTarget() = default;
};
CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, CellTarget& counts, CsvCounts& seen);
CsvProblem clean_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, CleanOptions options, std::string& out, CsvCounts& seen);

// One piece of a window: [begin, end), its first record's number.
struct CsvPiece {
  std::size_t begin = 0, end = 0;
  std::uint64_t first_row = 0;
};

// Cuts `window` (the bytes after those `at_start` has seen; `last`: nothing follows) into
// pieces of about `piece_bytes` that each start at a record's start, counting the quotes and
// record ends on `workers` as the file's top comment says. The pieces cover the window; where
// the CSV text has a fault, those after the one that holds it may start anywhere, and
// `read_window` drops them. With one worker the window is one piece, unless `cut_anyway` (the
// first piece of a reading is read alone, and kept small). Throws only std::bad_alloc.
std::vector<CsvPiece> plan_pieces(const CsvLayout& layout, const CsvScanner& at_start,
                                  std::string_view window, bool last, std::size_t piece_bytes,
                                  Workers& workers, unsigned threads, bool cut_anyway = false);

// Reads a window piece by piece on the workers: `read(worker, piece_index, cursor, bytes,
// piece_last)` for each, piece 0 with `cursor` itself and the others with cursors of their
// own that start at their first record; the last piece's cursor then becomes `cursor`. The
// problem returned is the first one in byte order (its `at` counted from the window's start),
// and `problem_piece` the index of its piece (the pieces after it are to be ignored). With
// `after_first`, piece 0 is read alone on the calling thread (worker 0) first, and
// `after_first` runs before the others start. A piece read without a problem that does not
// end where the next one starts, between records at its first record, is a broken
// invariant: std::logic_error, never a wrong count.
template <class Read>
CsvProblem read_window(const CsvLayout& layout, CsvCursor& cursor, std::string_view window,
                       bool last, const std::vector<CsvPiece>& pieces, Workers& workers,
                       unsigned threads, Read&& read, std::size_t& problem_piece,
                       const std::function<void()>& after_first = nullptr) {
  std::vector<CsvProblem> problems(pieces.size());
  std::vector<CsvCursor> cursors;
  cursors.reserve(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    cursors.emplace_back(layout, p == 0 ? 0 : pieces[p].first_row);
  }
  auto one = [&](std::size_t p, unsigned worker) {
    const CsvPiece& piece = pieces[p];
    CsvCursor& at = p == 0 ? cursor : cursors[p];
    problems[p] = read(worker, p, at, window.substr(piece.begin, piece.end - piece.begin),
                       last && p + 1 == pieces.size());
    if (problems[p]) {
      problems[p].at += piece.begin;
      // What follows the fault, from the window rather than the piece alone.
      if (problems[p].kind == CsvProblemKind::text_after_quote) {
        problems[p].context = window.substr(problems[p].at, 40);
      }
    }
  };
  // With `after_first`, the first piece is read alone, then `after_first` runs, then the rest.
  const std::size_t first = after_first ? 1 : 0;
  if (first == 1) {
    one(0, 0);
    after_first();
  }
  workers.run(
      pieces.size() - first, [&](std::size_t p, unsigned worker) { one(p + first, worker); },
      threads);
  problem_piece = pieces.size();
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (problems[p]) {
      problem_piece = p;
      return problems[p];
    }
    if (p + 1 < pieces.size()) {
      const CsvScanner& ended = (p == 0 ? cursor : cursors[p]).scanner();
      if (!ended.between_records() || ended.row() != pieces[p + 1].first_row) {
        throw std::logic_error("a CSV piece does not end where the next one starts");
      }
    }
  }
  if (pieces.size() > 1) cursor = std::move(cursors.back());
  return {};
}

}  // namespace tallio
