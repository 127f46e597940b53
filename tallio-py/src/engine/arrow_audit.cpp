// Audit counts fed straight from Arrow columns: the cells of a Parquet or Arrow IPC column
// counted where the reader left them, with no Python object per cell, slices of the chunks
// on the shared workers. The add_arrow method of the Audit type of tallio._engine.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../frame.hpp"
#include "arrow_import.hpp"
#include "arrow_input.hpp"
#include "audit_run.hpp"
#include "engine.hpp"

namespace tallio::py::engine {

const char* const audit_add_arrow_doc =
    "add_arrow($self, source, rows, /)\n--\n\n"
    "Feeds the cells of an Arrow column (a stream capsule or a schema and array capsule\n"
    "pair), the first on row `rows` and the others after it, or each on its row of the\n"
    "list `rows`, as add() feeds a list; a null cell is an empty one.";

namespace {

namespace ar = tallio::arrow;

// Cells of one chunk that one worker reads in a go: enough to pay for handing it out.
constexpr std::uint64_t fewest_slice_cells = 4 * 1024;
constexpr std::uint64_t most_slice_cells = 64 * 1024;
// Slices per worker in a call: every worker waits at the call's end for the last slice, so a
// call of a few slices a worker, taken as they are free, keeps them all busy to its end (a
// row group of a million cells cut at the most would leave 15 workers a second round of one).
constexpr unsigned slices_per_worker = 4;

// The cells of each slice for a call of `cells` cells on `threads` workers.
std::int64_t slice_cells_for(std::uint64_t cells, unsigned threads) noexcept {
  const std::uint64_t share = cells / (slices_per_worker * std::max(1u, threads)) + 1;
  return static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(share, fewest_slice_cells, most_slice_cells));
}

struct Slice {
  const ar::Column* chunk;
  std::int64_t begin, end;
  std::uint64_t first_cell;  // of the column, counted across its chunks
};

}  // namespace

// add_arrow(source, rows) -> None
PyObject* audit_add_arrow(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *source = nullptr, *rows = nullptr;
    if (!PyArg_ParseTuple(args, "OO:add_arrow", &source, &rows)) return Error::fetch();
    auto run = audit_run_of(self);
    if (!run) return run.error();
    AuditRun& audit = **run;
    Imported in;
    auto imported = import_source(source, in);
    if (!imported) return imported.error();
    // The row of each cell: from the first one's, or one from a list per cell.
    std::uint64_t first_row = 0;
    std::vector<std::uint64_t> labels;
    if (PyLong_Check(rows)) {
      first_row = PyLong_AsUnsignedLongLong(rows);
      if (PyErr_Occurred()) return Error::fetch();
    } else {
      std::size_t cells = 0;
      for (const ar::Column& chunk : in.chunks) cells += static_cast<std::size_t>(chunk.length);
      auto numbers = rows_of(rows, cells);
      if (!numbers) return numbers.error();
      labels = std::move(*numbers);
    }
    Workers& workers = shared_workers();
    std::optional<std::string> malformed;
    {
      const GilReleased released;  // the state and the buffers are ours alone meanwhile
      std::vector<Slice> slices;
      std::uint64_t cells = 0;
      for (const ar::Column& chunk : in.chunks) cells += static_cast<std::uint64_t>(chunk.length);
      const std::int64_t slice_cells = slice_cells_for(cells, audit.threads());
      // The head, read alone, is cut as long as it may be: a head of fewer cells would watch
      // fewer keys, and spare the second reading less often.
      std::int64_t first_cut =
          audit.in_head() ? static_cast<std::int64_t>(AuditState::head_capacity) : slice_cells;
      std::uint64_t row = 0;
      for (const ar::Column& chunk : in.chunks) {
        if (auto error = ar::check_column(chunk)) {
          malformed = *error;
          break;
        }
        for (std::int64_t at = 0; at < chunk.length;) {
          const std::int64_t end =
              std::min(chunk.length, at + std::exchange(first_cut, slice_cells));
          slices.push_back({&chunk, at, end, row + static_cast<std::uint64_t>(at)});
          at = end;
        }
        row += static_cast<std::uint64_t>(chunk.length);
      }
      // Each slice checked where it is read; the first fault in column order is reported,
      // and then the audit fails as a whole, so what was counted past it does not matter.
      std::vector<std::optional<std::string>> faults(slices.size());
      auto read = [&](std::size_t i, unsigned worker) {
        const Slice& s = slices[i];
        if (auto error = ar::check_cells(*s.chunk, s.begin, s.end)) {
          faults[i] = *error;
          return;
        }
        const bool read_all = ar::for_each_cell(
            *s.chunk, s.begin, s.end, [&](std::int64_t cell, std::string_view text, bool) {
              const std::uint64_t at = s.first_cell + static_cast<std::uint64_t>(cell - s.begin);
              audit.feed(worker, text, labels.empty() ? first_row + at : labels[at]);
            });
        if (!read_all) faults[i] = std::string(ar::changed_index_message);
      };
      if (!malformed && !slices.empty()) {
        // The first slice ever read is the head: alone on worker 0.
        const std::size_t first = audit.in_head() ? 1 : 0;
        if (first == 1) {
          read(0, 0);
          audit.end_feed();
          audit.start_watch();
        }
        workers.run(
            slices.size() - first, [&](std::size_t i, unsigned worker) { read(i + first, worker); },
            audit.threads());
        for (auto& fault : faults) {
          if (fault) {
            malformed = std::move(fault);
            break;
          }
        }
      }
      audit.end_feed();
    }
    if (malformed) {
      run->fail();  // the slices before and beside the fault were counted
      return Error::raise(PyExc_ValueError, "malformed Arrow array: " + *malformed);
    }
    return new_none();
  });
}

}  // namespace tallio::py::engine
