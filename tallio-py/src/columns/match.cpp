// Two Arrow columns joined on their GTINs' match key: the match_functions table of
// tallio._columns. The cells of both sides are read into GTIN numbers on threads, joined
// by the core, and the result comes back as a struct column of row pairs and kinds.
#include "tallio/match.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_import.hpp"
#include "arrow_input.hpp"
#include "arrow_output.hpp"
#include "columns.hpp"
#include "kernels.hpp"
#include "tallio/parallel.hpp"

namespace tallio::py::columns {
namespace {

namespace ar = tallio::arrow;

constexpr const char* match_doc =
    "arrow_match(left, right, region, threads, /)\n--\n\n"
    "Joins two Arrow columns (each a stream capsule or a schema and array capsule pair) on\n"
    "the match key: a struct column of left and right row numbers (null for the side a row\n"
    "does not have) and the match kind. region is None or a region code.";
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
// up to `threads` threads. Every cell is checked before any is read; a column whose
// buffers break the format leaves `malformed` set. Throws std::bad_alloc.
std::vector<std::uint64_t> gtin_numbers(const std::vector<ar::Column>& chunks, unsigned threads,
                                        std::string& malformed) {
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
  tallio::run_parallel(workers, [&](std::size_t w) {
    for (std::size_t t = w; t < tasks.size() && !errors[w]; t += workers) {
      const Task& task = tasks[t];
      const ar::Column& chunk = chunks[task.chunk];
      errors[w] = ar::check_cells(chunk, task.begin, task.end);
      if (errors[w]) return;
      std::uint64_t* out = numbers.data() + task.first_row - static_cast<std::size_t>(task.begin);
      const bool read = ar::for_each_cell(
          chunk, task.begin, task.end, [&](std::int64_t i, std::string_view text, bool valid) {
            out[i] = valid ? tallio::gtin_number(text) : tallio::no_gtin;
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
  tallio::run_parallel(workers, [&](std::size_t w) {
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
    if (!PyArg_ParseTuple(args, "OOOI:arrow_match", &left_source, &right_source, &region_arg,
                          &threads)) {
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
    threads = threads == 0 ? 1 : threads;
    std::string malformed;
    ar::Output output;
    {
      const GilReleased released;  // the imported buffers and the result are ours alone
      const auto left_numbers = gtin_numbers(left.chunks, threads, malformed);
      if (malformed.empty()) {
        const auto right_numbers = gtin_numbers(right.chunks, threads, malformed);
        if (malformed.empty()) {
          output =
              match_output(tallio::match(left_numbers, right_numbers, region, threads), threads);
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

}  // namespace

PyMethodDef match_functions[] = {
    {"arrow_match", function_cast<PyCFunction>(arrow_match), METH_VARARGS, match_doc},
    {"match_kinds", function_cast<PyCFunction>(match_kinds), METH_NOARGS, match_kinds_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns
