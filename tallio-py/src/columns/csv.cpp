// The CSV scanner and the audit counts for the tallio command: the csv_functions table of
// tallio._columns. A scanner and a set of counts are C++ objects held by capsules; every
// buffer is scanned, and its target cells read by the core, with the GIL released.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../convert.hpp"
#include "../frame.hpp"
#include "audit_state.hpp"
#include "columns.hpp"
#include "tallio/csv_scan.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"

namespace tallio::py::columns {
namespace {

constexpr const char* kScannerCapsule = "tallio._columns.CsvScanner";
constexpr const char* kCountsCapsule = "tallio._columns.AuditCounts";

// How the file's bytes become cell text: UTF-8 as it is (checked), or a single-byte
// encoding through a table of the UTF-8 text of each byte (empty and `bad` for bytes the
// encoding leaves undefined).
struct Decoder {
  bool utf8 = true;
  std::array<std::string, 256> text;
  std::array<bool, 256> bad{};
};

// What went wrong in a buffer: a CSV fault, a record of the wrong width, or a byte that is
// not text in the file's encoding.
struct Fault {
  std::string kind;  // "unclosed_quote", ..., "fields", "encoding"
  std::uint64_t row = 0;
  std::uint64_t at = 0;  // offset in the buffer (CSV faults) or in the input (encoding)
  long long detail = 0;  // the field count, or the bad byte (-1: a character cut short)
};

// A scan of one input, carried from buffer to buffer.
struct Scan {
  Scan(char delimiter, std::size_t column, std::size_t width_, std::uint64_t first_row)
      : scanner(delimiter, column, first_row), width(width_) {}
  CsvScanner scanner;
  std::size_t width;
  Decoder decoder;
  Utf8Check utf8;
  std::uint64_t offset = 0;  // bytes fed before the current buffer
  std::string raw;           // the target cell's raw bytes while it is cut across buffers
  std::string text;          // its text: unquoted, in UTF-8
  bool have_cell = false;    // the record in progress has its target cell in `text`
  std::string extra;         // the fields clean adds to the record in progress
  std::optional<Fault> fault;
  bool done = false;  // a second reading has all it needs
  std::uint64_t rows = 0, blank_lines = 0, rewritten = 0;
};

void destroy_scan(PyObject* capsule) noexcept {
  delete static_cast<Scan*>(PyCapsule_GetPointer(capsule, kScannerCapsule));
}

void destroy_counts(PyObject* capsule) noexcept {
  delete static_cast<AuditState*>(PyCapsule_GetPointer(capsule, kCountsCapsule));
}

template <class T>
Outcome<T*> unwrap(PyObject* capsule, const char* name) noexcept {
  void* pointer = PyCapsule_GetPointer(capsule, name);
  if (pointer == nullptr) return Error::fetch();
  return static_cast<T*>(pointer);
}

Outcome<std::string_view> bytes_of(PyObject* object) noexcept {
  if (!PyBytes_Check(object)) return Error::raise(PyExc_TypeError, "expected bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return Error::fetch();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The cell text of a raw field: quotes taken off, doubled quotes undoubled, decoded.
void cell_text(const Decoder& decoder, std::string_view raw, std::string& out) {
  out.clear();
  std::string_view inner = raw;
  const bool quoted = !raw.empty() && raw.front() == '"';
  if (quoted) inner = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
  if (decoder.utf8 && (!quoted || inner.find('"') == std::string_view::npos)) {
    out.assign(inner);  // most cells: nothing to undouble, nothing to decode
    return;
  }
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

// Where a buffer stops being text in the decoder's encoding: an offset, or npos.
std::size_t bad_text_at(Scan& scan, std::string_view buffer, bool last) noexcept {
  if (scan.decoder.utf8) return scan.utf8.check(buffer, last);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (scan.decoder.bad[static_cast<unsigned char>(buffer[i])]) return i;
  }
  return Utf8Check::npos;
}

// The part the audit, the second reading and clean share: cells gathered across pieces,
// records checked against the header's width, blank lines of a wide file let through.
struct RecordCheck {
  Scan& scan;
  std::string_view buffer;
  bool skip = false;  // after a fault

  // The raw bytes of the target cell when `piece` completes it.
  std::string_view gather(std::string_view piece, bool complete) {
    if (complete && scan.raw.empty()) return piece;
    scan.raw.append(piece);
    return scan.raw;
  }
  // Whether a record is a row to count; sets the fault for one of the wrong width.
  bool is_row(std::uint64_t row, std::size_t fields, bool blank) {
    if (blank && scan.width > 1) {
      ++scan.blank_lines;
      return false;
    }
    if (fields != scan.width) {
      scan.fault = Fault{"fields", row, 0, static_cast<long long>(fields)};
      skip = true;
      return false;
    }
    ++scan.rows;
    return true;
  }
};

struct AuditSink : RecordCheck {
  AuditState& state;
  bool recall;
  void cell(std::string_view piece, bool complete) {
    if (skip) return;
    if (!complete) {
      scan.raw.append(piece);
      return;
    }
    cell_text(scan.decoder, gather(piece, complete), scan.text);
    scan.raw.clear();
    scan.have_cell = true;
  }
  void record(std::uint64_t row, std::size_t fields, std::size_t, std::size_t, bool blank) {
    if (skip) return;
    const bool counted = is_row(row, fields, blank);
    if (counted && scan.have_cell) {
      if (!recall) {
        state.add(scan.text, row);
      } else if (!state.recall(scan.text, row)) {
        scan.done = true;
        skip = true;
      }
    }
    scan.have_cell = false;
  }
};

struct CleanSink : RecordCheck {
  bool add_key, add_reason;
  char delimiter;
  std::string& out;
  std::size_t emitted = 0;  // bytes of the buffer written out (or held) so far

  void pass(std::size_t to) {
    if (to > emitted) out.append(buffer.substr(emitted, to - emitted));
    emitted = std::max(emitted, to);
  }
  void cell(std::string_view piece, bool complete) {
    if (skip) return;
    const std::size_t begin = static_cast<std::size_t>(piece.data() - buffer.data());
    pass(begin);
    emitted = begin + piece.size();
    if (!complete) {
      scan.raw.append(piece);
      return;
    }
    const std::string_view raw = gather(piece, complete);
    cell_text(scan.decoder, raw, scan.text);
    const Parsed parsed = parse(scan.text);
    const std::string_view store = parsed.store_form();
    if (parsed.is_gtin() && store != std::string_view(scan.text)) {
      const bool quoted = !raw.empty() && raw.front() == '"';
      if (quoted) out.push_back('"');
      out.append(store);
      if (quoted) out.push_back('"');
      ++scan.rewritten;
    } else {
      out.append(raw);
    }
    std::string& extra = scan.extra;
    extra.clear();
    if (add_key) {
      extra.push_back(delimiter);
      if (const std::optional<Gtin14> gtin = parsed.gtin()) {
        extra.append(GtinKey(*gtin).as_key_str());
      }
    }
    if (add_reason) {
      extra.push_back(delimiter);
      if (const std::optional<Reason> reason = parsed.reason()) extra.append(code(*reason));
    }
    scan.raw.clear();
  }
  void record(std::uint64_t row, std::size_t fields, std::size_t end, std::size_t, bool blank) {
    if (skip) return;
    if (is_row(row, fields, blank)) {
      pass(end);
      out.append(scan.extra);
    }
    scan.extra.clear();
  }
};

// Scans one buffer with `sink`, the GIL released: the text check first, then the records up
// to the first byte that is not text, then the fault, if any, for Python to word.
template <class Sink>
void run_scan(Scan& scan, std::string_view buffer, bool last, Sink& sink) {
  GilReleased released;
  const std::size_t bad = bad_text_at(scan, buffer, last);
  const bool cut = bad != Utf8Check::npos;
  const std::string_view good = cut ? buffer.substr(0, bad) : buffer;
  const CsvFault fault = scan.scanner.scan(good, last && !cut, sink);
  if (fault != CsvFault::none && !scan.fault) {
    scan.fault =
        Fault{std::string(name(fault)), scan.scanner.fault_row(), scan.scanner.fault_at(), 0};
  } else if (cut && !scan.fault) {
    const long long byte = bad < buffer.size() ? static_cast<unsigned char>(buffer[bad]) : -1;
    scan.fault = Fault{"encoding", scan.scanner.row(), scan.offset + bad, byte};
  }
  scan.offset += buffer.size();
}

Outcome<Ref> fault_of(const Scan& scan) noexcept {
  if (!scan.fault) return new_none();
  const Fault& f = *scan.fault;
  Ref tuple =
      Ref::steal(Py_BuildValue("(sKKL)", f.kind.c_str(), static_cast<unsigned long long>(f.row),
                               static_cast<unsigned long long>(f.at), f.detail));
  if (!tuple) return Error::fetch();
  return tuple;
}

Outcome<Decoder> decoder_of(PyObject* table) noexcept {
  Decoder decoder;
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

// csv_scanner(delimiter, column, width, first_row, table) -> capsule
PyObject* csv_scanner(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const char* delimiter = nullptr;
    Py_ssize_t delimiter_size = 0;
    Py_ssize_t column = 0, width = 0;
    unsigned long long first_row = 0;
    PyObject* table = nullptr;
    if (!PyArg_ParseTuple(args, "y#nnKO", &delimiter, &delimiter_size, &column, &width, &first_row,
                          &table)) {
      return Error::fetch();
    }
    if (delimiter_size != 1 || column < 0 || width <= column) {
      return Error::raise(PyExc_ValueError, "a delimiter of one byte and a column in the width");
    }
    auto decoder = decoder_of(table);
    if (!decoder) return decoder.error();
    auto* scan = new Scan(delimiter[0], static_cast<std::size_t>(column),
                          static_cast<std::size_t>(width), first_row);
    scan->decoder = std::move(*decoder);
    Ref capsule = Ref::steal(PyCapsule_New(scan, kScannerCapsule, destroy_scan));
    if (!capsule) {
      delete scan;
      return Error::fetch();
    }
    return capsule;
  });
}

// csv_audit(scanner, data, last, counts, recall) -> fault or None
PyObject* csv_audit(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *data = nullptr, *counts = nullptr;
    int last = 0, recall = 0;
    if (!PyArg_ParseTuple(args, "OOpOp", &capsule, &data, &last, &counts, &recall)) {
      return Error::fetch();
    }
    auto scan = unwrap<Scan>(capsule, kScannerCapsule);
    if (!scan) return scan.error();
    auto state = unwrap<AuditState>(counts, kCountsCapsule);
    if (!state) return state.error();
    auto buffer = bytes_of(data);
    if (!buffer) return buffer.error();
    Scan& s = **scan;
    if (!s.fault && !s.done) {
      AuditSink sink{{s, *buffer}, **state, recall != 0};
      run_scan(s, *buffer, last != 0, sink);
      GilReleased released;
      (*state)->flush();
    }
    return fault_of(s);
  });
}

// csv_clean(scanner, data, last, add_key, add_reason) -> (bytes, fault or None)
PyObject* csv_clean(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *data = nullptr;
    int last = 0, add_key = 0, add_reason = 0;
    const char* delimiter = nullptr;
    Py_ssize_t delimiter_size = 0;
    if (!PyArg_ParseTuple(args, "OOpppy#", &capsule, &data, &last, &add_key, &add_reason,
                          &delimiter, &delimiter_size)) {
      return Error::fetch();
    }
    auto scan = unwrap<Scan>(capsule, kScannerCapsule);
    if (!scan) return scan.error();
    auto buffer = bytes_of(data);
    if (!buffer) return buffer.error();
    if (delimiter_size != 1) return Error::raise(PyExc_ValueError, "a delimiter of one byte");
    Scan& s = **scan;
    std::string out;
    if (!s.fault) {
      out.reserve(buffer->size() + buffer->size() / 8);
      CleanSink sink{{s, *buffer}, add_key != 0, add_reason != 0, delimiter[0], out, 0};
      run_scan(s, *buffer, last != 0, sink);
      if (!sink.skip) sink.pass(buffer->size());
    }
    Ref bytes =
        Ref::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!bytes) return Error::fetch();
    auto fault = fault_of(s);
    if (!fault) return fault.error();
    Ref pair = Ref::steal(PyTuple_Pack(2, bytes.get(), fault->get()));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// csv_stats(scanner) -> (rows, blank_lines, rewritten, bytes scanned)
PyObject* csv_stats(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto scan = unwrap<Scan>(capsule, kScannerCapsule);
    if (!scan) return scan.error();
    const Scan& s = **scan;
    Ref tuple = Ref::steal(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.rows),
                                         static_cast<unsigned long long>(s.blank_lines),
                                         static_cast<unsigned long long>(s.rewritten),
                                         static_cast<unsigned long long>(s.offset)));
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

