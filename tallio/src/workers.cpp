// The worker threads: a generation counter wakes them for a run, a shared index hands out
// the tasks, the last one to finish wakes the caller.
#include "tallio/workers.hpp"

#include <algorithm>

namespace tallio {

Workers::Workers(unsigned threads) {
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  threads_.reserve(extra);
  for (unsigned w = 1; w <= extra; ++w) threads_.emplace_back([this, w] { work(w); });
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
