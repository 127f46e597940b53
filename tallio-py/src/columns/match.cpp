// Joins on the GTINs' match key: the match_functions table of tallio._columns. Two Arrow
// columns: the cells of both sides read into GTIN numbers on threads, joined by the core,
// the result a struct column of row pairs and kinds. The command's sides: GTIN numbers
// gathered from lists and Arrow columns (CSV: csv.cpp), joined into counts and first rows.
#include "tallio/match.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../convert.hpp"
#include "arrow_import.hpp"
#include "arrow_input.hpp"
#include "arrow_output.hpp"
#include "audit_run.hpp"
#include "columns.hpp"
#include "kernels.hpp"
#include "match_side.hpp"

namespace tallio::py::columns {
namespace {

namespace ar = tallio::arrow;

constexpr const char* match_doc =
    "arrow_match(left, right, region, threads, whole=False, /)\n--\n\n"
    "Joins two Arrow columns (each a stream capsule or a schema and array capsule pair) on\n"
    "the match key: a struct column of left and right row numbers (null for the side a row\n"
    "does not have) and the match kind. region is None or a region code; whole: a cell\n"
    "whose reading lost information holds no GTIN.";
constexpr const char* match_kinds_doc =
    "match_kinds()\n--\n\nThe names of the match kinds, in the order of their codes.";

// Cells per task while reading a side.
constexpr std::int64_t cells_per_task = 64 * 1024;

// A run of cells of one chunk, and where its first cell stands among the side's rows.
struct Task {
  std::size_t chunk;
  std::int64_t begin;
  std::int64_t end;
  std::size_t first_row;
};

// The GTIN number of every cell of `chunks`, in row order (a null cell holds none), read on
// up to `threads` of the shared workers; `whole`: none for a cell whose reading lost
// information (as the command matches). Every cell is checked before any is read; a column
// whose buffers break the format leaves `malformed` set. Throws std::bad_alloc.
std::vector<std::uint64_t> gtin_numbers(const std::vector<ar::Column>& chunks, unsigned threads,
                                        std::string& malformed, bool whole = false) {
  std::vector<Task> tasks;
  std::size_t rows = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (auto error = ar::check_column(chunks[c])) {
      malformed = "malformed Arrow array: " + *error;
      return {};
    }
    for (std::int64_t at = 0; at < chunks[c].length; at += cells_per_task) {
      const std::int64_t end = std::min(chunks[c].length, at + cells_per_task);
      tasks.push_back({c, at, end, rows + static_cast<std::size_t>(at)});
    }
    rows += static_cast<std::size_t>(chunks[c].length);
  }
  std::vector<std::uint64_t> numbers(rows);
  const std::size_t workers = std::clamp<std::size_t>(tasks.size(), 1, std::max(1u, threads));
  std::vector<std::optional<std::string>> errors(workers);
  shared_workers().run(workers, [&](std::size_t w, unsigned) {
    for (std::size_t t = w; t < tasks.size() && !errors[w]; t += workers) {
      const Task& task = tasks[t];
      const ar::Column& chunk = chunks[task.chunk];
      errors[w] = ar::check_cells(chunk, task.begin, task.end);
      if (errors[w]) return;
      std::uint64_t* out = numbers.data() + task.first_row - static_cast<std::size_t>(task.begin);
      const bool read = ar::for_each_cell(
          chunk, task.begin, task.end, [&](std::int64_t i, std::string_view text, bool valid) {
            if (!valid) {
              out[i] = tallio::no_gtin;
            } else {
              out[i] = whole ? tallio::whole_gtin_number(text) : tallio::gtin_number(text);
            }
          });
      if (!read) errors[w] = std::string(ar::changed_index_message);
    }
  });
  for (const auto& error : errors) {
    if (error) {
      malformed = "malformed Arrow array: " + *error;
      return {};
    }
  }
  return numbers;
}

std::size_t bitmap_bytes(std::size_t length) { return (length + 63) / 64 * 8; }

// A row number column of one slice: int64, null where the row has no such side.
std::shared_ptr<ar::Node> row_column(const std::vector<MatchRow>& rows, bool left) {
  auto node = std::make_shared<ar::Node>();
  node->length = static_cast<std::int64_t>(rows.size());
  ar::Buffer validity = ar::Buffer::allocate(bitmap_bytes(rows.size()), true);
  ar::Buffer values = ar::Buffer::allocate(8 * rows.size(), false);
  auto* bits = reinterpret_cast<std::uint8_t*>(validity.data());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t row = left ? rows[i].left : rows[i].right;
    const auto value = static_cast<std::int64_t>(row == no_row ? 0 : row);
    std::memcpy(values.data() + 8 * i, &value, 8);
    if (row == no_row) {
      ++node->null_count;
    } else {
      bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
  }
  node->buffers.push_back(node->null_count > 0 ? std::move(validity) : ar::Buffer());
  node->buffers.push_back(std::move(values));
  return node;
}

// The result as Arrow: one struct array per non-empty slice of the join.
ar::Output match_output(const MatchSlices& result, unsigned threads) {
  ar::Output output;
  auto field = std::make_shared<ar::Field>();
  field->format = "+s";
  field->nullable = false;
  for (const char* side : {"left", "right"}) {
    auto child = std::make_shared<ar::Field>();
    child->format = "l";
    child->name = side;
    field->children.push_back(std::move(child));
  }
  auto kind = std::make_shared<ar::Field>();
  kind->format = "c";
  kind->name = "match";
  kind->nullable = false;
  auto names = std::make_shared<ar::Field>();
  names->format = "u";
  names->nullable = false;
  kind->dictionary = std::move(names);
  field->children.push_back(std::move(kind));
  output.field = std::move(field);

  const std::shared_ptr<const ar::Node> dictionary = ar::code_dictionary(match_kind_names);
  std::vector<const std::vector<MatchRow>*> slices;
  for (const auto& slice : result.slices) {
    if (!slice.empty()) slices.push_back(&slice);
  }
  std::vector<std::shared_ptr<const ar::Node>> chunks(slices.size());
  const std::size_t workers = std::clamp<std::size_t>(slices.size(), 1, std::max(1u, threads));
  shared_workers().run(workers, [&](std::size_t w, unsigned) {
    for (std::size_t s = w; s < slices.size(); s += workers) {
      const std::vector<MatchRow>& rows = *slices[s];
      auto codes = std::make_shared<ar::Node>();
      codes->length = static_cast<std::int64_t>(rows.size());
      ar::Buffer values = ar::Buffer::allocate(rows.size(), false);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        values.data()[i] = static_cast<char>(rows[i].kind);
      }
      codes->buffers.emplace_back();
      codes->buffers.push_back(std::move(values));
      codes->dictionary = dictionary;
      auto row = std::make_shared<ar::Node>();
      row->length = static_cast<std::int64_t>(rows.size());
      row->buffers.emplace_back();
      row->children = {row_column(rows, true), row_column(rows, false), std::move(codes)};
      chunks[s] = std::move(row);
    }
  });
  output.chunks = std::move(chunks);
  return output;
}

// arrow_match(left, right, region, threads) -> ArrowColumn of struct<left, right, match>
PyObject* arrow_match(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* left_source = nullptr;
    PyObject* right_source = nullptr;
    PyObject* region_arg = nullptr;
    unsigned int threads = 1;
    int whole = 0;  // the command's join: no GTIN for a cell whose reading lost information
    if (!PyArg_ParseTuple(args, "OOOI|p:arrow_match", &left_source, &right_source, &region_arg,
                          &threads, &whole)) {
      return Error::fetch();
    }
    std::optional<Region> region;
    if (region_arg != Py_None) {
      auto known = region_of(region_arg);
      if (!known) return known.error();
      region = *known;
    }
    Imported left;
    auto imported = import_source(left_source, left);
    if (!imported) return imported.error();
    Imported right;
    imported = import_source(right_source, right);
    if (!imported) return imported.error();
    threads = threads == 0 ? 1 : threads_for(threads);
    std::string malformed;
    ar::Output output;
    {
      const GilReleased released;  // the imported buffers and the result are ours alone
      const auto left_numbers = gtin_numbers(left.chunks, threads, malformed, whole != 0);
      if (malformed.empty()) {
        const auto right_numbers = gtin_numbers(right.chunks, threads, malformed, whole != 0);
        if (malformed.empty()) {
          output = match_output(
              tallio::match(left_numbers, right_numbers, region, shared_workers(), threads),
              threads);
        }
      }
    }
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    return new_arrow_column(output.field, std::move(output.chunks));
  });
}

PyObject* match_kinds(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(match_kind_names.size())));
    if (!names) return Error::api_failed();
    for (std::size_t i = 0; i < match_kind_names.size(); ++i) {
      auto name = new_str(match_kind_names[i]);
      if (!name) return name.error();
      PyTuple_SetItem(names.get(), static_cast<Py_ssize_t>(i), name->release());
    }
    return names;
  });
}

void destroy_side(PyObject* capsule) noexcept {
  auto* side = static_cast<MatchSide*>(PyCapsule_GetPointer(capsule, match_side_capsule));
  if (side != nullptr) Py_XDECREF(side->run_owner);
  delete side;
}

PyObject* match_side(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto side = std::make_unique<MatchSide>();
    Ref capsule = Ref::steal(PyCapsule_New(side.get(), match_side_capsule, destroy_side));
    if (!capsule) return Error::fetch();
    static_cast<void>(side.release());  // the capsule owns it now
    return capsule;
  });
}

// Appends the row numbers of `count` new rows (rows_of reads them).
Outcome<Done> add_rows(MatchSide& side, PyObject* rows, std::size_t count) {
  auto numbers = rows_of(rows, count);
  if (!numbers) return numbers.error();
  side.rows.insert(side.rows.end(), numbers->begin(), numbers->end());
  return Done{};
}

// match_side_add(side, cells, rows): the GTIN numbers of a list of cells
PyObject* match_side_add(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *cells = nullptr, *rows = nullptr;
    if (!PyArg_ParseTuple(args, "OO!O:match_side_add", &capsule, &PyList_Type, &cells, &rows)) {
      return Error::fetch();
    }
    auto side = match_side_of(capsule);
    if (!side) return side.error();
    auto column = collect(cells);
    if (!column) return column.error();
    auto added = add_rows(**side, rows, column->size());
    if (!added) return added.error();
    {
      const GilReleased released;
      for (std::size_t i = 0; i < column->size(); ++i) {
        (*side)->gtins.push_back(tallio::whole_gtin_number((*column)[i]));
      }
      take_window(**side);
    }
    return new_none();
  });
}

// match_side_add_arrow(side, source, first_row): the GTIN numbers of an Arrow column
PyObject* match_side_add_arrow(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *source = nullptr, *first = nullptr;
    if (!PyArg_ParseTuple(args, "OOO!:match_side_add_arrow", &capsule, &source, &PyLong_Type,
                          &first)) {
      return Error::fetch();
    }
    auto side = match_side_of(capsule);
    if (!side) return side.error();
    Imported in;
    auto imported = import_source(source, in);
    if (!imported) return imported.error();
    std::string malformed;
    std::vector<std::uint64_t> numbers;
    {
      const GilReleased released;
      numbers = gtin_numbers(in.chunks, threads_for(0), malformed, true);
    }
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    auto added = add_rows(**side, first, numbers.size());
    if (!added) return added.error();
    (*side)->gtins.insert((*side)->gtins.end(), numbers.begin(), numbers.end());
    {
      const GilReleased released;
      take_window(**side);
    }
    return new_none();
  });
}

// The row number and GTIN of a row, as Python values (None for no row, or no GTIN).
Outcome<Ref> row_and_gtin(std::uint64_t row, std::uint64_t gtin) {
  Ref pair = Ref::steal(PyTuple_New(2));
  if (!pair) return Error::api_failed();
  if (row == no_row) {
    PyTuple_SetItem(pair.get(), 0, new_none().release());
    PyTuple_SetItem(pair.get(), 1, new_none().release());
    return pair;
  }
  auto number = new_int(row);
  if (!number) return number.error();
  PyTuple_SetItem(pair.get(), 0, number->release());
  if (gtin == no_gtin) {
    PyTuple_SetItem(pair.get(), 1, new_none().release());
    return pair;
  }
  char digits[14];
  std::uint64_t rest = gtin;
  for (int i = 13; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
  auto text = new_str(std::string_view(digits, 14));
  if (!text) return text.error();
  PyTuple_SetItem(pair.get(), 1, text->release());
  return pair;
}

constexpr const char* run_capsule = "tallio._columns.MatchRun";

}  // namespace

// A join of the command: the side held in the table, the stream the other side's windows go
// through, and the row number and GTIN of each streamed row shown among the first rows.
struct MatchRun {
  MatchRun(MatchSide built_side, bool left, std::optional<Region> region, Workers& workers,
           unsigned threads, std::size_t examples)
      : built(std::move(built_side)),
        built_is_left(left),
        stream(built.gtins, left, region, workers, threads, examples) {}
  MatchSide built;
  bool built_is_left;
  MatchStream stream;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> shown;  // index: row, GTIN
  // With `keep_rows` (for the joined rows of -o), the row number of every streamed row.
  bool keep_rows = false;
  std::vector<std::uint64_t> streamed_rows;
};

void take_window(MatchSide& side) {
  if (side.run == nullptr || side.gtins.empty()) return;
  MatchRun& run = *side.run;
  const std::uint64_t first = run.stream.rows();
  run.stream.add(side.gtins);
  // The streamed rows among the first rows kept: their row numbers and GTINs, while the
  // window still holds them.
  for (const auto& rows : run.stream.summary().examples) {
    for (const MatchRow& r : rows) {
      const std::uint64_t index = run.built_is_left ? r.right : r.left;
      if (index != no_row && index >= first) {
        run.shown[index] = {side.rows[index - first], side.gtins[index - first]};
      }
    }
  }
  if (run.keep_rows)
    run.streamed_rows.insert(run.streamed_rows.end(), side.rows.begin(), side.rows.end());
  side.gtins.clear();
  side.rows.clear();
}

namespace {

void destroy_run(PyObject* capsule) noexcept {
  delete static_cast<MatchRun*>(PyCapsule_GetPointer(capsule, run_capsule));
}

// match_stream(built, built_is_left, region, threads, examples, streamed) -> run: the built
// side's rows go into the join's table (the side is left empty); `streamed` then hands its
// windows to the join as they are read.
PyObject* match_stream(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *built_capsule = nullptr, *region_arg = nullptr, *streamed_capsule = nullptr;
    int built_is_left = 0;
    unsigned int threads = 0;
    Py_ssize_t examples = 0;
    int keep_rows = 0;
    if (!PyArg_ParseTuple(args, "OpOInO|p:match_stream", &built_capsule, &built_is_left,
                          &region_arg, &threads, &examples, &streamed_capsule, &keep_rows)) {
      return Error::fetch();
    }
    auto built = match_side_of(built_capsule);
    if (!built) return built.error();
    auto streamed = match_side_of(streamed_capsule);
    if (!streamed) return streamed.error();
    if (*built == *streamed || (*streamed)->run != nullptr || !(*streamed)->gtins.empty()) {
      return Error::raise(PyExc_ValueError, "the streamed side must be new and another side");
    }
    std::optional<Region> region;
    if (region_arg != Py_None) {
      auto known = region_of(region_arg);
      if (!known) return known.error();
      region = *known;
    }
    std::unique_ptr<MatchRun> run;
    {
      const GilReleased released;
      run = std::make_unique<MatchRun>(std::move(**built), built_is_left != 0, region,
                                       shared_workers(), threads_for(threads),
                                       static_cast<std::size_t>(examples < 0 ? 0 : examples));
    }
    **built = MatchSide{};
    run->keep_rows = keep_rows != 0;
    Ref capsule = Ref::steal(PyCapsule_New(run.get(), run_capsule, destroy_run));
    if (!capsule) return Error::fetch();
    (*streamed)->run = run.release();  // the capsule owns it now
    (*streamed)->run_owner = Ref::borrow(capsule.get()).release();
    return capsule;
  });
}

