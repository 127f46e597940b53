// CSV records to cells: decoding, the width check, the audit and clean of a run of bytes,
// and the cutting of a window into pieces that start at records.
#include "tallio/csv_read.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tallio/key.hpp"
#include "tallio/parse.hpp"

namespace tallio {

namespace {

// The text of a raw field that has nothing to undouble and nothing to decode (most cells): the
// bytes inside its quotes, if any; else nullopt.
std::optional<std::string_view> plain_text(const CsvDecoder& decoder,
                                           std::string_view raw) noexcept {
  const bool quoted = !raw.empty() && raw.front() == '"';
  const std::string_view inner = quoted ? raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0) : raw;
  if (decoder.utf8 && (!quoted || inner.find('"') == std::string_view::npos)) return inner;
  return std::nullopt;
}

}  // namespace

void cell_text(const CsvDecoder& decoder, std::string_view raw, std::string& out) {
  if (const auto plain = plain_text(decoder, raw)) {
    out.assign(*plain);
    return;
  }
  out.clear();
  const bool quoted = !raw.empty() && raw.front() == '"';
  const std::string_view inner = quoted ? raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0) : raw;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quoted && c == '"') ++i;  // the first of a doubled pair stands for one quote
    if (decoder.utf8 || static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out.append(decoder.text[static_cast<unsigned char>(c)]);
    }
  }
}

namespace {

// Where bytes stop being text in the decoder's encoding: an offset, or npos.
std::size_t bad_text_at(const CsvDecoder& decoder, Utf8Check& utf8, std::string_view bytes,
                        bool last) noexcept {
  if (decoder.utf8) return utf8.check(bytes, last);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (decoder.bad[static_cast<unsigned char>(bytes[i])]) return i;
  }
  return Utf8Check::npos;
}

CsvProblemKind kind_of(CsvFault fault) noexcept {
  switch (fault) {
    case CsvFault::none: return CsvProblemKind::none;
    case CsvFault::unclosed_quote: return CsvProblemKind::unclosed_quote;
    case CsvFault::quote_in_field: return CsvProblemKind::quote_in_field;
    case CsvFault::text_after_quote: return CsvProblemKind::text_after_quote;
  }
  return CsvProblemKind::none;
}

}  // namespace

// The part the audit, its second reading and clean share: cells gathered across calls,
// records checked against the header's width, blank lines of a wide file let through.
struct CsvPieceReader {
  struct Check {
    const CsvLayout& layout;
    CsvCursor& cursor;
    CsvCounts& seen;
    std::string_view bytes;
    CsvProblem problem{};
    bool skip = false;  // after a problem

    // The raw bytes of the target cell when `piece` completes it.
    std::string_view gather(std::string_view piece, bool complete) {
      if (complete && cursor.raw_.empty()) return piece;
      cursor.raw_.append(piece);
      return cursor.raw_;
    }
    // Whether a record is a row to count; sets the problem for one of the wrong width.
    bool is_row(std::uint64_t row, std::size_t fields, std::size_t end, bool blank) {
      if (blank && layout.width > 1) {
        ++seen.blank_lines;
        return false;
      }
      if (fields != layout.width) {
        if (layout.flexible) {
          ++seen.ragged;
        } else {
          problem = {CsvProblemKind::fields, row, end, static_cast<long long>(fields), {}};
          skip = true;
          return false;
        }
      }
      ++seen.rows;
      return true;
    }
  };

  template <class Counts>
  struct AuditSink : Check {
    Counts& counts;
    void cell(std::string_view piece, bool complete) {
      if (skip) return;
      if (!complete) {
        cursor.raw_.append(piece);
        return;
      }
      cell_text(layout.decoder, gather(piece, complete), cursor.text_);
      cursor.raw_.clear();
      cursor.have_cell_ = true;
    }
    void record(std::uint64_t row, std::size_t fields, std::size_t end, std::size_t, bool blank) {
      if (skip) return;
      if (is_row(row, fields, end, blank) && cursor.have_cell_) counts.add(cursor.text_, row);
      cursor.have_cell_ = false;
    }
  };

  struct CleanSink : Check {
    CleanOptions options;
    std::string& out;
    std::size_t emitted = 0;  // bytes of `bytes` written out (or held) so far

    void pass(std::size_t to) {
      if (to > emitted) out.append(bytes.substr(emitted, to - emitted));
      emitted = std::max(emitted, to);
    }
    void cell(std::string_view piece, bool complete) {
      if (skip) return;
      const auto begin = static_cast<std::size_t>(piece.data() - bytes.data());
      pass(begin);
      emitted = begin + piece.size();
      if (!complete) {
        cursor.raw_.append(piece);
        return;
      }
      const std::string_view raw = gather(piece, complete);
      const std::string_view text = text_of(raw);
      const Parsed parsed = parse(text);
      const std::string_view store = parsed.store_form();
      // A cell whose reading lost information is written as it was, never as a GTIN.
      const CellVerdict said = verdict(parsed);
      const bool whole = parsed.is_gtin() && !said.keep;
      if (whole && store != text) {
        const bool quoted = !raw.empty() && raw.front() == '"';
        if (quoted) out.push_back('"');
        out.append(store);
        if (quoted) out.push_back('"');
        ++seen.rewritten;
      } else {
        out.append(raw);
      }
      std::string& extra = cursor.extra_;
      extra.clear();
      for (std::size_t f = 0; f < added_field_names.size(); ++f) {
        if (!options.add[f]) continue;
        extra.push_back(layout.delimiter);
        append_field(static_cast<AddedField>(f), parsed, extra);
      }
      cursor.raw_.clear();
    }
    // The cell text of `raw`: a view of it where there is nothing to undouble or decode (most
    // cells, read without a copy), else decoded into the cursor.
    std::string_view text_of(std::string_view raw) {
      if (const auto plain = plain_text(layout.decoder, raw)) return *plain;
      cell_text(layout.decoder, raw, cursor.text_);
      return cursor.text_;
    }
    void record(std::uint64_t row, std::size_t fields, std::size_t end, std::size_t, bool blank) {
      if (skip) return;
      if (is_row(row, fields, end, blank)) {
        pass(end);
        // A ragged row is written as it was: fields added after it would stand in the
        // wrong columns.
        if (fields == layout.width) out.append(cursor.extra_);
      }
      cursor.extra_.clear();
    }
  };

  // Scans `bytes` with `sink`: the text check first, then the records up to the first byte
  // that is not text, then the first problem in byte order.
  template <class Sink>
  static CsvProblem run(Sink& sink, bool last) {
    CsvCursor& cursor = sink.cursor;
    const std::string_view bytes = sink.bytes;
    const std::size_t bad = bad_text_at(sink.layout.decoder, cursor.utf8_, bytes, last);
    const bool cut = bad != Utf8Check::npos;
    const std::string_view good = cut ? bytes.substr(0, bad) : bytes;
    const CsvFault fault = cursor.scanner_.scan(good, last && !cut, sink);
    if (sink.problem) return sink.problem;
    if (fault != CsvFault::none) {
      const std::size_t at = cursor.scanner_.fault_at();
      CsvProblem problem{kind_of(fault), cursor.scanner_.fault_row(), at, 0, {}};
      if (fault == CsvFault::text_after_quote) problem.context = bytes.substr(at, 40);
      return problem;
    }
    if (cut) {
      const bool utf8 = sink.layout.decoder.utf8;
      long long byte = -1;  // a character cut short by the end
      if (bad < bytes.size()) {
        byte = utf8 ? cursor.utf8_.fault_byte() : static_cast<unsigned char>(bytes[bad]);
      }
      return {CsvProblemKind::encoding,
              cursor.scanner_.row(),
              bad,
              byte,
              {},
              utf8 ? cursor.utf8_.fault_back() : 0};
    }
    return {};
  }

  template <class Counts>
  static CsvProblem audit(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                          bool last, Counts& counts, CsvCounts& seen) {
    AuditSink<Counts> sink{{layout, cursor, seen, bytes}, counts};
    return run(sink, last);
  }

