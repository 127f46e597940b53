// The CSV dialect of tallio._engine: the head of a file read from its descriptor
// (tallio/csv_head.hpp) and the hint of another delimiter (csv_dialect_functions), and the
// CsvReader and CsvWriter types, which read every field of a file into Arrow string columns
// and write rows or Arrow columns as CSV (tallio/csv_dialect.hpp).
#include "tallio/csv_dialect.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../class_support.hpp"
#include "../frame.hpp"
#include "arrow_import.hpp"
#include "audit_run.hpp"
#include "engine.hpp"
#include "tallio/csv_head.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/file_reader.hpp"

namespace tallio::py::engine {
namespace ar = ::tallio::arrow;

namespace {

// The view borrows the bytes object's own buffer, so it is good only while something holds a
// reference to that object. Callers here pass items of their argument tuple, which outlive the
// call. Bytes are immutable, which also lets read() go on using the view after it releases the
// GIL.
Outcome<std::string_view> bytes_view(PyObject* object, const char* what) noexcept {
  if (!PyBytes_Check(object)) {
    return Error::raise(PyExc_TypeError, std::string(what) + " must be bytes");
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return Error::fetch();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Shared by CsvReader, CsvWriter and csv_delimiter_naming. The size is tested first, so an empty
// bytes object is refused before its first byte is looked at. A quote, CR or LF is refused because
// CSV already gives those bytes a meaning: fields could no longer be told from quoting or record
// ends.
Outcome<char> delimiter_of(PyObject* object) noexcept {
  auto bytes = bytes_view(object, "the delimiter");
  if (!bytes) return bytes.error();
  if (bytes->size() != 1 || (*bytes)[0] == '"' || (*bytes)[0] == '\r' || (*bytes)[0] == '\n') {
    return Error::raise(PyExc_ValueError, "the delimiter is one byte, not a quote or line break");
  }
  return (*bytes)[0];
}

// On failure the Ref is null and the Python error stays set, so each caller has to test it, either
// through checked() or as head_parts does for its array.
Ref new_bytes(std::string_view bytes) noexcept {
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Turns the C API's convention, null with an error set, into an Outcome. It must run right after
// the call that made the object, while the pending error is still that call's.
Outcome<Ref> checked(Ref object) noexcept {
  if (!object) return Error::fetch();
  return object;
}

// Looks at the signals for a reading that runs without the GIL, on the thread that started
// it: a handler that raised stops the reading, and its error is kept for the caller.
struct SignalCheck {
  // Once set it stays set, so every later call also answers true. csv_read_head moves it out after
  // the GIL is back.
  std::optional<Error> error;
  bool operator()() noexcept {
    // The reading runs with the GIL released, and both PyErr_CheckSignals and Error::fetch need
    // it, so it is taken for just this check. The error is fetched before the release, so that no
    // exception is left pending on a thread that goes back to work without the GIL.
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) error.emplace(Error::fetch());
    PyGILState_Release(gil);
    return error.has_value();
  }
};

// (kind, row, offset, detail) for the problem of a head: detail is the kind of wide text,
// the `sep=` line, the delimiter, the bytes from the header's fault on, or the bad byte.
Outcome<Ref> head_problem(const CsvHead& head) noexcept {
  // The problem's numeric value indexes the name table, so the enum and the table must keep the
  // same order. The copy into a std::string gives the null-terminated text that the "s" format
  // needs.
  const std::string kind(csv_head_problem_names[static_cast<std::size_t>(head.problem)]);
  const auto row = static_cast<unsigned long long>(head.header_row);
  const auto at = static_cast<unsigned long long>(head.at);
  const auto size = static_cast<Py_ssize_t>(head.detail.size());
  switch (head.problem) {
    case CsvHeadProblem::wide_text: {
      const std::string wide(wide_text_names[static_cast<std::size_t>(head.wide)]);
      // Zeros fill the row and offset where the problem has no position. They are written 0ULL
      // because "K" takes an unsigned long long from the variable arguments, and a plain 0 would
      // be passed as an int.
      return checked(Ref::steal(Py_BuildValue("(sKKs)", kind.c_str(), 0ULL, 0ULL, wide.c_str())));
    }
    case CsvHeadProblem::sep_empty:
    case CsvHeadProblem::sep_quote:
    case CsvHeadProblem::delimiter_not_one_byte:
      return checked(
          Ref::steal(Py_BuildValue("(sKKy#)", kind.c_str(), 0ULL, 0ULL, head.detail.data(), size)));
    case CsvHeadProblem::unclosed_quote:
    case CsvHeadProblem::quote_in_field:
    case CsvHeadProblem::text_after_quote:
      return checked(
          Ref::steal(Py_BuildValue("(sKKy#)", kind.c_str(), row, at, head.detail.data(), size)));
    case CsvHeadProblem::encoding:
      return checked(Ref::steal(Py_BuildValue("(sKKi)", kind.c_str(), row, at, int{head.byte})));
    // Problems without a detail end here, with None in its place. That includes an interrupted
    // reading for which no signal error was kept.
    default: return checked(Ref::steal(Py_BuildValue("(sKKO)", kind.c_str(), 0ULL, 0ULL, Py_None)));
  }
}

// (prelude, header, header_end, delimiter, header_row, names, data_offset, rest): the bytes
// of the head's parts, the header's names as bytes, where the records start, and what was
// read past the header when the reading of the records cannot read it again (a pipe's).
Outcome<Ref> head_parts(const CsvHead& head, bool pipe) noexcept {
  // The three marks cut the text into adjoining slices. For "a,b\r\n1,2" with prelude 0,
  // header_end 3 and data_start 5, the prelude is empty, the header is "a,b", its line end is
  // "\r\n" and the records start at byte 5.
  const std::string_view text = head.text;
  Ref parts[] = {
      new_bytes(text.substr(0, head.prelude)),
      new_bytes(text.substr(head.prelude, head.header_end - head.prelude)),
      new_bytes(text.substr(head.header_end, head.data_start - head.header_end)),
      new_bytes(std::string_view(&head.delimiter, 1)),
      new_bytes(pipe ? text.substr(head.data_start) : std::string_view()),
  };
  // One pass checks all five objects before Py_BuildValue uses them. The "O" format takes
  // references of its own, so the Refs here can drop theirs on return.
  for (const Ref& part : parts) {
    if (!part) return Error::fetch();
  }
  auto names = new_list(head.names.size(), [&](std::size_t i) noexcept -> Outcome<Ref> {
    return checked(new_bytes(head.names[i]));
  });
  if (!names) return names.error();
  // The order of the tuple differs from that of the array: header_row, names and data_start come
  // between the delimiter and the last part.
  return checked(Ref::steal(
      Py_BuildValue("(OOOOKOKO)", parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                    static_cast<unsigned long long>(head.header_row), names->get(),
                    static_cast<unsigned long long>(head.data_start), parts[4].get())));
}

// csv_read_head(fd, pipe, spool, delimiter, title_lines, column, table, read_bytes, limit)
//   -> (bom_ignored, problem, parts)
PyObject* csv_read_head(PyObject*, PyObject* args) noexcept {
  // The argument tuple keeps the delimiter and column objects alive for the whole call, so the
  // views put in the options stay valid while the GIL is released.
  return frame([&]() -> Outcome<Ref> {
    int fd = -1, pipe = 0, spool = -1;
    PyObject *delimiter = nullptr, *column = nullptr, *table = nullptr;
    Py_ssize_t lines = 0, read_bytes = 0, limit = 0;
    if (!PyArg_ParseTuple(args, "ipiOnOOnn:csv_read_head", &fd, &pipe, &spool, &delimiter, &lines,
                          &column, &table, &read_bytes, &limit)) {
      return Error::fetch();
    }
    // Checked before the casts to size_t, where a negative number would turn into a huge one. Zero
    // title lines and a zero limit are let through, but read_bytes must be at least 1.
    if (lines < 0 || read_bytes < 1 || limit < 0) {
      return Error::raise(PyExc_ValueError,
                          "title_lines and limit must not be negative, read_bytes positive");
    }
    CsvHeadOptions options;
    options.fd = fd;
    options.pipe = pipe != 0;
    options.spool = spool;
    options.read_bytes = static_cast<std::size_t>(read_bytes);
    options.limit = static_cast<std::size_t>(limit);
    options.title_lines = static_cast<std::size_t>(lines);
    // The delimiter is not passed through delimiter_of: only its type is checked here, and its
    // bytes go to read_csv_head as given. A delimiter of the wrong length can then come back as a
    // problem of the head, with the bytes as detail, instead of as a ValueError.
    if (delimiter != Py_None) {
      auto bytes = bytes_view(delimiter, "the delimiter");
      if (!bytes) return bytes.error();
      options.delimiter = *bytes;
    }
    if (column != Py_None) {
      auto bytes = bytes_view(column, "the column");
      if (!bytes) return bytes.error();
      options.column = *bytes;
    }
    auto decoder = csv_decoder_of(table);
    if (!decoder) return decoder.error();
    // The options hold a pointer to the local decoder, which therefore has to outlive the reading.
    // For UTF-8 the pointer is left as it is by default.
    if (!decoder->utf8) options.decoder = &*decoder;
    SignalCheck signals;
    // The lambda refers to `signals` instead of copying it, because the error has to land in the
    // object that is looked at after the reading.
    options.interrupted = [&signals]() noexcept { return signals(); };
    CsvHead head;
    {
      // Nothing in this scope may touch a Python object. The one way back into Python is
      // SignalCheck, which takes the GIL itself.
      const GilReleased released;
      head = read_csv_head(options);
    }
    // The exception that the signal handler raised, such as KeyboardInterrupt, is passed on as it
    // was, not reported as a problem of the head.
    if (head.problem == CsvHeadProblem::interrupted && signals.error) {
      return std::move(*signals.error);
    }
    if (head.problem == CsvHeadProblem::read_failed) {
      // The error code travels in the head and is put back into errno only here, since taking the
      // GIL again may have changed errno. PyErr_SetFromErrno then picks the matching subclass of
      // OSError.
      errno = head.error;
      PyErr_SetFromErrno(PyExc_OSError);
      return Error::fetch();
    }
    Ref bom_ignored = new_bool(head.bom_ignored);
    // Of `problem` and `parts`, one is always None: a head with a problem gives no parts, and a
    // head without one gives no problem. Callers can test either.
    auto problem =
        head.problem == CsvHeadProblem::none ? Outcome<Ref>(new_none()) : head_problem(head);
    if (!problem) return problem.error();
    auto parts = head.problem == CsvHeadProblem::none ? head_parts(head, options.pipe)
                                                      : Outcome<Ref>(new_none());
    if (!parts) return parts.error();
    return checked(
        Ref::steal(Py_BuildValue("(OOO)", bom_ignored.get(), problem->get(), parts->get())));
  });
}

// csv_delimiter_naming(header, delimiter, column) -> bytes | None
PyObject* csv_delimiter_naming(PyObject*, PyObject* args) noexcept {
  // Here the delimiter must already be a valid one, so it goes through delimiter_of. No candidate
  // gives None; otherwise the result is a bytes object of length one.
  return frame([&]() -> Outcome<Ref> {
    PyObject *header = nullptr, *delimiter = nullptr, *column = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:csv_delimiter_naming", &header, &delimiter, &column)) {
      return Error::fetch();
    }
    auto text = bytes_view(header, "the header");
    if (!text) return text.error();
    auto d = delimiter_of(delimiter);
    if (!d) return d.error();
    auto name = bytes_view(column, "the column");
    if (!name) return name.error();
    const std::optional<char> other = delimiter_naming(*text, *d, *name);
    if (!other) return new_none();
    return checked(new_bytes(std::string_view(&*other, 1)));
  });
}

// ---- CsvReader ----------------------------------------------------------------------------

constexpr const char* reader_doc =
    "CsvReader(delimiter, width, table=None, first_row=2, /)\n--\n\n"
    "Reads every field of CSV records into `width` Arrow string columns: feed the bytes after\n"
    "the header with read(), then take the columns. Records are numbered from `first_row`.\n"
    "`table` decodes a single-byte encoding (256 texts, None for a byte that is not text);\n"
    "None reads UTF-8. A blank line is skipped, unless `width` is 1: then it is an empty\n"
    "cell.";

// One column being read: string chunks, a new one before the data passes the int32 offsets.
struct ColumnBuild {
  // Chunks that are finished and no longer change. `data` and `offsets` hold the chunk still
  // growing.
  std::vector<std::shared_ptr<const ar::Node>> chunks;
  std::string data;
  // Always one entry more than there are finished cells, starting with 0. The cells "ab" and "c"
  // give the data "abc" and the offsets 0, 2, 3. Bytes of `data` past the last offset belong to
  // the field still being read.
  std::vector<std::int32_t> offsets{0};

  // Copies the growing chunk into Arrow buffers in the order Arrow sets for strings (validity,
  // offsets, data) and starts an empty one. All of `data` is copied, so bytes of an unfinished
  // field have to be taken out first, as ReadSink::field does.
  void seal() {
    ar::Node node;
    node.length = static_cast<std::int64_t>(offsets.size() - 1);
    node.buffers.emplace_back();  // no validity: every cell is text
    ar::Buffer offsets_buffer = ar::Buffer::allocate(offsets.size() * sizeof(std::int32_t), false);
    std::memcpy(offsets_buffer.data(), offsets.data(), offsets.size() * sizeof(std::int32_t));
    ar::Buffer data_buffer = ar::Buffer::allocate(data.size(), false);
    if (!data.empty()) std::memcpy(data_buffer.data(), data.data(), data.size());
    node.buffers.push_back(std::move(offsets_buffer));
    node.buffers.push_back(std::move(data_buffer));
    chunks.push_back(std::make_shared<const ar::Node>(std::move(node)));
    data.clear();
    // Back to the single leading 0, without which the next chunk's length would come out one too
    // small.
    offsets.assign(1, 0);
  }
};

// The whole state of a reader between calls. A field or record may begin in one buffer and end in
// another, so everything needed to go on is kept here and ReadSink holds only a reference.
struct ReaderPayload {
  ReaderPayload(char delimiter_, std::size_t width_, CsvDecoder decoder_, std::uint64_t first_row)
      : delimiter(delimiter_),
        width(width_),
        decoder(std::move(decoder_)),
        reader(delimiter_, first_row),
        columns(width_) {}
  char delimiter;
  std::size_t width;
  CsvDecoder decoder;
  CsvFieldReader reader;
  std::vector<ColumnBuild> columns;
  // Counts past `width` when a record has too many fields, so that the message can give the true
  // number.
  std::size_t field = 0;     // of the record in progress
  // Tested and set with the GIL held, so two threads cannot both find it false and start reading.
  bool busy = false;         // a read() runs without the GIL
  std::string fault;         // the first fault's message; nothing is read after it
  std::uint64_t offset = 0;  // bytes read before the current buffer
};

// The largest value a 32-bit offset can hold, 2147483647, and so the most bytes of text one chunk
// may have.
constexpr std::size_t chunk_limit = std::numeric_limits<std::int32_t>::max();

// Receives what the CSV reader finds: value() gets pieces of a field's text, field() closes a
// field and record() closes a record. A field can arrive in several pieces, so a cell counts only
// once field() has added its offset.
struct ReadSink {
  ReaderPayload& r;

  void value(std::string_view piece) {
    // Text of surplus fields is dropped, as there is no column for it. field() still counts them,
    // and record() reports the mismatch.
    if (r.field >= r.width) return;
    ColumnBuild& column = r.columns[r.field];
    if (r.decoder.utf8) {
      column.data.append(piece);
    } else {
      for (const char c : piece) {
        const auto b = static_cast<unsigned char>(c);
        // ASCII bytes are copied as they are; only bytes from 0x80 up go through the table, where
        // one byte may become several bytes of UTF-8.
        if (b < 0x80) {
          column.data.push_back(c);
        } else if (!r.decoder.bad[b]) {  // a byte that is not text: read_into says so
          column.data.append(r.decoder.text[b]);
        }
      }
    }
  }
  void field() {
    if (r.field < r.width) {
      ColumnBuild& column = r.columns[r.field];
      // Tested before anything is moved, because a field that is too long by itself would not fit
      // in a fresh chunk either. It also means that the split below always leaves at least one
      // finished cell in the old chunk.
      if (column.data.size() - static_cast<std::size_t>(column.offsets.back()) > chunk_limit) {
        throw std::length_error("a field longer than 2 GiB");
      }
      // With 2147483640 bytes of finished cells and a new field of 20 bytes, the size is
      // 2147483660 and over the limit. The finished cells are sealed as one chunk, the 20 bytes
      // open the next, and the offset added below is 20.
      if (column.data.size() > chunk_limit) {
        // The field that passed the limit starts the next chunk.
        const std::string rest =
            column.data.substr(static_cast<std::size_t>(column.offsets.back()));
        // The order matters: the field is copied out first, then cut off, and only then is the
        // chunk sealed, because seal() copies everything in `data` and clears it.
        column.data.resize(static_cast<std::size_t>(column.offsets.back()));
        column.seal();
        column.data = rest;
      }
      column.offsets.push_back(static_cast<std::int32_t>(column.data.size()));
    }
    // Outside the test of the width, so that surplus fields are counted too.
    ++r.field;
  }
  void record(std::uint64_t row, bool blank) {
    const std::size_t fields = r.field;
    r.field = 0;
    // Must come before the width check: a blank line arrives as a record with one empty field, and
    // in a file of three columns it would otherwise be reported as "1 field where the header has
    // 3". Removing the offset is enough, as the empty cell added no data. With a width of 1 the
    // cell stays.
    if (blank && r.width > 1) {  // skipped: take its one empty cell back
      r.columns[0].offsets.pop_back();
      return;
    }
    // After such a record the columns no longer have equal lengths. That never shows, because the
    // fault makes columns() refuse. Only the first fault is kept, for instance "row 5: 2 fields
    // where the header has 3".
    if (fields != r.width && r.fault.empty()) {
      r.fault = "row " + std::to_string(row) + ": " + std::to_string(fields) +
                (fields == 1 ? " field" : " fields") + " where the header has " +
                std::to_string(r.width);
    }
  }
};

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *delimiter = nullptr, *table = Py_None;
    Py_ssize_t width = 0;
    unsigned long long first_row = 2;
    // Arguments are by position only; an empty keyword dict is accepted. Both failures share one
    // branch: PyArg_ParseTuple sets its own error, so the TypeError about keywords is set only
    // when none is pending.
    if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) ||
        !PyArg_ParseTuple(args, "On|OK:CsvReader", &delimiter, &width, &table, &first_row)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "CsvReader takes no keywords");
      return Error::fetch();
    }
    auto d = delimiter_of(delimiter);
    if (!d) return d.error();
    // record() takes cells back from column 0, so there has to be at least one column.
    if (width < 1) return Error::raise(PyExc_ValueError, "a width of at least one column");
    auto decoder = csv_decoder_of(table);
    if (!decoder) return decoder.error();
    return new_instance<ReaderPayload>(
        type, ReaderPayload(*d, static_cast<std::size_t>(width), std::move(*decoder), first_row));
  });
}

// Reads `bytes`, the ones after those read so far, without the GIL (`r.busy` held by the
// caller); the first fault becomes `r.fault`.
void read_into(ReaderPayload& r, std::string_view bytes, bool last) {
  ReadSink sink{r};
  // While this runs, the sink may already have set r.fault through record(). The message below is
  // written only if it has not, so a record of the wrong width keeps its own message.
  const CsvFault fault = r.reader.read(bytes, last, sink);
  if (fault != CsvFault::none && r.fault.empty()) {
    r.fault = "row " + std::to_string(r.reader.fault_row()) + ": " + std::string(name(fault)) +
              " at offset " + std::to_string(r.offset + r.reader.fault_at());
  }
  // Every byte of a single-byte encoding above ASCII is part of a field's value.
  const auto bad =
      r.decoder.utf8 ? bytes.end() : std::find_if(bytes.begin(), bytes.end(), [&](char c) {
        return r.decoder.bad[static_cast<unsigned char>(c)];
      });
  // ReadSink::value leaves out bytes that the table has no text for, without a word. This scan of
  // the same buffer makes them a fault, so that a cell with missing text is never handed out.
  if (r.fault.empty() && bad != bytes.end()) {
    r.fault = "not text at offset " +
              std::to_string(r.offset + static_cast<std::size_t>(bad - bytes.begin()));
  }
  // Moved on last, because both messages above add a position within `bytes` to the count of the
  // bytes before it.
  r.offset += bytes.size();
}

// Runs `body` with the GIL released and the reader marked busy, on every path.
template <class Body>
void while_busy(ReaderPayload& r, Body&& body) {
  // Set while the GIL is still held. `released` is destroyed at the end of the try block, or
  // during unwinding before the handler runs, so the flag is also cleared with the GIL held. If an
  // exception left it set, the reader would refuse every later call.
  r.busy = true;
  try {
    const GilReleased released;
    body();
  } catch (...) {
    r.busy = false;
    throw;
  }
  r.busy = false;
}

// read(data, last): reads the bytes after those read so far; ValueError at the first record
// that is not CSV or does not have the header's width, naming its row (the header is row 1).
PyObject* reader_read(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* data = nullptr;
    int last = 0;
    if (!PyArg_ParseTuple(args, "Op:read", &data, &last)) return Error::fetch();
    auto bytes = bytes_view(data, "data");
    if (!bytes) return bytes.error();
    ReaderPayload& r = payload_of<ReaderPayload>(self);
    // The busy test has to come before the look at r.fault, which the reading thread may be
    // writing without the GIL.
    if (r.busy) return Error::raise(PyExc_RuntimeError, "the reader is reading on another thread");
    // A fault is final: each later call raises the same message again, and no more bytes are read.
    if (!r.fault.empty()) return Error::raise(PyExc_ValueError, r.fault);
    while_busy(r, [&] { read_into(r, *bytes, last != 0); });
    if (!r.fault.empty()) return Error::raise(PyExc_ValueError, r.fault);
    return new_none();
  });
}

