// The worker threads of tallio._columns: one pool per process, kept across calls, shared by
// every kernel that splits its work (the Arrow kernels, the CSV audit). Pure C++, no Python.
//
// How to use it: `run_parallel(count, task)` calls task(0) ... task(count - 1), each once,
// on the calling thread and on up to count - 1 workers, and returns when all have ended.
// Tasks must not call run_parallel themselves. Several callers may run at once (each
// Python thread with the GIL released); workers take tasks from the oldest run first.
//
// Workers are started when a run first needs them and then wait for the next run; they
// never touch the interpreter. After fork() the child has none of the parent's threads,
// so it forgets the parent's pool (its state may have been held mid-change by a thread
// that does not exist in the child) and starts workers of its own when it needs them:
// a Dask or Spark worker forked from a process that used tallio does not hang.
#pragma once

#include <cstddef>
#include <functional>

namespace tallio::columns {

// The pool's side of run_parallel, for two tasks or more.
void run_on_pool(std::size_t count, const std::function<void(std::size_t)>& task);

// Runs task(w) for each w in [0, count); the calling thread takes part. The first
// exception a task throws is rethrown once every task has ended. Throws std::bad_alloc
// or std::system_error when a worker cannot be started, before any task runs. A single
// task runs on the calling thread without touching the pool.
template <class Task>
void run_parallel(std::size_t count, Task&& task) {
  if (count == 0) return;
  if (count == 1) {
    task(std::size_t{0});
    return;
  }
  run_on_pool(count, std::function<void(std::size_t)>(std::ref(task)));
}

// How many CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus() noexcept;

}  // namespace tallio::columns
