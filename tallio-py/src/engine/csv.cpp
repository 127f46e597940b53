// The CSV reader of the tallio command: the csv_functions table of tallio._engine. A reader
// is a core CsvCursor with the file's layout, held by a capsule; the command hands it a file
// descriptor, and the core reads the file to its end with the GIL released
// (tallio/csv_file.hpp), calling back only for progress.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../convert.hpp"
#include "../frame.hpp"
#include "audit_run.hpp"
#include "engine.hpp"
#include "match_side.hpp"
#include "tallio/csv_file.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/csv_scan.hpp"
#include "tallio/file_reader.hpp"
#include "tallio/match.hpp"

namespace tallio::py::engine {
namespace {

constexpr const char* reader_capsule = "tallio._engine.CsvReader";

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
  std::uint64_t offset = 0;  // bytes read before the current window
  CsvProblem problem;        // the first one; the reader reads nothing after it
  bool changed = false;      // the file is no longer the one opened; nothing more is read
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
// count, the bad byte (-1 for a character cut short) or the bytes after a closing quote;
// ("changed", 0, 0, 0) for a file changed under the reading, before any problem when
// `changed_first` (a second reading, of bytes the first found sound).
Outcome<Ref> problem_of(const Reader& reader, bool changed_first = false) {
  const CsvProblem& p = reader.problem;
  if ((!p || changed_first) && reader.changed) {
    Ref changed = Ref::steal(Py_BuildValue("(sKKL)", "changed", 0ULL, 0ULL, 0LL));
    if (!changed) return Error::fetch();
    return changed;
  }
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

// The (row, GTIN number) pairs of each piece of a window, kept by the piece's worker; pieces
// are taken in under a lock (once a piece), filled without one.
class PieceGtins {
 public:
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& of(std::size_t piece) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pieces_[piece];  // a map's elements stay where they are
  }
  void clear() { pieces_.clear(); }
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

// Where a reading of a file starts: the tuple (fd, offset, pipe, spool, identity, head) the
// command builds. `head` is what was read past the header before (already in the spool);
// `offset` where a regular file's bytes after it start; `spool` a descriptor a pipe's bytes
// are copied to, or -1; `identity` the file as opened (file_identity), or None.
struct Source {
  int fd = -1;
  std::uint64_t offset = 0;
  bool pipe = false;
  int spool = -1;
  std::optional<FileIdentity> identity;
  std::string_view head;
};

Outcome<std::optional<FileIdentity>> identity_from(PyObject* tuple) noexcept {
  if (tuple == Py_None) return std::optional<FileIdentity>();
  FileIdentity id;
  unsigned long long device = 0, inode = 0, size = 0;
  long long values[4] = {};
  if (!PyArg_ParseTuple(tuple, "KKKLLLL:identity", &device, &inode, &size, &values[0], &values[1],
                        &values[2], &values[3])) {
    return Error::fetch();
  }
  id = {device, inode, size, values[0], values[1], values[2], values[3]};
  return std::optional<FileIdentity>(id);
}

Outcome<Source> source_of(PyObject* tuple) noexcept {
  Source source;
  unsigned long long offset = 0;
  int pipe = 0;
  PyObject *identity = nullptr, *head = nullptr;
  if (!PyArg_ParseTuple(tuple, "iKpiOO:source", &source.fd, &offset, &pipe, &source.spool,
                        &identity, &head)) {
    return Error::fetch();
  }
  source.offset = offset;
  source.pipe = pipe != 0;
  auto id = identity_from(identity);
  if (!id) return id.error();
  source.identity = *id;
  auto bytes = bytes_of(head);
  if (!bytes) return bytes.error();
  source.head = *bytes;
  return source;
}

// Bytes read at a time after the header: TALLIO_CSV_WINDOW_BYTES when set (the tests force a
// few bytes) and at most 1 GiB, else 8 MiB a worker, 64 MiB at most (two windows are held:
// one read, one read ahead).
std::size_t window_bytes() {
  constexpr std::uint64_t most = std::uint64_t{1} << 30;
  if (const auto n = environment_count("TALLIO_CSV_WINDOW_BYTES"); n && *n <= most) {
    return static_cast<std::size_t>(*n);
  }
  return std::size_t{std::min(64u, 8 * threads_for(0))} << 20;
}

// The calls back into Python while a reading runs without the GIL, on the thread that
// started it: at most five times a second, the signals looked at (a handler that raises
// stops the reading) and `progress(bytes)` called when given.
class Callback {
 public:
  Callback(PyObject* progress, std::uint64_t before) noexcept
      : progress_(progress == Py_None ? nullptr : progress), before_(before) {}
  bool operator()(std::uint64_t done) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return true;
    last_ = now;
    const PyGILState_STATE gil = PyGILState_Ensure();
    bool go_on = PyErr_CheckSignals() == 0;
    if (go_on && progress_ != nullptr) {
      PyObject* result =
          PyObject_CallFunction(progress_, "K", static_cast<unsigned long long>(before_ + done));
      go_on = result != nullptr;
      Py_XDECREF(result);
    }
    if (!go_on) error_.emplace(Error::fetch());
    PyGILState_Release(gil);
    return go_on;
  }
  // The Python error that stopped the reading, taken once the GIL is held again.
  [[nodiscard]] std::optional<Error>& error() noexcept { return error_; }

 private:
  PyObject* progress_;
  std::uint64_t before_;
  std::chrono::steady_clock::time_point last_{};
  std::optional<Error> error_;
};

// Runs one reading of `source` with `read`, `before` and `after` as read_csv_file takes them,
// the GIL released; adds its counts to the reader's and keeps its problem. The reader's
// window sizes start at `first_bytes`.
template <class Read, class Before, class After>
Outcome<Done> read_file(Reader& r, const Source& source, std::size_t first_bytes,
                        PyObject* progress, bool head_alone,
                        const std::function<void()>& after_head, Read&& read, Before&& before,
                        After&& after) {
  Callback callback(progress, source.offset - source.head.size());
  CsvFileResult result;
  {
    const GilReleased released;
    const std::size_t window = window_bytes();
    FileReader reader({source.fd, source.offset, source.pipe, source.spool, window,
                       std::min(first_bytes, window), source.head});
    const CsvFileRun run{r.layout,      r.cursor,  shared_workers(), r.threads,
                         r.piece_bytes, source.fd, source.identity,  head_alone};
    result = read_csv_file(run, reader, read, before, after, after_head,
                           [&](std::uint64_t done) { return callback(done); });
  }
  if (callback.error()) return std::move(*callback.error());
  r.counts += result.counts;
  r.offset += result.bytes;
  if (result.read_error != 0) {
    errno = result.read_error;
    PyErr_SetFromErrno(PyExc_OSError);
    return Error::fetch();
  }
  if (result.problem) r.problem = std::move(result.problem);
  r.changed = r.changed || result.changed;
  return Done{};
}

// csv_audit(scanner, source, state, side=None, progress=None) -> problem or None: the
// file's records fed to the audit state, to the end the first time, after `settle` (the
// second reading, for the examples) until the audit wants no more rows.
PyObject* csv_audit(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *source_tuple = nullptr, *state = nullptr;
    PyObject *side_capsule = Py_None, *progress = Py_None;
    if (!PyArg_ParseTuple(args, "OOO|OO:csv_audit", &capsule, &source_tuple, &state, &side_capsule,
                          &progress)) {
      return Error::fetch();
    }
    auto reader = reader_of(capsule);
    if (!reader) return reader.error();
    auto run = audit_run_of(state);
    if (!run) return run.error();
    auto source = source_of(source_tuple);
    if (!source) return source.error();
    MatchSide* side = nullptr;
    if (side_capsule != Py_None) {
      auto found = match_side_of(side_capsule);
      if (!found) return found.error();
      side = *found;
    }
    Reader& r = **reader;
    AuditRun& audit = **run;
    if (r.threads > audit.threads()) r.threads = audit.threads();
    if (!r.problem && !r.changed) {
      const bool settled = audit.settled();
      PieceGtins kept;
      // The examples are often near the top: their reading starts with small windows.
      const std::size_t first = settled ? std::size_t{1} << 20 : window_bytes();
      auto done = read_file(
          r, *source, first, progress, audit.in_head(), [&] { audit.start_watch(); },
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
          [](std::size_t) {},
          [&](std::string_view, std::size_t, bool) {
            audit.end_feed();
            if (side != nullptr) {
              kept.append_to(*side);
              kept.clear();
              take_window(*side);
            }
            // A side of a match read again wants the cells of the rows it shows.
            return !settled || audit.wants_examples() || (side != nullptr && side->wants());
          });
      if (!done) {
        run->fail();  // the windows before the failure were counted
        return done.error();
      }
      return problem_of(r, settled);
    }
    return problem_of(r);
  });
}

// csv_clean(scanner, source, fields, out, progress=None) -> (problem or None, errno): the
// file's records written to the descriptor `out` with the target cells in their store form
// (and the added fields of the bits `fields`, by AddedField), in order, on a writer thread;
// errno that of a failed write, else 0. A reading that stops writes nothing more.
PyObject* csv_clean(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *source_tuple = nullptr, *progress = Py_None;
    unsigned int fields = 0;
    int out = -1;
    if (!PyArg_ParseTuple(args, "OOIi|O:csv_clean", &capsule, &source_tuple, &fields, &out,
                          &progress)) {
      return Error::fetch();
    }
    auto reader = reader_of(capsule);
    if (!reader) return reader.error();
    auto source = source_of(source_tuple);
    if (!source) return source.error();
    Reader& r = **reader;
    int write_error = 0;
    if (!r.problem && !r.changed) {
      CleanOptions options;
      for (std::size_t f = 0; f < options.add.size(); ++f) options.add[f] = (fields >> f & 1) != 0;
      // Each window's pieces are written while the next window is cleaned; their buffers
      // come back emptied and are used again (new ones would be fresh pages, each faulted in
      // while every worker waits on the process's memory map).
      std::vector<std::string> outs;
      std::optional<OrderedWriter> writer;
      {
        const GilReleased released;
        writer.emplace(out);
      }
      auto done = read_file(
          r, *source, window_bytes(), progress, false, nullptr,
          [&](unsigned, std::size_t p, CsvCursor& cursor, std::string_view bytes, bool end,
              CsvCounts& seen) {
            // Filled as a string of this worker's own: the strings of `outs` sit side by
            // side, and their sizes, changed every cell, would share cache lines.
            std::string piece = std::move(outs[p]);
            piece.reserve(bytes.size() + bytes.size() / 8);
            CsvProblem problem = clean_bytes(r.layout, cursor, bytes, end, options, piece, seen);
            outs[p] = std::move(piece);
            return problem;
          },
          [&](std::size_t pieces) {
            if (outs.size() < pieces) outs.resize(pieces);
          },
          [&](std::string_view, std::size_t pieces, bool problem) {
            if (problem) return false;
            write_error = writer->write(outs, pieces);
            return write_error == 0;
          });
      {
        const GilReleased released;
        const int finished = writer->finish();
        if (write_error == 0) write_error = finished;
        writer.reset();
      }
      if (!done) return done.error();
    }
    auto problem = problem_of(r);
    if (!problem) return problem.error();
    Ref pair = Ref::steal(Py_BuildValue("(Oi)", problem->get(), write_error));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// file_identity(fd) -> (device, inode, size, mtime s, mtime ns, ctime s, ctime ns), or None
// for what is not a regular file
PyObject* file_identity(PyObject*, PyObject* fd_object) noexcept {
  return frame([&]() -> Outcome<Ref> {
    int fd = -1;
    if (!PyArg_Parse(fd_object, "i:file_identity", &fd)) return Error::fetch();
    const std::optional<FileIdentity> id = identity_of(fd);
    if (!id) return new_none();
    Ref tuple = Ref::steal(Py_BuildValue(
        "(KKKLLLL)", static_cast<unsigned long long>(id->device),
        static_cast<unsigned long long>(id->inode), static_cast<unsigned long long>(id->size),
        static_cast<long long>(id->modified_s), static_cast<long long>(id->modified_ns),
        static_cast<long long>(id->changed_s), static_cast<long long>(id->changed_ns)));
    if (!tuple) return Error::fetch();
    return tuple;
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

}  // namespace

PyMethodDef csv_functions[] = {
    {"csv_scanner", function_cast<PyCFunction>(csv_scanner), METH_VARARGS,
     "csv_scanner($module, delimiter, column, width, first_row, table, flexible=False, /)\n--\n\n"
     "A reader of CSV records after the header (a capsule), cutting each window of bytes\n"
     "into pieces read on the module's workers."},
    {"csv_audit", function_cast<PyCFunction>(csv_audit), METH_VARARGS,
     "csv_audit($module, scanner, source, state, side=None, progress=None, /)\n--\n\n"
     "Feeds the target cells of the file's records to an audit state (and, given a side of\n"
     "a match, keeps each row's GTIN number there), the GIL released; the problem, if any."},
    {"csv_clean", function_cast<PyCFunction>(csv_clean), METH_VARARGS,
     "csv_clean($module, scanner, source, fields, out, progress=None, /)\n--\n\n"
     "Writes the file's records to the descriptor out with the target cells in their store\n"
     "form; the problem, if any, and the errno of a failed write (else 0)."},
    {"file_identity", function_cast<PyCFunction>(file_identity), METH_O,
     "file_identity($module, fd, /)\n--\n\nWhat tells that the regular file open on fd "
     "changed; None for a pipe or a device."},
    {"csv_stats", function_cast<PyCFunction>(csv_stats), METH_O,
     "csv_stats($module, scanner, /)\n--\n\n(rows, blank_lines, rewritten, bytes read, ragged "
     "rows)."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

Outcome<CsvDecoder> csv_decoder_of(PyObject* table) noexcept { return decoder_of(table); }

}  // namespace tallio::py::engine