// read_file(fd, offset): reads the file open on `fd` from `offset` to its end, as read() its
// bytes; OSError when a read fails.
PyObject* reader_read_file(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    int fd = -1;
    unsigned long long offset = 0;
    if (!PyArg_ParseTuple(args, "iK:read_file", &fd, &offset)) return Error::fetch();
    ReaderPayload& r = payload_of<ReaderPayload>(self);
    if (r.busy) return Error::raise(PyExc_RuntimeError, "the reader is reading on another thread");
    if (!r.fault.empty()) return Error::raise(PyExc_ValueError, r.fault);
    // Carries a failed read out of the section without the GIL, where no Python exception may be
    // set.
    int error = 0;
    while_busy(r, [&] {
      // Windows of 4 MiB (4 << 20 = 4194304 bytes), so memory for the raw bytes does not grow with
      // the file.
      constexpr std::size_t window = std::size_t{4} << 20;
      FileReader reader({fd, offset, false, -1, window, window, {}});
      for (;;) {
        const FileReader::Window next = reader.next();
        if (next.error != 0) {
          error = next.error;
          return;
        }
        read_into(r, next.bytes, next.last);
        // Stops at the last window or at the first fault, so the rest of a faulty file is not
        // read.
        if (next.last || !r.fault.empty()) return;
      }
    });
    if (error != 0) {
      // errno is set again just before it is used, since taking the GIL back may have overwritten
      // it.
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      return Error::fetch();
    }
    if (!r.fault.empty()) return Error::raise(PyExc_ValueError, r.fault);
    return new_none();
  });
}

// columns() -> list of ArrowColumn: the records read, one string column a header field.
PyObject* reader_columns(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    ReaderPayload& r = payload_of<ReaderPayload>(self);
    if (r.busy) return Error::raise(PyExc_RuntimeError, "the reader is reading on another thread");
    if (!r.fault.empty()) return Error::raise(PyExc_ValueError, r.fault);
    // One description serves all columns. "u" is Arrow's format code for UTF-8 strings with 32-bit
    // offsets, which matches what ColumnBuild::seal lays out. The name is left empty and the field
    // is not nullable, as every cell is text.
    auto field = std::make_shared<const ar::Field>(ar::Field{"u", "", false, {}, {}});
    return new_list(r.width, [&](std::size_t i) -> Outcome<Ref> {
      ColumnBuild& column = r.columns[i];
      // Seals what is pending, or an empty chunk when the column has none, so a file without
      // records still gives one chunk of length 0 per column. Where chunks exist and nothing is
      // pending, no empty one is added.
      if (column.offsets.size() > 1 || column.chunks.empty()) column.seal();
      // The chunks are moved out, not copied, so a second call without further reading gives empty
      // columns.
      return new_arrow_column(field, std::exchange(column.chunks, {}));
    });
  });
}

// The signatures in these texts end in "/" because METH_VARARGS and METH_NOARGS take no keywords.
// CPython reads the part before "--" as the signature, so its form has to be kept.
PyMethodDef reader_methods[] = {
    {"read", function_cast<PyCFunction>(reader_read), METH_VARARGS,
     "read($self, data, last, /)\n--\n\nReads the bytes that follow those read so far; `last`\n"
     "when no more follow. ValueError names the first record that cannot be read."},
    {"read_file", function_cast<PyCFunction>(reader_read_file), METH_VARARGS,
     "read_file($self, fd, offset, /)\n--\n\nReads the file open on fd from offset to its "
     "end,\nas read() reads bytes, without the GIL."},
    {"columns", function_cast<PyCFunction>(reader_columns), METH_NOARGS,
     "columns($self, /)\n--\n\nThe records read, as one Arrow string column a header field."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// The payload type given to dealloc_instance must be the one that reader_new creates and
// reader_spec sizes, or the wrong destructor would run on the memory.
PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(reader_doc)},
    {Py_tp_new, slot_cast(reader_new)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<ReaderPayload>)},
    {Py_tp_methods, reader_methods},
    {0, nullptr},  // sentinel
};

// The size covers the Python object header together with the payload. Without Py_TPFLAGS_BASETYPE,
// Python code cannot subclass the type.
PyType_Spec reader_spec = {
    .name = "tallio._engine.CsvReader",
    .basicsize = static_cast<int>(sizeof(Instance<ReaderPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = reader_slots,
};

// ---- CsvWriter ----------------------------------------------------------------------------

constexpr const char* writer_doc =
    "CsvWriter(delimiter=b',', /)\n--\n\n"
    "Writes CSV: fields quoted only where they hold the delimiter, a quote or a line break,\n"
    "quotes doubled, CRLF after each record, a record of one empty field as \"\".";

// Never changed once the object exists, so writer_columns can read it without the GIL, and several
// threads can use one writer at a time.
struct WriterPayload {
  char delimiter;
};

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* delimiter = nullptr;
    if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) ||
        !PyArg_ParseTuple(args, "|O:CsvWriter", &delimiter)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "CsvWriter takes no keywords");
      return Error::fetch();
    }
    char d = ',';
    // Null means that the argument was left out, and the comma stands. An explicit None is not the
    // same: delimiter_of refuses it with a TypeError.
    if (delimiter != nullptr) {
      auto given = delimiter_of(delimiter);
      if (!given) return given.error();
      d = *given;
    }
    return new_instance<WriterPayload>(type, WriterPayload{d});
  });
}

// field(value) -> str: the text that writes `value` as one field.
PyObject* writer_field(PyObject* self, PyObject* value) noexcept {
  return frame([&]() -> Outcome<Ref> {
    if (!PyUnicode_Check(value)) return Error::raise(PyExc_TypeError, "the value must be a str");
    auto text = utf8_of(value);
    if (!text) return text.error();
    std::string out;
    // Writes one field alone, with no delimiter or line end after it. The delimiter matters all
    // the same, as it decides whether the text needs quotes.
    write_field(*text, payload_of<WriterPayload>(self).delimiter, out);
    return new_str(out);
  });
}

// rows(rows) -> bytes: each row (a sequence of str or None, None written as empty) as a
// record, in UTF-8.
PyObject* writer_rows(PyObject* self, PyObject* rows) noexcept {
  return frame([&]() -> Outcome<Ref> {
    std::string out;
    // The writer appends to `out`, and the bytes object is made only after the last row. An error
    // in any row therefore gives no output at all.
    CsvRecordWriter<std::string> writer(payload_of<WriterPayload>(self).delimiter, out);
    Ref iterator = Ref::steal(PyObject_GetIter(rows));
    if (!iterator) return Error::fetch();
    // PyIter_Next returns null both at the end and on an error. The loop ends the same way for
    // both, and the PyErr_Occurred test after it tells them apart.
    while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
      // The size is asked once per row. If the row shrinks meanwhile, PySequence_GetItem fails and
      // its error is returned.
      const Py_ssize_t count = PySequence_Size(row.get());
      if (count < 0) return Error::fetch();
      for (Py_ssize_t i = 0; i < count; ++i) {
        Ref cell = Ref::steal(PySequence_GetItem(row.get(), i));
        if (!cell) return Error::fetch();
        if (cell.get() == Py_None) {
          writer.field("");
          continue;
        }
        if (!PyUnicode_Check(cell.get())) {
          return Error::raise(PyExc_TypeError, "a cell must be a str");
        }
        auto text = utf8_of(cell.get());
        if (!text) return text.error();
        writer.field(*text);
      }
      writer.end_record();
    }
    if (PyErr_Occurred()) return Error::fetch();
    return checked(new_bytes(out));
  });
}

}  // namespace

// Imports every array and checks it in full while the GIL is held, so that the workers of
// writer_columns can read the cells without reporting errors. It is outside the unnamed namespace
// and so can be linked from other source files. `imported` belongs to the caller and must live as
// long as any view of its cells.
Outcome<std::int64_t> import_text_columns(PyObject* arrays, std::vector<Imported>& imported) {
  if (!PyList_Check(arrays)) return Error::raise(PyExc_TypeError, "expected a list of arrays");
  const Py_ssize_t count = PyList_Size(arrays);
  // Given its full size at once, one slot per array, so that the reference taken in the loop stays
  // valid.
  imported = std::vector<Imported>(static_cast<std::size_t>(count));
  // -1 means that no array has been measured yet. It sets an empty list, which returns 0 rows,
  // apart from a first array of length 0, which the others must match.
  std::int64_t rows = -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Imported& in = imported[static_cast<std::size_t>(i)];
    auto done = import_source(PyList_GetItem(arrays, i), in);
    if (!done) return done.error();
    std::int64_t length = 0;
    for (const ar::Column& chunk : in.chunks) {
      const bool text = chunk.type == ar::CellType::string ||
                        chunk.type == ar::CellType::large_string ||
                        chunk.type == ar::CellType::string_view;
      // The chunk's dictionary is tested besides its type, so dictionary-encoded text is refused
      // as well.
      if (!text || chunk.dictionary != nullptr) {
        return Error::raise(PyExc_TypeError, "CsvWriter.columns writes text arrays only");
      }
      if (auto error = ar::check_column(chunk)) return Error::raise(PyExc_ValueError, *error);
      if (auto error = ar::check_cells(chunk, 0, chunk.length)) {
        return Error::raise(PyExc_ValueError, *error);
      }
      // Arrays are compared by their total length, so they may be split into chunks at different
      // rows.
      length += chunk.length;
    }
    if (rows >= 0 && length != rows) {
      return Error::raise(PyExc_ValueError, "the arrays are not equally long");
    }
    rows = length;
  }
  return rows < 0 ? 0 : rows;
}

namespace {

// columns(arrays) -> bytes: the rows of equally long Arrow text arrays (each an
// "arrow_array_stream" capsule or an (arrow_schema, arrow_array) pair), a null as empty.
PyObject* writer_columns(PyObject* self, PyObject* arrays) noexcept {
  return frame([&]() -> Outcome<Ref> {
    std::vector<Imported> imported;
    auto rows = import_text_columns(arrays, imported);
    if (!rows) return rows.error();
    const std::size_t width = imported.size();
    const auto length = static_cast<std::size_t>(*rows);
    constexpr std::size_t part_rows = 16384;
    // Rounds up: 40000 rows give (40000 + 16383) / 16384 = 3 parts, the last with 7232 rows, and
    // 16384 rows give exactly 1. Without columns there are no parts and the result is empty bytes.
    const std::size_t parts = width == 0 ? 0 : (length + part_rows - 1) / part_rows;
    // Sized before the workers start. Each part writes only to its own string, so no lock is
    // needed, and joining them in index order restores the row order whichever part is done first.
    std::vector<std::string> written(parts);
    {
      GilReleased released;
      // The records in parts of rows, each written on a worker into a buffer of its own: the
      // part's cells gathered column by column (each column's reader chosen once), then
      // written row by row.
      Workers& workers = shared_workers();
      // One table of cells per worker, used again for each part it takes. Old views need no
      // clearing: the columns are equally long, so every cell of a part is written anew.
      std::vector<std::vector<std::string_view>> views(workers.size());
      const char delimiter = payload_of<WriterPayload>(self).delimiter;
      workers.run(
          parts,
          [&](std::size_t part, unsigned worker) {
            const std::size_t begin = part * part_rows;
            const std::size_t end = std::min(length, begin + part_rows);
            std::vector<std::string_view>& cells = views[worker];
            cells.resize((end - begin) * width);
            std::size_t bytes = 0;
            for (std::size_t c = 0; c < width; ++c) {
              std::size_t first = 0;  // the row the chunk starts at
              for (const ar::Column& chunk : imported[c].chunks) {
                const auto size = static_cast<std::size_t>(chunk.length);
                // The overlap of the part with the chunk, in rows of the whole column. For part 1
                // (rows 16384 to 32768) and chunks of 20000 rows, the first chunk gives rows 16384
                // to 20000. The second starts at 20000 and gives its own rows 0 to 12768, stored
                // from row 3616 of the part on.
                const std::size_t from = std::max(begin, first), to = std::min(end, first + size);
                if (from < to) {
                  std::size_t row = from - begin;
                  // The result is dropped because import_text_columns has already run check_cells
                  // over the whole chunk. The row moves on once per callback, so the layout
                  // depends on one callback for each cell, nulls included.
                  static_cast<void>(
                      ar::for_each_cell(chunk, static_cast<std::int64_t>(from - first),
                                        static_cast<std::int64_t>(to - first),
                                        [&](std::int64_t, std::string_view text, bool) {
                                          cells[row++ * width + c] = text;
                                          bytes += text.size();
                                        }));
                }
                first += size;
                // Later chunks start at or after the end of the part, so they cannot overlap it.
                if (first >= end) break;
              }
            }
            std::string& mine = written[part];
            // Room for the text and width + 2 bytes a row: three columns need two delimiters and
            // CRLF, 4 bytes, and get 5. Quotes can take more, in which case the string simply
            // grows.
            mine.reserve(bytes + (end - begin) * (width + 2));
            CsvRecordWriter<std::string> writer(delimiter, mine);
            for (std::size_t row = 0; row < end - begin; ++row) {
              for (std::size_t c = 0; c < width; ++c) writer.field(cells[row * width + c]);
              writer.end_record();
            }
          },
          threads_for(0));
    }
    std::size_t total = 0;
    for (const std::string& part : written) total += part.size();
    // The bytes object is created at its final size without contents and filled in place, which
    // saves joining the parts in another buffer first. Writing into it is allowed only because no
    // other code has seen it yet.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!out) return Error::fetch();
    char* to = PyBytes_AsString(out.get());
    for (const std::string& part : written) {
      // An empty part is skipped, and `to` then stays where it is.
      if (!part.empty()) std::memcpy(to, part.data(), part.size());
      to += part.size();
    }
    return out;
  });
}

PyMethodDef writer_methods[] = {
    {"field", function_cast<PyCFunction>(writer_field), METH_O,
     "field($self, value, /)\n--\n\nThe text that writes `value` as one field."},
    {"rows", function_cast<PyCFunction>(writer_rows), METH_O,
     "rows($self, rows, /)\n--\n\nThe records of `rows` (sequences of str or None) in UTF-8."},
    {"columns", function_cast<PyCFunction>(writer_columns), METH_O,
     "columns($self, arrays, /)\n--\n\nThe records of equally long Arrow text arrays, row by\n"
     "row, a null written as an empty field."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// As with the reader, the payload type named here must match the one in writer_new and in the size
// of writer_spec.
PyType_Slot writer_slots[] = {
    {Py_tp_doc, const_cast<char*>(writer_doc)},
    {Py_tp_new, slot_cast(writer_new)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<WriterPayload>)},
    {Py_tp_methods, writer_methods},
    {0, nullptr},  // sentinel
};

PyType_Spec writer_spec = {
    .name = "tallio._engine.CsvWriter",
    .basicsize = static_cast<int>(sizeof(Instance<WriterPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = writer_slots,
};

// Both start null and are filled through type_from_spec when add_csv_dialect_types runs.
PyTypeObject* reader_type_object = nullptr;
PyTypeObject* writer_type_object = nullptr;

}  // namespace

// Has external linkage, unlike the method tables above, so the module's setup can reach it from
// another source file. The null entry has to stay last, as CPython reads the table up to it.
PyMethodDef csv_dialect_functions[] = {
    {"csv_read_head", function_cast<PyCFunction>(csv_read_head), METH_VARARGS,
     "csv_read_head($module, fd, pipe, spool, delimiter, title_lines, column, table, "
     "read_bytes, limit, /)\n--\n\nReads the head of the CSV file open on fd, the GIL "
     "released: (bom_ignored, problem,\nparts), problem None or (kind, row, offset, detail), "
     "parts (prelude, header,\nheader_end, delimiter, header_row, names, data_offset, rest) "
     "when there is no problem."},
    {"csv_delimiter_naming", function_cast<PyCFunction>(csv_delimiter_naming), METH_VARARGS,
     "csv_delimiter_naming($module, header, delimiter, column, /)\n--\n\nAnother delimiter whose "
     "split of header names column, or None."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

Outcome<Done> add_csv_dialect_types(PyObject* module) noexcept {
  // The loop works through pointers, so type_from_spec gets the static type variables themselves
  // and not copies.
  for (auto [type_spec, kept] : {std::pair{&reader_spec, &reader_type_object},
                                 std::pair{&writer_spec, &writer_type_object}}) {
    auto type = type_from_spec(*type_spec, *kept);
    if (!type) return type.error();
    // The attribute name is what follows the last dot: "tallio._engine.CsvReader" is added as
    // "CsvReader". A spec name without a dot would give a null pointer here.
    const char* dot = std::strrchr(type_spec->name, '.');
    // PyModule_AddObject takes over a reference only when it succeeds. The one added here is for
    // the module, so that the static pointer keeps its own, and it has to be given back by hand on
    // failure.
    Py_INCREF(*type);
    if (PyModule_AddObject(module, dot + 1, reinterpret_cast<PyObject*>(*type)) != 0) {
      Py_DECREF(*type);
      return Error::fetch();
    }
  }
  return Done{};
}

}  // namespace tallio::py::engine
