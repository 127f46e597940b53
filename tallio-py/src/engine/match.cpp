// Joins on the GTINs' match key in tallio._engine. arrow_match: two Arrow columns, the
// cells of both sides read into GTIN numbers on threads, joined by the core, the result a
// struct column of row pairs and kinds. The Join type: the command's join, its sides' GTIN
// numbers gathered from lists and Arrow columns (CSV: csv.cpp), joined into counts and
// first rows, and the report of them.
#include "tallio/match.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../class_support.hpp"
#include "../convert.hpp"
#include "arrow_import.hpp"
#include "arrow_input.hpp"
#include "arrow_output.hpp"
#include "audit_run.hpp"
#include "engine.hpp"
#include "kernels.hpp"
#include "match_side.hpp"
#include "tallio/csv_dialect.hpp"
#include "tallio/file_reader.hpp"

namespace tallio::py::engine {
namespace {

namespace ar = tallio::arrow;

constexpr const char* match_doc =
    "arrow_match(left, right, region, threads, whole=False, ordered=False, /)\n--\n\n"
    "Joins two Arrow columns (each a stream capsule or a schema and array capsule pair) on\n"
    "the match key: a struct column of left and right row numbers (null for the side a row\n"
    "does not have) and the match kind. region is None or a region code; whole: a cell\n"
    "whose reading lost information holds no GTIN; ordered: the rows in the order of the\n"
    "joined rows (the pairs by left row then right row, then the left rows alone, then the\n"
    "right ones).";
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

// `rows` cut into up to `threads` slices, in order, for match_output's chunks.
MatchSlices in_slices(const std::vector<MatchRow>& rows, unsigned threads) {
  MatchSlices out;
  const std::size_t count =
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, rows.size()));
  for (std::size_t s = 0; s < count; ++s) {
    out.slices.emplace_back(
        rows.begin() + static_cast<std::ptrdiff_t>(rows.size() * s / count),
        rows.begin() + static_cast<std::ptrdiff_t>(rows.size() * (s + 1) / count));
  }
  return out;
}

// arrow_match(left, right, region, threads, whole, ordered) -> ArrowColumn of
// struct<left, right, match>
PyObject* arrow_match(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* left_source = nullptr;
    PyObject* right_source = nullptr;
    PyObject* region_arg = nullptr;
    unsigned int threads = 1;
    int whole = 0;  // the command's join: no GTIN for a cell whose reading lost information
    int ordered = 0;
    if (!PyArg_ParseTuple(args, "OOOI|pp:arrow_match", &left_source, &right_source, &region_arg,
                          &threads, &whole, &ordered)) {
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
          MatchSlices joined =
              tallio::match(left_numbers, right_numbers, region, shared_workers(), threads);
          if (ordered != 0) joined = in_slices(joined_order(joined), threads);
          output = match_output(joined, threads);
        }
      }
    }
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    return new_arrow_column(output.field, std::move(output.chunks));
  });
}

// A GTIN number's fourteen digits, or None for no GTIN.
Outcome<Ref> gtin_text(std::uint64_t gtin) noexcept {
  if (gtin == no_gtin) return new_none();
  char digits[14];
  std::uint64_t rest = gtin;
  for (int i = 13; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
  return new_str(std::string_view(digits, 14));
}

// A dict from (key, value) pairs, in their order.
Outcome<Ref> new_dict(std::initializer_list<std::pair<const char*, Ref>> items) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Error::api_failed();
  for (const auto& [key, value] : items) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) return Error::fetch();
  }
  return dict;
}

// A row of one side as the report shows it: its row number and GTIN, or none.
struct ShownRow {
  std::uint64_t row = no_row;
  std::uint64_t gtin = no_gtin;
};

}  // namespace

// A join of the command: the side held in the table, the stream the other side's windows go
// through, and what the report shows of them. Lives behind a Join object, which never
// moves it: the stream reads the built side's GTIN numbers in place.
struct JoinState {
  enum class Stage : std::uint8_t { building, streaming, finished, failed };

  JoinState(bool left, std::optional<Region> in_region, std::size_t shown_examples, bool keep)
      : built_is_left(left), region(in_region), examples(shown_examples), keep_rows(keep) {}

