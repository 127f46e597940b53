// The CSV reader of the tallio command: the csv_functions table of tallio._columns. A reader
// is a core CsvCursor with the file's layout, held by a capsule; each window of bytes is cut
// into pieces read on the shared workers with the GIL released (tallio/csv_read.hpp).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../convert.hpp"
#include "../frame.hpp"
#include "audit_run.hpp"
#include "columns.hpp"
#include "match_side.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/csv_scan.hpp"
#include "tallio/match.hpp"

namespace tallio::py::columns {
namespace {

constexpr const char* reader_capsule = "tallio._columns.CsvReader";

// One reading of one file's records after its header.
struct Reader {
  Reader(CsvLayout layout_, std::uint64_t first_row, unsigned threads_, std::size_t piece_bytes_)
      : layout(std::move(layout_)),
        cursor(layout, first_row),
        threads(threads_),
        piece_bytes(piece_bytes_) {}
  CsvLayout layout;
  CsvCursor cursor;
  unsigned threads;
  std::size_t piece_bytes;
  CsvCounts counts;
  std::uint64_t offset = 0;       // bytes read before the current window
  CsvProblem problem;             // the first one; the reader reads nothing after it
  std::vector<std::string> outs;  // clean's buffers, one a piece, kept from window to window
};

void destroy_reader(PyObject* capsule) noexcept {
  delete static_cast<Reader*>(PyCapsule_GetPointer(capsule, reader_capsule));
}

Outcome<Reader*> reader_of(PyObject* capsule) noexcept {
  void* pointer = PyCapsule_GetPointer(capsule, reader_capsule);
  if (pointer == nullptr) return Error::fetch();
  return static_cast<Reader*>(pointer);
}

Outcome<std::string_view> bytes_of(PyObject* object) noexcept {
  if (!PyBytes_Check(object)) return Error::raise(PyExc_TypeError, "expected bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return Error::fetch();
  return std::string_view(data, static_cast<std::size_t>(size));
}

Outcome<CsvDecoder> decoder_of(PyObject* table) {
  CsvDecoder decoder;
  if (table == Py_None) return decoder;
  if (!PyList_Check(table) || PyList_Size(table) != 256) {
    return Error::raise(PyExc_TypeError, "the decoding table is a list of 256 items");
  }
  decoder.utf8 = false;
  for (Py_ssize_t i = 0; i < 256; ++i) {
    PyObject* item = PyList_GetItem(table, i);
    const auto at = static_cast<std::size_t>(i);
    if (item == Py_None) {
      decoder.bad[at] = true;
      continue;
    }
    auto text = utf8_of(item);
    if (!text) return text.error();
    decoder.text[at] = std::move(*text);
  }
  return decoder;
}

// None, or (kind, row, offset from the start of the data, detail): detail is the field
// count, the bad byte (-1 for a character cut short) or the bytes after a closing quote.
Outcome<Ref> problem_of(const Reader& reader) {
  const CsvProblem& p = reader.problem;
  if (!p) return new_none();
  const std::string kind(csv_problem_names[static_cast<std::size_t>(p.kind)]);
  const auto row = static_cast<unsigned long long>(p.row);
  const auto at = static_cast<unsigned long long>(p.start());
  Ref tuple = p.kind == CsvProblemKind::text_after_quote
                  ? Ref::steal(Py_BuildValue("(sKKy#)", kind.c_str(), row, at, p.context.data(),
                                             static_cast<Py_ssize_t>(p.context.size())))
                  : Ref::steal(Py_BuildValue("(sKKL)", kind.c_str(), row, at, p.detail));
  if (!tuple) return Error::fetch();
  return tuple;
}

// Bytes of a piece: TALLIO_CSV_PIECE_BYTES when set (tests force a few bytes, so that
// every boundary case occurs), else 1 MiB.
std::size_t piece_bytes() noexcept {
  if (const auto n = environment_count("TALLIO_CSV_PIECE_BYTES")) {
    return static_cast<std::size_t>(*n);
  }
  return std::size_t{1} << 20;
}

// csv_scanner(delimiter, column, width, first_row, table, flexible=False) -> capsule
PyObject* csv_scanner(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const char* delimiter = nullptr;
    Py_ssize_t delimiter_size = 0;
    Py_ssize_t column = 0, width = 0;
    unsigned long long first_row = 0;
    PyObject* table = nullptr;
    int flexible = 0;
    if (!PyArg_ParseTuple(args, "y#nnKO|p:csv_scanner", &delimiter, &delimiter_size, &column,
                          &width, &first_row, &table, &flexible)) {
      return Error::fetch();
    }
    if (delimiter_size != 1 || column < 0 || width <= column) {
      return Error::raise(PyExc_ValueError, "a delimiter of one byte and a column in the width");
    }
    auto decoder = decoder_of(table);
    if (!decoder) return decoder.error();
    CsvLayout layout{delimiter[0], static_cast<std::size_t>(column),
                     static_cast<std::size_t>(width), std::move(*decoder), flexible != 0};
    shared_workers();
    auto* reader = new Reader(std::move(layout), first_row, threads_for(0), piece_bytes());
    Ref capsule = Ref::steal(PyCapsule_New(reader, reader_capsule, destroy_reader));
    if (!capsule) {
      delete reader;
      return Error::fetch();
    }
    return capsule;
  });
}

// Reads one window with `read(worker, piece, cursor, bytes, last, counts)` on the workers,
// the GIL released (`after_first` as read_window takes it); adds the counts of the pieces up
// to the first problem.
template <class Read>
void read_on_workers(Reader& reader, std::string_view window, bool last, std::size_t& pieces_read,
                     std::vector<std::string>* outs, Read&& read,
                     const std::function<void()>& after_first = nullptr) {
  Workers& workers = shared_workers();
  const GilReleased released;
  const std::vector<CsvPiece> pieces =
      plan_pieces(reader.layout, reader.cursor.scanner(), window, last, reader.piece_bytes, workers,
                  reader.threads, after_first != nullptr);
  std::vector<CsvCounts> seen(pieces.size());
  if (outs != nullptr) {
    // The buffers of the window before are kept, emptied: new ones would be fresh pages,
    // each page faulted in while every worker waits on the process's memory map.
    if (outs->size() < pieces.size()) outs->resize(pieces.size());
    for (std::string& out : *outs) out.clear();
  }
  std::size_t stop = 0;
  CsvProblem problem = read_window(
      reader.layout, reader.cursor, window, last, pieces, workers, reader.threads,
      [&](unsigned worker, std::size_t p, CsvCursor& cursor, std::string_view bytes, bool end) {
        return read(worker, p, cursor, bytes, end, seen[p]);
      },
      stop, after_first);
  pieces_read = std::min(stop + 1, pieces.size());
  for (std::size_t p = 0; p < pieces_read; ++p) reader.counts += seen[p];
  if (problem) {
    problem.at += reader.offset;
    reader.problem = std::move(problem);
  }
  reader.offset += window.size();
}

// The (row, GTIN number) pairs of each piece of a window, kept by the piece's worker; pieces
// are taken in under a lock (once a piece), filled without one.
class PieceGtins {
 public:
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& of(std::size_t piece) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pieces_[piece];  // a map's elements stay where they are
  }
  // Appends the pieces' pairs to `side`, in piece order, which is row order.
  void append_to(MatchSide& side) const {
    std::size_t more = 0;
    for (const auto& [piece, pairs] : pieces_) more += pairs.size();
    side.rows.reserve(side.rows.size() + more);
    side.gtins.reserve(side.gtins.size() + more);
    for (const auto& [piece, pairs] : pieces_) {
      for (const auto& [row, gtin] : pairs) {
        side.rows.push_back(row);
        side.gtins.push_back(gtin);
      }
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> pieces_;
};

// csv_audit(scanner, data, last, state[, side]) -> problem or None
PyObject* csv_audit(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *data = nullptr, *state = nullptr, *side_capsule = Py_None;
    int last = 0;
    if (!PyArg_ParseTuple(args, "OOpO|O:csv_audit", &capsule, &data, &last, &state,
                          &side_capsule)) {
      return Error::fetch();
    }
    auto reader = reader_of(capsule);
    if (!reader) return reader.error();
    auto run = audit_run_of(state);
    if (!run) return run.error();
    auto window = bytes_of(data);
    if (!window) return window.error();
    MatchSide* side = nullptr;
    if (side_capsule != Py_None) {
      auto found = match_side_of(side_capsule);
      if (!found) return found.error();
      side = *found;
    }
    Reader& r = **reader;
    AuditRun& audit = **run;
    if (r.threads > audit.threads()) r.threads = audit.threads();
    if (!r.problem) {
      std::size_t pieces = 0;
      const bool settled = audit.settled();
      PieceGtins kept;
      read_on_workers(
          r, *window, last != 0, pieces, nullptr,
          [&](unsigned w, std::size_t p, CsvCursor& cursor, std::string_view bytes, bool end,
              CsvCounts& seen) {
            if (settled && side == nullptr) {
              return audit_bytes(r.layout, cursor, bytes, end, audit.reading(w), seen);
            }
            if (side == nullptr) {
              return audit_bytes(r.layout, cursor, bytes, end, audit.part(w), seen);
            }
            if (settled) {
              SideCells target(audit.reading(w), *side, kept.of(p));
              return audit_bytes(r.layout, cursor, bytes, end, target, seen);
            }
            SideCells target(audit.part(w), *side, kept.of(p));
            return audit_bytes(r.layout, cursor, bytes, end, target, seen);
          },
          // The first piece ever read is the head: alone, on worker 0.
          audit.in_head() ? std::function<void()>([&] { audit.start_watch(); }) : nullptr);
      const GilReleased released;
      audit.end_feed();
      if (side != nullptr) {
        kept.append_to(*side);
        take_window(*side);
      }
    }
    return problem_of(r);
  });
}

// csv_clean(scanner, data, last, fields) -> ([bytes] or [], problem or None); `fields`: one
// bit per added field, by AddedField
PyObject* csv_clean(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *data = nullptr;
    int last = 0;
    unsigned int fields = 0;
    if (!PyArg_ParseTuple(args, "OOpI:csv_clean", &capsule, &data, &last, &fields)) {
      return Error::fetch();
    }
    auto reader = reader_of(capsule);
    if (!reader) return reader.error();
    auto window = bytes_of(data);
    if (!window) return window.error();
    Reader& r = **reader;
    std::vector<std::string>& outs = r.outs;
    std::size_t pieces = 0;
    if (!r.problem) {
      CleanOptions options;
      for (std::size_t f = 0; f < options.add.size(); ++f) options.add[f] = (fields >> f & 1) != 0;
      read_on_workers(r, *window, last != 0, pieces, &outs,
                      [&](unsigned, std::size_t p, CsvCursor& cursor, std::string_view bytes,
                          bool end, CsvCounts& seen) {
                        std::string& out = outs[p];
                        out.reserve(bytes.size() + bytes.size() / 8);
                        return clean_bytes(r.layout, cursor, bytes, end, options, out, seen);
                      });
    }
    if (r.problem) pieces = 0;  // a reading that stops writes nothing more
    // One bytes object for the window, the pieces copied into it on the workers: made whole
    // here before anyone else sees it.
    std::vector<std::size_t> at(pieces + 1, 0);
    for (std::size_t i = 0; i < pieces; ++i) at[i + 1] = at[i] + outs[i].size();
    Ref joined =
        Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(at[pieces])));
    if (!joined) return Error::fetch();
    char* into = PyBytes_AsString(joined.get());
    if (into == nullptr) return Error::fetch();
    {
      Workers& workers = shared_workers();
      const GilReleased released;
      workers.run(
          pieces,
          [&](std::size_t i, unsigned) {
            if (!outs[i].empty()) std::memcpy(into + at[i], outs[i].data(), outs[i].size());
          },
          r.threads);
    }
    auto list = new_list(pieces == 0 ? 0 : 1,
                         [&](std::size_t) -> Outcome<Ref> { return Ref::borrow(joined.get()); });
    if (!list) return list.error();
    auto problem = problem_of(r);
    if (!problem) return problem.error();
    Ref pair = Ref::steal(PyTuple_Pack(2, list->get(), problem->get()));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// csv_stats(scanner) -> (rows, blank_lines, rewritten, bytes read, ragged rows)
PyObject* csv_stats(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto reader = reader_of(capsule);
    if (!reader) return reader.error();
    const Reader& r = **reader;
    Ref tuple = Ref::steal(Py_BuildValue("(KKKKK)", static_cast<unsigned long long>(r.counts.rows),
                                         static_cast<unsigned long long>(r.counts.blank_lines),
                                         static_cast<unsigned long long>(r.counts.rewritten),
                                         static_cast<unsigned long long>(r.offset),
                                         static_cast<unsigned long long>(r.counts.ragged)));
    if (!tuple) return Error::fetch();
    return tuple;
  });
}

// The end of the first record of `data`: first a CsvScanner with no target column.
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

// csv_record_end(data, delimiter, last) -> ("record", end, next) | ("more", 0, 0)
//                                          | (fault, row, offset)
PyObject* csv_record_end(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* data = nullptr;
    const char* delimiter = nullptr;
    Py_ssize_t delimiter_size = 0;
    int last = 0;
    if (!PyArg_ParseTuple(args, "Oy#p", &data, &delimiter, &delimiter_size, &last)) {
      return Error::fetch();
    }
    auto buffer = bytes_of(data);
    if (!buffer) return buffer.error();
    if (delimiter_size != 1) return Error::raise(PyExc_ValueError, "a delimiter of one byte");
    FirstRecord first;
    CsvScanner scanner(delimiter[0], static_cast<std::size_t>(-1), 1);
    CsvFault fault = CsvFault::none;
    {
      GilReleased released;
      fault = scanner.scan(*buffer, last != 0, first);
    }
    Ref tuple;
    if (first.found) {
      tuple = Ref::steal(Py_BuildValue("(snn)", "record", static_cast<Py_ssize_t>(first.end),
                                       static_cast<Py_ssize_t>(first.next)));
    } else if (fault != CsvFault::none) {
      tuple = Ref::steal(Py_BuildValue("(sKn)", std::string(name(fault)).c_str(),
                                       static_cast<unsigned long long>(scanner.fault_row()),
                                       static_cast<Py_ssize_t>(scanner.fault_at())));
    } else {
      tuple = Ref::steal(Py_BuildValue("(snn)", "more", Py_ssize_t{0}, Py_ssize_t{0}));
    }
    if (!tuple) return Error::fetch();
    return tuple;
  });
}

}  // namespace

PyMethodDef csv_functions[] = {
    {"csv_scanner", function_cast<PyCFunction>(csv_scanner), METH_VARARGS,
     "csv_scanner($module, delimiter, column, width, first_row, table, flexible=False, /)\n--\n\n"
     "A reader of CSV records after the header (a capsule), cutting each window of bytes\n"
     "into pieces read on the module's workers."},
    {"csv_audit", function_cast<PyCFunction>(csv_audit), METH_VARARGS,
     "csv_audit($module, scanner, data, last, state, side=None, /)\n--\n\n"
     "Feeds the target cells of the records in data to an audit state (and, given a side of\n"
     "a match, keeps each row's GTIN number there); the problem, if any."},
    {"csv_clean", function_cast<PyCFunction>(csv_clean), METH_VARARGS,
     "csv_clean($module, scanner, data, last, fields, /)\n--\n\n"
     "data with the target cells in their store form, as a list of bytes to write in order,\n"
     "and the problem, if any."},
    {"csv_stats", function_cast<PyCFunction>(csv_stats), METH_O,
     "csv_stats($module, scanner, /)\n--\n\n(rows, blank_lines, rewritten, bytes read, ragged "
     "rows)."},
    {"csv_record_end", function_cast<PyCFunction>(csv_record_end), METH_VARARGS,
     "csv_record_end($module, data, delimiter, last, /)\n--\n\nWhere the first record of data "
     "ends."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

Outcome<CsvDecoder> csv_decoder_of(PyObject* table) noexcept { return decoder_of(table); }

}  // namespace tallio::py::columns