// match_rows(run) -> (left rows, right rows): the row number of every row of each side, in
// the order the sides handed them over (the streamed side's kept only with keep_rows)
PyObject* match_rows(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto* run = static_cast<MatchRun*>(PyCapsule_GetPointer(capsule, run_capsule));
    if (run == nullptr) return Error::fetch();
    const auto as_list = [](const std::vector<std::uint64_t>& rows) {
      return new_list(rows.size(), [&](std::size_t i) { return new_int(rows[i]); });
    };
    auto built = as_list(run->built.rows);
    if (!built) return built.error();
    auto streamed = as_list(run->streamed_rows);
    if (!streamed) return streamed.error();
    Ref pair = Ref::steal(run->built_is_left ? PyTuple_Pack(2, built->get(), streamed->get())
                                             : PyTuple_Pack(2, streamed->get(), built->get()));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// match_finish(run) -> {kind: (count, [((row, gtin), (row, gtin)), ...])}, left then right
PyObject* match_finish(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto* run = static_cast<MatchRun*>(PyCapsule_GetPointer(capsule, run_capsule));
    if (run == nullptr) return Error::fetch();
    MatchSummary summary;
    {
      const GilReleased released;
      summary = run->stream.finish();
    }
    const auto side_of_row = [&](std::uint64_t index, bool built) -> Outcome<Ref> {
      if (index == no_row) return row_and_gtin(no_row, no_gtin);
      if (built) return row_and_gtin(run->built.rows[index], run->built.gtins[index]);
      const auto& [row, gtin] = run->shown.at(index);
      return row_and_gtin(row, gtin);
    };
    Ref out = Ref::steal(PyDict_New());
    if (!out) return Error::api_failed();
    for (std::size_t k = 0; k < match_kind_names.size(); ++k) {
      auto shown = new_list(summary.examples[k].size(), [&](std::size_t i) -> Outcome<Ref> {
        const MatchRow& r = summary.examples[k][i];
        auto l = side_of_row(r.left, run->built_is_left);
        if (!l) return l.error();
        auto rr = side_of_row(r.right, !run->built_is_left);
        if (!rr) return rr.error();
        Ref pair = Ref::steal(PyTuple_New(2));
        if (!pair) return Error::api_failed();
        PyTuple_SetItem(pair.get(), 0, l->release());
        PyTuple_SetItem(pair.get(), 1, rr->release());
        return pair;
      });
      if (!shown) return shown.error();
      auto count = new_int(summary.counts[k]);
      if (!count) return count.error();
      Ref entry = Ref::steal(PyTuple_New(2));
      if (!entry) return Error::api_failed();
      PyTuple_SetItem(entry.get(), 0, count->release());
      PyTuple_SetItem(entry.get(), 1, shown->release());
      const std::string name(match_kind_names[k]);
      if (PyDict_SetItemString(out.get(), name.c_str(), entry.get()) != 0) return Error::fetch();
    }
    // The key on many rows that gives the most pairs, as its match key, and its rows on
    // the left and the right; None when no key stands on many rows.
    Ref widest = Ref::borrow(Py_None);
    if (summary.widest_key != no_gtin) {
      char digits[15] = {};
      std::uint64_t value = summary.widest_key * 10;
      for (int i = 13; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
      const auto built = static_cast<unsigned long long>(summary.widest_built);
      const auto streamed = static_cast<unsigned long long>(summary.widest_streamed);
      widest = Ref::steal(Py_BuildValue("(sKK)", digits, run->built_is_left ? built : streamed,
                                        run->built_is_left ? streamed : built));
      if (!widest) return Error::fetch();
    }
    if (PyDict_SetItemString(out.get(), "widest", widest.get()) != 0) return Error::fetch();
    return out;
  });
}

}  // namespace

PyMethodDef match_functions[] = {
    {"arrow_match", function_cast<PyCFunction>(arrow_match), METH_VARARGS, match_doc},
    {"match_kinds", function_cast<PyCFunction>(match_kinds), METH_NOARGS, match_kinds_doc},
    {"match_side", function_cast<PyCFunction>(match_side), METH_NOARGS,
     "match_side()\n--\n\nA new side of the command's match: the GTIN numbers of its rows."},
    {"match_side_add", function_cast<PyCFunction>(match_side_add), METH_VARARGS,
     "match_side_add($module, side, cells, rows, /)\n--\n\nAdds a list of cells to a side."},
    {"match_side_add_arrow", function_cast<PyCFunction>(match_side_add_arrow), METH_VARARGS,
     "match_side_add_arrow($module, side, source, first_row, /)\n--\n\n"
     "Adds the cells of an Arrow column (capsules) to a side."},
    {"match_stream", function_cast<PyCFunction>(match_stream), METH_VARARGS,
     "match_stream($module, built, built_is_left, region, threads, examples, streamed, "
     "keep_rows=False, /)\n--\n\nA join: the built side's rows in its table; the streamed side's "
     "windows go\n"
     "through it as they are read. threads 0: the process's own (TALLIO_THREADS when set).\n"
     "keep_rows: keep the streamed rows' numbers, for match_rows."},
    {"match_rows", function_cast<PyCFunction>(match_rows), METH_O,
     "match_rows($module, run, /)\n--\n\nThe row numbers of every row of the left side and of the "
     "right (the streamed side's kept only when the run keeps rows)."},
    {"match_finish", function_cast<PyCFunction>(match_finish), METH_O,
     "match_finish($module, run, /)\n--\n\n"
     "Per kind, its count and its first rows as ((row, gtin), (row, gtin)), left then right;\n"
     "'widest': the key on many rows with the most pairs, (key, left rows, right rows), or None."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns
