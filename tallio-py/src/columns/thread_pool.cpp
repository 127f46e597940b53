// The process's worker threads: runs of tasks handed to workers that wait between runs.
#include "thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tallio::columns {
namespace {

// One call of run_parallel: its tasks are claimed by index, by the caller and by workers.
struct Run {
  const std::function<void(std::size_t)>* task;
  std::size_t count;
  std::atomic<std::size_t> next{0};  // the next index to claim
  std::size_t ended = 0;             // tasks that have ended, under the pool's mutex
  std::size_t workers = 0;           // workers inside work(), under the pool's mutex
  std::vector<std::exception_ptr> errors;

  // Claims and runs tasks until none is left; returns how many this thread ran.
  std::size_t work() noexcept {
    std::size_t ran = 0;
    for (std::size_t w = next.fetch_add(1); w < count; w = next.fetch_add(1)) {
      try {
        (*task)(w);
      } catch (...) {
        errors[w] = std::current_exception();
      }
      ++ran;
    }
    return ran;
  }
};

class Pool {
 public:
  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    Run run;
    run.task = &task;
    run.count = count;
    run.errors.resize(count);
    {
      std::unique_lock lock(mutex_);
      grow(count - 1);  // may throw: nothing is queued yet
      runs_.push_back(&run);
    }
    wake_.notify_all();
    const std::size_t ran = run.work();
    {
      std::unique_lock lock(mutex_);
      run.ended += ran;
      // No task is left to claim; wait for the workers still inside this run.
      ended_.wait(lock, [&] { return run.ended == run.count && run.workers == 0; });
      std::erase(runs_, &run);
    }
    for (const auto& error : run.errors) {
      if (error) std::rethrow_exception(error);
    }
  }

 private:
  // Starts workers until there are `wanted`. Called with the mutex held.
  void grow(std::size_t wanted) {
    while (workers_ < wanted) {
      std::thread(&Pool::serve, this).detach();
      ++workers_;
    }
  }

  // A worker: takes tasks from the oldest run that has some left, then waits.
  void serve() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      Run* open = nullptr;
      for (Run* run : runs_) {
        if (run->next.load() < run->count) {
          open = run;
          break;
        }
      }
      if (open == nullptr) {
        wake_.wait(lock);
        continue;
      }
      // Counted in, so that the caller keeps `open` alive until this worker is out.
      ++open->workers;
      lock.unlock();
      const std::size_t ran = open->work();
      lock.lock();
      open->ended += ran;
      --open->workers;
      if (open->ended == open->count && open->workers == 0) ended_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;   // a run was queued
  std::condition_variable ended_;  // a run's last task ended
  std::deque<Run*> runs_;
  std::size_t workers_ = 0;
};

// The pool is made on first use and never destroyed: its workers outlive every caller
// and end with the process. A forked child drops its pointer to the parent's (leaked on
// purpose: its mutex may be locked by a thread the child does not have).
std::atomic<Pool*> pool{nullptr};
std::once_flag fork_handler_once;

void forget_pool_in_child() noexcept { pool.store(nullptr); }

Pool& the_pool() {
  std::call_once(fork_handler_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
  Pool* current = pool.load();
  if (current != nullptr) return *current;
  auto* made = new Pool;
  if (pool.compare_exchange_strong(current, made)) return *made;
  delete made;  // another caller made one first
  return *current;
}

}  // namespace

void run_on_pool(std::size_t count, const std::function<void(std::size_t)>& task) {
  the_pool().run(count, task);
}

unsigned available_cpus() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

}  // namespace tallio::columns
