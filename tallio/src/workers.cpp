// The worker threads: a generation counter wakes them for a run, a shared index hands out
// the tasks, the last one to finish wakes the caller.
#include "tallio/workers.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace tallio {

Workers::Workers(unsigned threads) {
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  threads_.reserve(extra);
  for (unsigned w = 1; w <= extra; ++w) {
    // A thread the system will not start (no memory for its stack under `ulimit -v`, too
    // many threads) leaves the pool smaller: the work runs on those that did start.
    try {
      threads_.emplace_back([this, w] { work(w); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  // Each thread claims its thread-local state before the pool is handed out: a thread that
  // a loaded machine schedules late would otherwise first touch it after the caller has
  // used up the memory (a process under a limit it set itself, say), and glibc aborts.
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return started_ == threads_.size(); });
}

Workers::~Workers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::take_tasks(unsigned worker) {
  for (;;) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      if (next_ >= tasks_ || failure_) return;
      index = next_++;
    }
    try {
      (*task_)(index, worker);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

void Workers::work(unsigned worker) {
  // The C++ runtime's per-thread exception state lives in this library's thread-local
  // block, which glibc allocates on a thread's first use of it and cannot fail gracefully:
  // without memory it aborts the process. Touched here, while the thread starts, that first
  // use is not the throw of a std::bad_alloc when memory has run out.
  // (volatile: the call is pure, and its result would otherwise be dropped with it.)
  [[maybe_unused]] const volatile int touched = std::uncaught_exceptions();
  {
    const std::lock_guard lock(mutex_);
    ++started_;
  }
  done_.notify_all();
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (worker >= active_limit_) continue;
    }
    take_tasks(worker);
    const std::lock_guard lock(mutex_);
    if (--busy_ == 0) done_.notify_all();
  }
}

void Workers::run(std::size_t tasks, const std::function<void(std::size_t, unsigned)>& task,
                  unsigned limit) {
  if (tasks == 0) return;
  const std::lock_guard serial(run_mutex_);
  const unsigned workers =
      std::min<unsigned>(limit == 0 ? size() : std::min(limit, size()),
                         static_cast<unsigned>(std::min<std::size_t>(tasks, size())));
  if (workers <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) task(i, 0);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    task_ = &task;
    tasks_ = tasks;
    next_ = 0;
    failure_ = nullptr;
    active_limit_ = workers;
    busy_ = workers - 1;
    ++generation_;
  }
  wake_.notify_all();
  take_tasks(0);
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    failure = failure_;
    task_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tallio