  [[nodiscard]] MatchSide& side(bool left) noexcept {
    return left == built_is_left ? built : streamed;
  }

  bool built_is_left;
  std::optional<Region> region;
  std::size_t examples;
  bool keep_rows;  // every streamed row's number and GTIN, for the joined rows of -o
  Stage stage = Stage::building;
  bool busy = false;  // a call works on it with the GIL released
  MatchSide built;
  MatchSide streamed;  // one window at a time
  std::optional<MatchStream> stream;
  std::map<std::uint64_t, ShownRow> shown;  // the streamed rows among the first rows kept
  std::vector<std::uint64_t> streamed_rows;
  std::vector<std::uint64_t> streamed_gtins;  // with keep_rows, for the joined rows
  MatchSummary summary;
  // Once finished: the rows of each kind's examples, left and right.
  std::array<std::vector<std::pair<ShownRow, ShownRow>>, match_kind_names.size()> examples_shown;
  MatchSide* again = nullptr;  // the side being read again
};

void MatchSide::pick(std::string_view cell, std::uint64_t row) {
  const auto at = std::lower_bound(wanted.begin(), wanted.end(), row);
  if (at == wanted.end() || *at != row) return;
  const auto i = static_cast<std::size_t>(at - wanted.begin());
  if (found[i] != 0) return;
  raws[i].assign(cell);
  found[i] = 1;
}

bool MatchSide::wants() const noexcept {
  return std::find(found.begin(), found.end(), std::uint8_t{0}) != found.end();
}

void take_window(MatchSide& side) {
  if (side.join == nullptr || side.picking) return;
  JoinState& join = *side.join;
  try {
    if (!side.gtins.empty()) {
      const std::uint64_t first = join.stream->rows();
      join.stream->add(side.gtins);
      // The streamed rows among the first rows kept: their row numbers and GTINs, while
      // the window still holds them.
      for (const auto& rows : join.stream->summary().examples) {
        for (const MatchRow& r : rows) {
          const std::uint64_t index = join.built_is_left ? r.right : r.left;
          if (index != no_row && index >= first) {
            join.shown[index] = {side.rows[index - first], side.gtins[index - first]};
          }
        }
      }
      if (join.keep_rows) {
        join.streamed_rows.insert(join.streamed_rows.end(), side.rows.begin(), side.rows.end());
        join.streamed_gtins.insert(join.streamed_gtins.end(), side.gtins.begin(), side.gtins.end());
      }
    }
  } catch (...) {
    join.stage = JoinState::Stage::failed;  // the stream may hold part of the window
    throw;
  }
  side.gtins.clear();
  side.rows.clear();
}

namespace {

using Stage = JoinState::Stage;

constexpr const char* join_doc =
    "Join(built_is_left, region, examples, keep_rows=False, /)\n--\n\n"
    "The join of `tallio match`: the cells of one side (the built side: the left when\n"
    "built_is_left) added and held in a table of match keys; after stream(), the other side's\n"
    "cells added and read through it as they come; after finish(), each side read again\n"
    "(read_again) for the cells of the rows that match nothing shown; then report().\n"
    "region: None or a region code; examples: the rows shown of each kind; keep_rows: keep\n"
    "the row number and GTIN of every row, for rows() and write_csv().";

struct JoinPayload {
  std::unique_ptr<JoinState> state;
};

PyTypeObject* join_type_object = nullptr;

JoinState& state_of(PyObject* self) noexcept { return *payload_of<JoinPayload>(self).state; }

// The error of a call the join cannot take now: it is busy on another thread, failed, or not
// at `stage`. The messages say what comes first.
std::optional<Error> refused(const JoinState& join, Stage stage) {
  if (join.busy) return Error::raise(PyExc_RuntimeError, "the join is in use on another thread");
  if (join.stage == Stage::failed) {
    return Error::raise(PyExc_RuntimeError, "the join failed earlier: make a new one");
  }
  if (join.stage == stage) return std::nullopt;
  switch (stage) {
    case Stage::building:
      return Error::raise(PyExc_RuntimeError, "the join streams already: stream() was called");
    case Stage::streaming:
      return Error::raise(PyExc_RuntimeError, join.stage == Stage::building
                                                  ? "the join has no table yet: stream() first"
                                                  : "the join has ended: finish() was called");
    default: return Error::raise(PyExc_RuntimeError, "the join has not ended yet: finish() first");
  }
}

// Marks the join busy while it lives, and failed unless `done()` was called: a call that
// stops half way leaves a join that cannot be trusted.
class Working {
 public:
  explicit Working(JoinState& join) noexcept : join_(join) { join_.busy = true; }
  ~Working() {
    join_.busy = false;
    if (!done_) join_.stage = Stage::failed;
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  void done() noexcept { done_ = true; }

 private:
  JoinState& join_;
  bool done_ = false;
};

// The side that cells added now go to, or the error that says why none does.
Outcome<MatchSide*> taking(JoinState& join) {
  if (join.busy) return Error::raise(PyExc_RuntimeError, "the join is in use on another thread");
  switch (join.stage) {
    case Stage::building: return &join.built;
    case Stage::streaming: return &join.streamed;
    case Stage::finished:
      if (join.again != nullptr) return join.again;
      return Error::raise(PyExc_RuntimeError,
                          "the join has ended: read_again() names the side read again");
    default: return Error::raise(PyExc_RuntimeError, "the join failed earlier: make a new one");
  }
}

// What add and add_arrow return: whether the join wants more cells of the side.
Ref wants_more(const JoinState& join) noexcept {
  return new_bool(join.stage != Stage::finished || join.again->wants());
}

PyObject* join_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    int built_is_left = 0;
    PyObject* region_arg = nullptr;
    Py_ssize_t examples = 0;
    int keep_rows = 0;
    if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) ||
        !PyArg_ParseTuple(args, "pOn|p:Join", &built_is_left, &region_arg, &examples, &keep_rows)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Join takes no keywords");
      return Error::fetch();
    }
    if (examples < 0) return Error::raise(PyExc_ValueError, "examples must not be negative");
    std::optional<Region> region;
    if (region_arg != Py_None) {
      auto known = region_of(region_arg);
      if (!known) return known.error();
      region = *known;
    }
    return new_instance<JoinPayload>(
        type, JoinPayload{std::make_unique<JoinState>(
                  built_is_left != 0, region, static_cast<std::size_t>(examples), keep_rows != 0)});
  });
}

// add(cells, rows) -> bool: a list of cells, `rows` the row number of the first or one per cell
PyObject* join_add(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *cells = nullptr, *rows = nullptr;
    if (!PyArg_ParseTuple(args, "O!O:add", &PyList_Type, &cells, &rows)) return Error::fetch();
    JoinState& join = state_of(self);
    auto side = taking(join);
    if (!side) return side.error();
    auto column = collect(cells);
    if (!column) return column.error();
    auto numbers = rows_of(rows, column->size());
    if (!numbers) return numbers.error();
    MatchSide& s = **side;
    Working working(join);
    {
      const GilReleased released;
      if (s.picking) {
        for (std::size_t i = 0; i < column->size(); ++i) s.pick((*column)[i], (*numbers)[i]);
      } else {
        s.rows.insert(s.rows.end(), numbers->begin(), numbers->end());
        for (std::size_t i = 0; i < column->size(); ++i) {
          s.gtins.push_back(tallio::whole_gtin_number((*column)[i]));
        }
        take_window(s);
      }
    }
    working.done();
    return wants_more(join);
  });
}

// The text of the cells at `indices` (rising) of an Arrow column's chunks, each checked
// before it is read; `malformed` set for a column whose buffers break the format.
std::vector<std::string> texts_at(const std::vector<ar::Column>& chunks,
                                  const std::vector<std::uint64_t>& indices,
                                  std::string& malformed) {
  std::vector<std::string> texts;
  texts.reserve(indices.size());
  std::size_t chunk = 0;
  std::uint64_t chunk_start = 0;
  for (const std::uint64_t index : indices) {
    while (index >= chunk_start + static_cast<std::uint64_t>(chunks[chunk].length)) {
      chunk_start += static_cast<std::uint64_t>(chunks[chunk].length);
      ++chunk;
    }
    const auto i = static_cast<std::int64_t>(index - chunk_start);
    const ar::Column& c = chunks[chunk];
    std::optional<std::string> error = ar::check_cells(c, i, i + 1);
    std::string text;
    if (!error && !ar::for_each_cell(c, i, i + 1, [&](std::int64_t, std::string_view t, bool) {
          text.assign(t);
        })) {
      error = std::string(ar::changed_index_message);
    }
    if (error) {
      malformed = "malformed Arrow array: " + *error;
      return {};
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// add_arrow(source, first_row) -> bool: the cells of an Arrow column (capsules), the first
// on row `first_row`, the others following one by one
PyObject* join_add_arrow(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *source = nullptr, *first_row = nullptr;
    if (!PyArg_ParseTuple(args, "OO!:add_arrow", &source, &PyLong_Type, &first_row)) {
      return Error::fetch();
    }
    const unsigned long long first = PyLong_AsUnsignedLongLong(first_row);
    if (PyErr_Occurred() != nullptr) return Error::fetch();
    JoinState& join = state_of(self);
    auto side = taking(join);
    if (!side) return side.error();
    MatchSide& s = **side;
    Imported in;
    auto imported = import_source(source, in);
    if (!imported) return imported.error();
    std::string malformed;
    Working working(join);
    {
      const GilReleased released;
      if (s.picking) {
        std::uint64_t length = 0;
        for (const ar::Column& c : in.chunks) {
          if (auto error = ar::check_column(c)) {
            malformed = "malformed Arrow array: " + *error;
            break;
          }
          length += static_cast<std::uint64_t>(c.length);
        }
        std::vector<std::uint64_t> indices;
        for (const std::uint64_t row : s.wanted) {
          if (row >= first && row - first < length) indices.push_back(row - first);
        }
        const std::vector<std::string> texts = malformed.empty()
                                                   ? texts_at(in.chunks, indices, malformed)
                                                   : std::vector<std::string>{};
        for (std::size_t i = 0; i < texts.size(); ++i) s.pick(texts[i], first + indices[i]);
      } else {
        std::vector<std::uint64_t> numbers =
            gtin_numbers(in.chunks, threads_for(0), malformed, true);
        if (malformed.empty()) {
          for (std::size_t i = 0; i < numbers.size(); ++i) s.rows.push_back(first + i);
          s.gtins.insert(s.gtins.end(), numbers.begin(), numbers.end());
          take_window(s);
        }
      }
    }
    working.done();  // a malformed column added nothing
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    return wants_more(join);
  });
}

// stream(): the built side is whole; its rows go into the table, and the cells added from
// now on are the other side's.
PyObject* join_stream(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::building)) return std::move(*error);
    Working working(join);
    {
      const GilReleased released;
      join.stream.emplace(join.built.gtins, join.built_is_left, join.region, shared_workers(),
                          threads_for(0), join.examples);
    }
    join.streamed.join = &join;
    join.stage = Stage::streaming;
    working.done();
    return new_none();
  });
}

// finish(): the streamed side is whole; the built side's rows that matched nothing are
// counted, and the rows the report shows are known.
PyObject* join_finish(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::streaming)) return std::move(*error);
    Working working(join);
    {
      const GilReleased released;
      join.summary = join.stream->finish();
      const auto row_of = [&](std::uint64_t index, bool left) {
        if (index == no_row) return ShownRow{};
        if (left == join.built_is_left)
          return ShownRow{join.built.rows[index], join.built.gtins[index]};
        return join.shown.at(index);
      };
      for (std::size_t k = 0; k < match_kind_names.size(); ++k) {
        for (const MatchRow& r : join.summary.examples[k]) {
          join.examples_shown[k].emplace_back(row_of(r.left, true), row_of(r.right, false));
        }
      }
      // The rows that match nothing are shown with their cells, picked on a second reading.
      for (const bool left : {true, false}) {
        MatchSide& side = join.side(left);
        const auto kind =
            static_cast<std::size_t>(left ? MatchKind::left_only : MatchKind::right_only);
        for (const auto& [l, r] : join.examples_shown[kind])
          side.wanted.push_back((left ? l : r).row);
        std::sort(side.wanted.begin(), side.wanted.end());
        side.raws.assign(side.wanted.size(), std::string());
        side.found.assign(side.wanted.size(), 0);
      }
    }
    join.shown.clear();
    join.stage = Stage::finished;
    working.done();
    return new_none();
  });
}

// read_again(left) -> bool: the cells added from now on are the named side's, read again
// from its first row for the rows shown; whether that side has any.
PyObject* join_read_again(PyObject* self, PyObject* arg) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const int left = PyObject_IsTrue(arg);
    if (left < 0) return Error::fetch();
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::finished)) return std::move(*error);
    if (join.again != nullptr) join.again->picking = false;
    join.again = &join.side(left != 0);
    join.again->picking = true;
    return new_bool(join.again->wants());
  });
}

// wants() -> bool: whether the side read now wants more cells
PyObject* join_wants(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    JoinState& join = state_of(self);
    auto side = taking(join);
    if (!side) return side.error();
    return wants_more(join);
  });
}

// rows() -> (left rows, right rows): the row number of every row of each side, in the
// order the sides handed them over
PyObject* join_rows(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::finished)) return std::move(*error);
    if (!join.keep_rows) {
      return Error::raise(PyExc_RuntimeError, "the join keeps no rows: make it with keep_rows");
    }
    const auto as_list = [](const std::vector<std::uint64_t>& rows) {
      return new_list(rows.size(), [&](std::size_t i) { return new_int(rows[i]); });
    };
    auto built = as_list(join.built.rows);
    if (!built) return built.error();
    auto streamed = as_list(join.streamed_rows);
    if (!streamed) return streamed.error();
    Ref pair = Ref::steal(join.built_is_left ? PyTuple_Pack(2, built->get(), streamed->get())
                                             : PyTuple_Pack(2, streamed->get(), built->get()));
    if (!pair) return Error::fetch();
    return pair;
  });
}

// The text columns of one side of the joined rows, each cell found by its row among the
// chunks. The columns were checked when imported.
class SideFields {
 public:
  explicit SideFields(const std::vector<Imported>& columns) : columns_(columns) {
    for (const Imported& column : columns_) {
      std::vector<std::int64_t>& starts = starts_.emplace_back(1, 0);
      for (const ar::Column& chunk : column.chunks) starts.push_back(starts.back() + chunk.length);
    }
  }
  // Hands `out` the side's fields of row `row`, or an empty field for each when it is
  // no_row.
  void write(std::uint64_t row, CsvRecordWriter<std::string>& out) const {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (row == no_row) {
        out.field({});
        continue;
      }
      const std::vector<std::int64_t>& starts = starts_[c];
      const auto at = static_cast<std::int64_t>(row);
      const auto chunk = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
      const std::int64_t i = at - starts[chunk];
      static_cast<void>(
          ar::for_each_cell(columns_[c].chunks[chunk], i, i + 1,
                            [&](std::int64_t, std::string_view text, bool) { out.field(text); }));
    }
  }

 private:
  const std::vector<Imported>& columns_;
  std::vector<std::vector<std::int64_t>> starts_;
};

// The number's decimal text.
std::string_view decimal(std::uint64_t n, std::array<char, 20>& into) noexcept {
  const auto end = std::to_chars(into.data(), into.data() + into.size(), n).ptr;
  return {into.data(), static_cast<std::size_t>(end - into.data())};
}

// The match key of a GTIN number as text (its first thirteen digits and "0"), or empty for
// no GTIN.
std::string_view key_text(std::uint64_t gtin, std::array<char, 14>& into) noexcept {
  if (gtin == no_gtin) return {};
  std::uint64_t rest = gtin / 10;
  into[13] = '0';
  for (int i = 12; i >= 0; --i, rest /= 10)
    into[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  return {into.data(), into.size()};
}

// write_csv(fd, left_fields, right_fields) -> (counts by kind, errno): the joined rows as
// CSV records to `fd`, after the header the caller wrote.
PyObject* join_write_csv(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    int fd = -1;
    PyObject *left_arrays = nullptr, *right_arrays = nullptr;
    if (!PyArg_ParseTuple(args, "iOO:write_csv", &fd, &left_arrays, &right_arrays)) {
      return Error::fetch();
    }
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::finished)) return std::move(*error);
    if (!join.keep_rows) {
      return Error::raise(PyExc_RuntimeError, "the join keeps no rows: make it with keep_rows");
    }
    std::array<std::vector<Imported>, 2> imported;
    std::array<const std::vector<std::uint64_t>*, 2> gtins{}, rows{};
    for (const bool left : {true, false}) {
      const bool built = left == join.built_is_left;
      gtins[left ? 0 : 1] = built ? &join.built.gtins : &join.streamed_gtins;
      rows[left ? 0 : 1] = built ? &join.built.rows : &join.streamed_rows;
      auto length = import_text_columns(left ? left_arrays : right_arrays, imported[left ? 0 : 1]);
      if (!length) return length.error();
      if (static_cast<std::uint64_t>(*length) != gtins[left ? 0 : 1]->size()) {
        return Error::raise(PyExc_ValueError, std::string("the ") + (left ? "left" : "right") +
                                                  " fields have " + std::to_string(*length) +
                                                  " rows, the join " +
                                                  std::to_string(gtins[left ? 0 : 1]->size()));
      }
    }
    std::array<std::uint64_t, match_kind_names.size()> counts{};
    int error = 0;
    Working working(join);
    {
      const GilReleased released;
      const unsigned threads = threads_for(0);
      Workers& workers = shared_workers();
      const std::vector<MatchRow> order =
          joined_order(tallio::match(*gtins[0], *gtins[1], join.region, workers, threads));
      for (const MatchRow& row : order) ++counts[static_cast<std::size_t>(row.kind)];
      const SideFields left(imported[0]), right(imported[1]);
      // Parts of rows, each written on a worker into a buffer of its own, a run of them at a
      // time handed to the writer's thread while the next run is made.
      constexpr std::size_t part_rows = 8192;
      const std::size_t parts = (order.size() + part_rows - 1) / part_rows;
      const std::size_t run = 4 * std::size_t{workers.size()};
      std::vector<std::string> pieces;
      OrderedWriter writer(fd);
      for (std::size_t first = 0; first < parts && error == 0; first += run) {
        const std::size_t count = std::min(run, parts - first);
        pieces.resize(std::max(pieces.size(), count));
        workers.run(
            count,
            [&](std::size_t p, unsigned) {
              std::string& piece = pieces[p];
              CsvRecordWriter<std::string> out(',', piece);
              const std::size_t begin = (first + p) * part_rows;
              const std::size_t end = std::min(order.size(), begin + part_rows);
              std::array<char, 20> number;
              std::array<char, 14> key;
              for (std::size_t i = begin; i < end; ++i) {
                const MatchRow& row = order[i];
                left.write(row.left, out);
                right.write(row.right, out);
                for (std::size_t side = 0; side < 2; ++side) {
                  const std::uint64_t at = side == 0 ? row.left : row.right;
                  out.field(at == no_row ? std::string_view() : decimal((*rows[side])[at], number));
                }
                for (std::size_t side = 0; side < 2; ++side) {
                  const std::uint64_t at = side == 0 ? row.left : row.right;
                  out.field(at == no_row ? std::string_view() : key_text((*gtins[side])[at], key));
                }
                out.field(name(row.kind));
                out.end_record();
              }
            },
            threads);
        error = writer.write(pieces, count);
      }
      if (error == 0) error = writer.finish();
    }
    working.done();
    Ref by_kind = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(counts.size())));
    if (!by_kind) return Error::api_failed();
    for (std::size_t k = 0; k < counts.size(); ++k) {
      auto count = new_int(counts[k]);
      if (!count) return count.error();
      PyTuple_SetItem(by_kind.get(), static_cast<Py_ssize_t>(k), count->release());
    }
    Ref result = Ref::steal(Py_BuildValue("(Oi)", by_kind.get(), error));
    if (!result) return Error::fetch();
    return result;
  });
}

// {"row": N, "gtin": "..." or None}, with "raw" first after the row for a row shown alone.
Outcome<Ref> shown_row(const ShownRow& shown, const std::string* raw) {
  auto row = new_int(shown.row);
  if (!row) return row.error();
  auto gtin = gtin_text(shown.gtin);
  if (!gtin) return gtin.error();
  if (raw == nullptr) return new_dict({{"row", std::move(*row)}, {"gtin", std::move(*gtin)}});
  auto text = new_str_replacing(*raw);
  if (!text) return text.error();
  return new_dict(
      {{"row", std::move(*row)}, {"raw", std::move(*text)}, {"gtin", std::move(*gtin)}});
}

// report() -> {"matches": {kind: {"count", "examples"}}, "widest": (key, left rows, right
// rows) or None}
PyObject* join_report(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    JoinState& join = state_of(self);
    if (auto error = refused(join, Stage::finished)) return std::move(*error);
    Ref matches = Ref::steal(PyDict_New());
    if (!matches) return Error::api_failed();
    for (std::size_t k = 0; k < match_kind_names.size(); ++k) {
      const auto kind = static_cast<MatchKind>(k);
      const bool alone = kind == MatchKind::left_only || kind == MatchKind::right_only;
      const bool left = kind == MatchKind::left_only;
      const MatchSide& side = join.side(left);
      auto examples = new_list(join.examples_shown[k].size(), [&](std::size_t i) -> Outcome<Ref> {
        const auto& [l, r] = join.examples_shown[k][i];
        if (alone) {
          const ShownRow& row = left ? l : r;
          const auto at = std::lower_bound(side.wanted.begin(), side.wanted.end(), row.row);
          const auto index = static_cast<std::size_t>(at - side.wanted.begin());
          if (side.found[index] == 0) {
            return Error::raise(PyExc_RuntimeError,
                                std::string("row ") + std::to_string(row.row) + " of the " +
                                    (left ? "left" : "right") +
                                    " side was not met when read again (read_again)");
          }
          return shown_row(row, &side.raws[index]);
        }
        auto pl = shown_row(l, nullptr);
        if (!pl) return pl.error();
        auto pr = shown_row(r, nullptr);
        if (!pr) return pr.error();
        if (kind != MatchKind::check_digit) {
          return new_dict({{"left", std::move(*pl)}, {"right", std::move(*pr)}});
        }
        // The side whose check digit is GS1's; both cannot be, their first digits agreeing.
        Ref valid = new_none();
        if (check_digit_is_valid(l.gtin)) {
          auto name = new_str("left");
          if (!name) return name.error();
          valid = std::move(*name);
        } else if (check_digit_is_valid(r.gtin)) {
          auto name = new_str("right");
          if (!name) return name.error();
          valid = std::move(*name);
        }
        return new_dict({{"left", std::move(*pl)},
                         {"right", std::move(*pr)},
                         {"valid_check_digit", std::move(valid)}});
      });
      if (!examples) return examples.error();
      auto count = new_int(join.summary.counts[k]);
      if (!count) return count.error();
      auto entry = new_dict({{"count", std::move(*count)}, {"examples", std::move(*examples)}});
      if (!entry) return entry.error();
      const std::string name(match_kind_names[k]);
      if (PyDict_SetItemString(matches.get(), name.c_str(), entry->get()) != 0) {
        return Error::fetch();
      }
    }
    // The key on many rows that gives the most pairs, as its match key, and its rows on
    // the left and the right; None when no key stands on many rows.
    Ref widest = new_none();
    const MatchSummary& summary = join.summary;
    if (summary.widest_key != no_gtin) {
      char digits[15] = {};
      std::uint64_t value = summary.widest_key * 10;
      for (int i = 13; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
      const auto built = static_cast<unsigned long long>(summary.widest_built);
      const auto streamed = static_cast<unsigned long long>(summary.widest_streamed);
      widest = Ref::steal(Py_BuildValue("(sKK)", digits, join.built_is_left ? built : streamed,
                                        join.built_is_left ? streamed : built));
      if (!widest) return Error::fetch();
    }
    return new_dict({{"matches", std::move(matches)}, {"widest", std::move(widest)}});
  });
}

PyMethodDef join_methods[] = {
    {"add", function_cast<PyCFunction>(join_add), METH_VARARGS,
     "add($self, cells, rows, /)\n--\n\nAdds a list of cells of the side read now; `rows` is "
     "the row\nnumber of the first, or one per cell. Whether the join wants more of the side."},
    {"add_arrow", function_cast<PyCFunction>(join_add_arrow), METH_VARARGS,
     "add_arrow($self, source, first_row, /)\n--\n\nAdds the cells of an Arrow column "
     "(capsules), the first on row first_row;\nas add otherwise."},
    {"stream", function_cast<PyCFunction>(join_stream), METH_NOARGS,
     "stream($self, /)\n--\n\nThe built side is whole: its rows go into the table; the cells "
     "added from\nnow on are the other side's, read through it as they come."},
    {"finish", function_cast<PyCFunction>(join_finish), METH_NOARGS,
     "finish($self, /)\n--\n\nThe streamed side is whole: the join ends, and the rows the "
     "report shows are known."},
    {"read_again", function_cast<PyCFunction>(join_read_again), METH_O,
     "read_again($self, left, /)\n--\n\nThe cells added from now on are the left (or right) "
     "side's, read again from\nits first row for the cells of the rows shown; whether it has "
     "any."},
    {"wants", function_cast<PyCFunction>(join_wants), METH_NOARGS,
     "wants($self, /)\n--\n\nWhether the join wants more cells of the side read now."},
    {"rows", function_cast<PyCFunction>(join_rows), METH_NOARGS,
     "rows($self, /)\n--\n\nThe row numbers of every row of the left side and of the right, "
     "in the order\nthey were added (a join made with keep_rows, once finished)."},
    {"write_csv", function_cast<PyCFunction>(join_write_csv), METH_VARARGS,
     "write_csv($self, fd, left_fields, right_fields, /)\n--\n\nWrites the joined rows as CSV "
     "records to the file descriptor fd: each side's\nfields (a list of equally long Arrow text "
     "arrays, one row per row of the side),\nthen each side's row number and match key, then "
     "the kind; the pairs by left row\nthen right row, then the left rows alone, then the right "
     "ones. Returns the count\nof each kind written and the errno of a failed write, else 0 (a "
     "join made with\nkeep_rows, once finished)."},
    {"report", function_cast<PyCFunction>(join_report), METH_NOARGS,
     "report($self, /)\n--\n\nPer kind, its count and its first rows; 'widest': the key on "
     "many rows with the\nmost pairs, (key, left rows, right rows), or None. Once finished "
     "and each side\nwith rows shown read again."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot join_slots[] = {
    {Py_tp_doc, const_cast<char*>(join_doc)},
    {Py_tp_new, slot_cast(join_new)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<JoinPayload>)},
    {Py_tp_methods, join_methods},
    {0, nullptr},  // sentinel
};

PyType_Spec join_spec = {
    .name = "tallio._engine.Join",
    .basicsize = static_cast<int>(sizeof(Instance<JoinPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = join_slots,
};

}  // namespace

Outcome<MatchSide*> match_side_of(PyObject* object) {
  if (join_type_object == nullptr || !PyObject_TypeCheck(object, join_type_object)) {
    return Error::raise(PyExc_TypeError, "a side of a match must be a Join");
  }
  return taking(state_of(object));
}

PyMethodDef match_functions[] = {
    {"arrow_match", function_cast<PyCFunction>(arrow_match), METH_VARARGS, match_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

Outcome<Done> add_join_type(PyObject* module) noexcept {
  auto type = type_from_spec(join_spec, join_type_object);
  if (!type) return type.error();
  // Join.kinds: the names of the match kinds, in the order of their codes.
  Ref kinds = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(match_kind_names.size())));
  if (!kinds) return Error::api_failed();
  for (std::size_t i = 0; i < match_kind_names.size(); ++i) {
    auto name = new_str(match_kind_names[i]);
    if (!name) return name.error();
    PyTuple_SetItem(kinds.get(), static_cast<Py_ssize_t>(i), name->release());
  }
  auto* as_object = reinterpret_cast<PyObject*>(*type);
  if (PyObject_SetAttrString(as_object, "kinds", kinds.get()) != 0) return Error::fetch();
  Py_INCREF(as_object);
  if (PyModule_AddObject(module, "Join", as_object) != 0) {
    Py_DECREF(as_object);
    return Error::fetch();
  }
  return Done{};
}

}  // namespace tallio::py::engine
