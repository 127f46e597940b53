// The native state of one audit, as the `Audit` type of tallio._engine holds it: one
// AuditState per worker while cells are counted, merged into one when counting ends, then
// one ExampleReading per worker for the second reading. The inputs (CSV, lists of cells,
// Arrow columns) feed it through `feed`; nothing else touches its parts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "../frame.hpp"
#include "tallio/audit.hpp"
#include "tallio/workers.hpp"

namespace tallio::py::engine {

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
  // A reading with nothing found, made before any rows were taken in: the readings merge
  // into `found_` GTIN by GTIN, so each must want the GTINs it wants, in its order (one made
  // from the state after a take would leave out those complete by then).
  std::optional<ExampleReading> blank_;
  bool taken_ = false;
  bool watching_ = false;
};

// The row of each of `count` cells given to a feeding call: `rows` is the first one's number
// (the others follow it) or a list of one number per cell; ValueError otherwise.
Outcome<std::vector<std::uint64_t>> rows_of(PyObject* rows, std::size_t count);

// The payload of an `Audit` object: its run, and what guards it between calls.
struct AuditObject {
  std::unique_ptr<AuditRun> run;
  bool busy = false;    // a call holds the run (it may be feeding it without the GIL)
  bool failed = false;  // a call ended part way through a read: the counts are not whole
};

// The run of an `Audit` object, held by one call. The object is busy meanwhile, so that a
// call from another thread (or from Python code the call runs) is refused rather than
// racing it. A call that unwinds by an exception, or says `fail`, leaves the object failed:
// its counts may hold part of a read, so every later call is refused.
class AuditLease {
 public:
  explicit AuditLease(AuditObject& object) noexcept : object_(&object) { object.busy = true; }
  AuditLease(AuditLease&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), unwinding_(other.unwinding_) {}
  AuditLease(const AuditLease&) = delete;
  AuditLease& operator=(const AuditLease&) = delete;
  AuditLease& operator=(AuditLease&&) = delete;
  ~AuditLease() {
    if (object_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_) object_->failed = true;
    object_->busy = false;
  }

  AuditRun& operator*() const noexcept { return *object_->run; }
  AuditRun* operator->() const noexcept { return object_->run.get(); }
  // The read this call made into the run stopped part way.
  void fail() noexcept { object_->failed = true; }

 private:
  AuditObject* object_;
  int unwinding_ = std::uncaught_exceptions();
};

// The run of `object`, an `Audit`: TypeError for anything else, RuntimeError while another
// call holds it, ValueError once a read into it has failed.
Outcome<AuditLease> audit_run_of(PyObject* object);

// A count, size or row number: an int from 0 to 2**64 - 1; TypeError, ValueError or
// OverflowError naming `what` otherwise.
Outcome<std::uint64_t> whole_number_of(PyObject* value, const char* what);

// ValueError unless the counting of `run` has ended.
Outcome<Done> check_settled(const AuditRun& run);

// The methods of `Audit` kept beside what they read (audit.cpp holds the type's tables):
// add_arrow(source, rows) (arrow_audit.cpp); to_bytes(), load(data, row_offset) and
// merge(other, row_offset) (audit_bytes.cpp).
extern const char* const audit_add_arrow_doc;
PyObject* audit_add_arrow(PyObject* self, PyObject* args) noexcept;
PyObject* audit_to_bytes(PyObject* self, PyObject*) noexcept;
PyObject* audit_load(PyObject* self, PyObject* args) noexcept;
PyObject* audit_merge(PyObject* self, PyObject* args) noexcept;

// The worker threads of the module, made on first use (and again in a child after fork):
// as many as the process may run on.
Workers& shared_workers();

// The positive count in the environment variable `name`: plain ASCII digits that fit in 64
// bits; nullopt when it is unset, empty or anything else (the caller's default then holds).
[[nodiscard]] std::optional<std::uint64_t> environment_count(const char* name) noexcept;

// Workers to use for a call asking for `threads` (0: all, or TALLIO_THREADS when set).
[[nodiscard]] unsigned threads_for(unsigned threads);

}  // namespace tallio::py::engine