  static CsvProblem clean(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                          bool last, CleanOptions options, std::string& out, CsvCounts& seen) {
    CleanSink sink{{layout, cursor, seen, bytes}, options, out};
    const CsvProblem problem = run(sink, last);
    if (!problem) sink.pass(bytes.size());
    return problem;
  }
};

CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, AuditState& counts, CsvCounts& seen) {
  const CsvProblem problem = CsvPieceReader::audit(layout, cursor, bytes, last, counts, seen);
  counts.flush();
  return problem;
}

CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, ExampleReading& counts, CsvCounts& seen) {
  return CsvPieceReader::audit(layout, cursor, bytes, last, counts, seen);
}

CsvProblem audit_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, CellTarget& counts, CsvCounts& seen) {
  const CsvProblem problem = CsvPieceReader::audit(layout, cursor, bytes, last, counts, seen);
  counts.flush();
  return problem;
}

CsvProblem clean_bytes(const CsvLayout& layout, CsvCursor& cursor, std::string_view bytes,
                       bool last, CleanOptions options, std::string& out, CsvCounts& seen) {
  return CsvPieceReader::clean(layout, cursor, bytes, last, options, out, seen);
}

// Whether more follows does not move a record end: the last piece reaches the window's end
// either way.
std::vector<CsvPiece> plan_pieces(const CsvLayout& layout, const CsvScanner& at_start,
                                  std::string_view window, bool /*last*/, std::size_t piece_bytes,
                                  Workers& workers, unsigned threads, bool cut_anyway) {
  const std::size_t n = window.size();
  const unsigned use = threads == 0 ? workers.size() : std::min(threads, workers.size());
  // A delimiter that is a quote or a line end would move the record ends the quotes place:
  // such text is read in one piece.
  const char d = layout.delimiter;
  const bool plain_delimiter = d != '"' && d != '\r' && d != '\n';
  std::size_t cuts = (use <= 1 && !cut_anyway) || piece_bytes == 0 || !plain_delimiter
                         ? 1
                         : std::max<std::size_t>(1, n / piece_bytes);
  // A window of whole rounds: with 64 pieces for 15 workers the fifth round would keep four of
  // them busy and eleven waiting for the window's end. Rounded up to a multiple of the workers,
  // the pieces get a little smaller and every round is full (never below a byte each).
  if (use > 1 && cuts >= use) cuts = std::min(n, (cuts + use - 1) / use * use);
  if (cuts <= 1) return {{0, n, at_start.row()}};

  // The record ends of each stretch between two cuts, for either quote state at its start,
  // counted on the workers in one pass over the bytes.
  const std::size_t step = n / cuts;
  auto cut = [&](std::size_t i) { return i == cuts ? n : i * step; };
  std::vector<RecordEnds> ends(cuts);
  workers.run(
      cuts,
      [&](std::size_t i, unsigned) {
        const std::size_t from = cut(i);
        const bool after_cr = i == 0 ? at_start.after_cr() : window[from - 1] == '\r';
        ends[i] = record_ends(at_start.width(), window.data() + from, cut(i + 1) - from, after_cr);
      },
      threads);

  // The quote state at each cut from the parity of the quotes before it; a piece starts
  // after the first record end at or past a cut, and its first record's number is the count
  // of the record ends before it.
  std::vector<CsvPiece> pieces{{0, n, at_start.row()}};
  bool inside = at_start.inside_quotes();
  std::uint64_t row = at_start.row();
  for (std::size_t i = 0; i < cuts; ++i) {
    const RecordEnds& here = ends[i];
    const std::size_t first = here.first[inside ? 1 : 0];
    // A cut whose stretch ends no record has the same first record end as the next cut.
    if (i > 0 && first < cut(i + 1) - cut(i)) {
      const std::size_t at = cut(i) + first;
      const std::size_t start =
          window[at] == '\r' && at + 1 < n && window[at + 1] == '\n' ? at + 2 : at + 1;
      if (start < n && start > pieces.back().begin) {
        pieces.back().end = start;
        pieces.push_back({start, n, row + 1});
      }
    }
    row += here.count[inside ? 1 : 0];
    inside ^= here.odd_quotes;
  }
  return pieces;
}

}  // namespace tallio
