// The native state of one audit, as the Python `Audit` object holds it in a capsule: one
// AuditState per worker while cells are counted, merged into one when counting ends, then
// one ExampleReading per worker for the second reading. The inputs (CSV, lists of cells,
// Arrow columns) feed it through `feed_state`; nothing else touches its parts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../frame.hpp"
#include "tallio/audit.hpp"
#include "tallio/workers.hpp"

namespace tallio::py::columns {

// The capsule name of an audit state, the one place it is spelled.
inline constexpr const char* audit_capsule = "tallio._columns.AuditState";

class AuditRun {
 public:
  // `threads` workers at most (0: all the shared workers); the distinct GTINs' partitions
  // within `memory` bytes (0: MemoryBudget::default_bytes), spilling past it.
  AuditRun(std::size_t limit, unsigned threads, std::size_t memory);

  // How many workers feed it at once.
  [[nodiscard]] unsigned threads() const noexcept { return threads_; }
  // Whether the counting has ended (`settle` ran): feeding is then the second reading.
  [[nodiscard]] bool settled() const noexcept { return merged_.has_value(); }

  // Feeds one cell to the part of `worker` (rows rising within each worker): counted before
  // `settle`, looked at by the second reading after it.
  void feed(unsigned worker, std::string_view cell, std::uint64_t row) {
    if (merged_) {
      readings_[worker].add(cell, row);
    } else {
      parts_[worker].add(cell, row);
    }
  }
  // Ends a feeding call: flushes the parts, or folds the readings into the merged one.
  void end_feed();
  // Whether the head (the cells worker 0 counts first, alone) is still being read; then
  // `start_watch` ends it, and every worker watches its keys (AuditState::head_keys).
  [[nodiscard]] bool in_head() const noexcept { return !merged_ && !watching_; }
  void start_watch();
  // The parts of each worker, for inputs that read with the core's own functions.
  [[nodiscard]] AuditState& part(unsigned worker) noexcept { return parts_[worker]; }
  [[nodiscard]] ExampleReading& reading(unsigned worker) noexcept { return readings_[worker]; }

  // Merges the parts on the workers and finds repeats and collisions; whether a second
  // reading is wanted. Runs once.
  bool settle(Workers& workers);
  // Whether the second reading still wants rows (false before `settle`).
  [[nodiscard]] bool wants_examples() const noexcept;
  // The merged state, examples taken in; only after `settle`.
  [[nodiscard]] const AuditState& result();

 private:
  std::size_t limit_;
  unsigned threads_;
  std::vector<AuditState> parts_;
  std::optional<AuditState> merged_;
  std::vector<ExampleReading> readings_;
  std::optional<ExampleReading> found_;
  bool taken_ = false;
  bool watching_ = false;
};

// The row of each of `count` cells given to a feeding call: `rows` is the first one's number
// (the others follow it) or a list of one number per cell; ValueError otherwise.
Outcome<std::vector<std::uint64_t>> rows_of(PyObject* rows, std::size_t count);

// The run inside an audit capsule, or the interpreter's error for anything else.
Outcome<AuditRun*> audit_run_of(PyObject* capsule) noexcept;

// The worker threads of the module, made on first use (and again in a child after fork):
// as many as the process may run on.
Workers& shared_workers();

// The positive count in the environment variable `name`: plain ASCII digits that fit in 64
// bits; nullopt when it is unset, empty or anything else (the caller's default then holds).
[[nodiscard]] std::optional<std::uint64_t> environment_count(const char* name) noexcept;

// Workers to use for a call asking for `threads` (0: all, or TALLIO_THREADS when set).
[[nodiscard]] unsigned threads_for(unsigned threads);

}  // namespace tallio::py::columns