// audit_counts(examples) -> capsule
PyObject* audit_counts(PyObject*, PyObject* arg) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const Py_ssize_t limit = PyLong_AsSsize_t(arg);
    if (limit == -1 && PyErr_Occurred()) return Error::fetch();
    if (limit < 0) return Error::raise(PyExc_ValueError, "examples must not be negative");
    auto* state = new AuditState(static_cast<std::size_t>(limit));
    Ref capsule = Ref::steal(PyCapsule_New(state, kCountsCapsule, destroy_counts));
    if (!capsule) {
      delete state;
      return Error::fetch();
    }
    return capsule;
  });
}

// The row of each cell: `rows` is the first one's (the others follow) or a list of them.
Outcome<std::vector<std::uint64_t>> rows_of(PyObject* rows, std::size_t count) noexcept {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(count);
  if (PyLong_Check(rows)) {
    const unsigned long long first = PyLong_AsUnsignedLongLong(rows);
    if (PyErr_Occurred()) return Error::fetch();
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
  }
  if (!PyList_Check(rows) || static_cast<std::size_t>(PyList_Size(rows)) != count) {
    return Error::raise(PyExc_ValueError, "rows is a first row number or one number per cell");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long long row =
        PyLong_AsUnsignedLongLong(PyList_GetItem(rows, static_cast<Py_ssize_t>(i)));
    if (PyErr_Occurred()) return Error::fetch();
    numbers.push_back(row);
  }
  return numbers;
}

// audit_add(counts, cells, rows, recall) -> True while a second reading still needs rows
PyObject* audit_add(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *counts = nullptr, *cells = nullptr, *rows = nullptr;
    int recall = 0;
    if (!PyArg_ParseTuple(args, "OO!Op", &counts, &PyList_Type, &cells, &rows, &recall)) {
      return Error::fetch();
    }
    auto state = unwrap<AuditState>(counts, kCountsCapsule);
    if (!state) return state.error();
    auto column = collect(cells);
    if (!column) return column.error();
    auto numbers = rows_of(rows, column->size());
    if (!numbers) return numbers.error();
    bool more = true;
    {
      GilReleased released;
      for (std::size_t i = 0; i < column->size() && more; ++i) {
        if (recall) {
          more = (*state)->recall((*column)[i], (*numbers)[i]);
        } else {
          (*state)->add((*column)[i], (*numbers)[i]);
        }
      }
      (*state)->flush();
    }
    return new_bool(more);
  });
}

// audit_recall_until(counts) -> the last row a second reading must give, 0 for none
PyObject* audit_recall_until(PyObject*, PyObject* counts) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto state = unwrap<AuditState>(counts, kCountsCapsule);
    if (!state) return state.error();
    return new_int((*state)->recall_until());
  });
}

Outcome<Ref> text(std::string_view utf8) noexcept {
  Ref str = Ref::steal(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
  if (!str) return Error::fetch();
  return str;
}

Outcome<Ref> gtin_text(std::uint64_t value) noexcept {
  char digits[15] = {};
  for (int i = 13; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return text(std::string_view(digits, 14));
}

Outcome<Ref> example_list(const std::vector<Example>& examples, std::size_t limit,
                          const std::vector<Example>* more = nullptr) noexcept {
  std::vector<const Example*> all;
  for (const Example& e : examples) all.push_back(&e);
  if (more != nullptr) {
    for (const Example& e : *more) all.push_back(&e);
  }
  if (all.size() > limit) all.resize(limit);
  return new_list(all.size(), [&](std::size_t i) -> Outcome<Ref> {
    auto raw = text(all[i]->raw);
    if (!raw) return raw.error();
    Ref pair =
        Ref::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(all[i]->row), raw->get()));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// (count, [(row, raw)...]) for a tally; with gtins, (row, raw, gtin) triples.
Outcome<Ref> tally_tuple(const Tally& tally, bool with_gtin) noexcept {
  auto examples = new_list(tally.examples.size(), [&](std::size_t i) -> Outcome<Ref> {
    auto raw = text(tally.examples[i].raw);
    if (!raw) return raw.error();
    Ref item;
    if (with_gtin) {
      auto gtin = gtin_text(tally.gtins[i]);
      if (!gtin) return gtin.error();
      item =
          Ref::steal(Py_BuildValue("(KOO)", static_cast<unsigned long long>(tally.examples[i].row),
                                   raw->get(), gtin->get()));
    } else {
      item = Ref::steal(Py_BuildValue(
          "(KO)", static_cast<unsigned long long>(tally.examples[i].row), raw->get()));
    }
    if (!item) return Error::fetch();
    return item;
  });
  if (!examples) return examples.error();
  Ref tuple = Ref::steal(
      Py_BuildValue("(KO)", static_cast<unsigned long long>(tally.count), examples->get()));
  if (!tuple) return Error::fetch();
  return tuple;
}

Outcome<Ref> shown_tuple(const AuditState& state, const Shown& shown) noexcept {
  const GtinTable::Entry& entry = state.table_[shown.index];
  auto gtin = gtin_text(entry.word & GtinTable::kValue);
  if (!gtin) return gtin.error();
  auto examples = example_list(shown.before, state.limit_, &shown.after);
  if (!examples) return examples.error();
  Ref tuple = Ref::steal(Py_BuildValue(
      "(OKO)", gtin->get(), static_cast<unsigned long long>(entry.count), examples->get()));
  if (!tuple) return Error::fetch();
  return tuple;
}

struct Builder {
  Ref dict = Ref::steal(PyDict_New());
  Outcome<Done> set(const char* key, Outcome<Ref> value) noexcept {
    if (!value) return value.error();
    if (PyDict_SetItemString(dict.get(), key, value->get()) != 0) return Error::fetch();
    return Done{};
  }
};

#define TALLIO_SET(builder, key, value)         \
  do {                                          \
    auto done_ = (builder).set((key), (value)); \
    if (!done_) return done_.error();           \
  } while (false)

template <std::size_t N>
Outcome<Ref> tallies(const std::array<Tally, N>& all, bool with_gtin) noexcept {
  return new_list(N, [&](std::size_t i) { return tally_tuple(all[i], with_gtin); });
}

// audit_report(counts) -> dict of plain data (see tallio/cli/audit.py)
PyObject* audit_report(PyObject*, PyObject* counts) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto unwrapped = unwrap<AuditState>(counts, kCountsCapsule);
    if (!unwrapped) return unwrapped.error();
    const AuditState& state = **unwrapped;
    Builder out;
    if (!out.dict) return Error::fetch();
    TALLIO_SET(out, "rows", new_int(state.rows_));
    TALLIO_SET(out, "gtins", new_int(state.gtins_));
    TALLIO_SET(out, "refused", tallies(state.refused_, false));
    TALLIO_SET(out, "cleaned", tally_tuple(state.cleaned_, false));
    TALLIO_SET(out, "cleaning", tallies(state.cleaning_, false));
    TALLIO_SET(out, "encodings",
               new_list(4, [&](std::size_t i) { return new_int(state.encodings_[i]); }));
    TALLIO_SET(
        out, "allocations",
        new_list(state.allocation_order_.size(), [&](std::size_t i) -> Outcome<Ref> {
          const Allocation a = state.allocation_order_[i];
          auto n = text(name(a));
          if (!n) return n.error();
          auto d = text(description(a));
          if (!d) return d.error();
          Ref t = Ref::steal(Py_BuildValue(
              "(OOK)", n->get(), d->get(),
              static_cast<unsigned long long>(state.allocations_[static_cast<std::size_t>(a)])));
          if (!t) return Error::fetch();
          return t;
        }));
    TALLIO_SET(out, "wrong_check_digits", tally_tuple(state.wrong_check_digits_, true));
    TALLIO_SET(out, "guesses", tallies(state.guesses_, true));

    // Repeats and collisions over the whole table: one pass, no memory of its own.
    std::uint64_t repeated = 0, repeated_rows = 0, keys = 0, colliding_rows = 0;
    {
      GilReleased released;
      const GtinTable& table = state.table_;
      for (std::size_t i = 0; i < table.size(); ++i) {
        const GtinTable::Entry& e = table[i];
        if (e.count > 1) {
          ++repeated;
          repeated_rows += e.count;
        }
        if ((e.word & GtinTable::kCollides) != 0) {
          colliding_rows += e.count;
          if (table.first_of_key(e.word & GtinTable::kValue) == i) ++keys;
        }
      }
    }
    auto repeats = new_list(state.repeats_.size(),
                            [&](std::size_t i) { return shown_tuple(state, state.repeats_[i]); });
    if (!repeats) return repeats.error();
    Ref repeats_tuple =
        Ref::steal(Py_BuildValue("(KKO)", static_cast<unsigned long long>(repeated),
                                 static_cast<unsigned long long>(repeated_rows), repeats->get()));
    if (!repeats_tuple) return Error::fetch();
    TALLIO_SET(out, "repeats", std::move(repeats_tuple));

    auto groups = new_list(state.groups_.size(), [&](std::size_t i) -> Outcome<Ref> {
      const KeyGroup& group = state.groups_[i];
      auto key = gtin_text(group.key * 10);
      if (!key) return key.error();
      auto members = new_list(group.members.size(),
                              [&](std::size_t j) { return shown_tuple(state, group.members[j]); });
      if (!members) return members.error();
      Ref t = Ref::steal(Py_BuildValue("(OO)", key->get(), members->get()));
      if (!t) return Error::fetch();
      return t;
    });
    if (!groups) return groups.error();
    Ref collisions =
        Ref::steal(Py_BuildValue("(KKO)", static_cast<unsigned long long>(keys),
                                 static_cast<unsigned long long>(colliding_rows), groups->get()));
    if (!collisions) return Error::fetch();
    TALLIO_SET(out, "collisions", std::move(collisions));
    TALLIO_SET(out, "distinct_gtins", new_int(state.table_.size()));
    return std::move(out.dict);
  });
}

#undef TALLIO_SET

}  // namespace

PyMethodDef csv_functions[] = {
    {"csv_scanner", function_cast<PyCFunction>(csv_scanner), METH_VARARGS,
     "csv_scanner($module, delimiter, column, width, first_row, table, /)\n--\n\n"
     "A scanner of CSV records after the header (a capsule)."},
    {"csv_audit", function_cast<PyCFunction>(csv_audit), METH_VARARGS,
     "csv_audit($module, scanner, data, last, counts, recall, /)\n--\n\n"
     "Counts the target cells of the records in data; the fault, if any."},
    {"csv_clean", function_cast<PyCFunction>(csv_clean), METH_VARARGS,
     "csv_clean($module, scanner, data, last, add_key, add_reason, delimiter, /)\n--\n\n"
     "data with the target cells in their store form, and the fault, if any."},
    {"csv_stats", function_cast<PyCFunction>(csv_stats), METH_O,
     "csv_stats($module, scanner, /)\n--\n\n(rows, blank_lines, rewritten, bytes scanned)."},
    {"csv_record_end", function_cast<PyCFunction>(csv_record_end), METH_VARARGS,
     "csv_record_end($module, data, delimiter, last, /)\n--\n\nWhere the first record of data "
     "ends."},
    {"audit_counts", function_cast<PyCFunction>(audit_counts), METH_O,
     "audit_counts($module, examples, /)\n--\n\nEmpty audit counts (a capsule)."},
    {"audit_add", function_cast<PyCFunction>(audit_add), METH_VARARGS,
     "audit_add($module, counts, cells, rows, recall, /)\n--\n\nCounts a list of cells."},
    {"audit_recall_until", function_cast<PyCFunction>(audit_recall_until), METH_O,
     "audit_recall_until($module, counts, /)\n--\n\nThe last row a second reading must give."},
    {"audit_report", function_cast<PyCFunction>(audit_report), METH_O,
     "audit_report($module, counts, /)\n--\n\nThe counts as plain data."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns
