// A fixed set of worker threads kept across calls, for loops whose iterations are independent
// tasks. Pure C++ (std::thread); holds no state of the tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallio {

// `threads - 1` threads of its own plus the calling thread. `run` hands tasks 0, 1, 2, ... to
// whichever worker is free, in rising order, so the tasks one worker gets rise too; it
// returns once every task has ended. One `run` at a time: calls from several threads are
// serialised, and a task must not call `run` itself (it would wait on itself). Throws what
// the first failing task threw, once all have ended.
class Workers {
 public:
  explicit Workers(unsigned threads);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  // How many workers take tasks, the calling thread included (at least 1).
  [[nodiscard]] unsigned size() const noexcept {
    return static_cast<unsigned>(threads_.size()) + 1;
  }

  // Runs task(index, worker) for index in [0, tasks) on at most `limit` workers (0: all);
  // `worker` in [0, size()) says which, so each can keep state of its own.
  void run(std::size_t tasks, const std::function<void(std::size_t, unsigned)>& task,
           unsigned limit = 0);

 private:
  void work(unsigned worker);
  void take_tasks(unsigned worker);

  std::vector<std::thread> threads_;
  std::mutex run_mutex_;  // one run at a time
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
  std::size_t tasks_ = 0, next_ = 0;
  unsigned active_limit_ = 0;  // workers (by number) that take part in this run
  unsigned busy_ = 0;          // workers still inside the current run
  unsigned started_ = 0;       // threads that have claimed their thread-local state
  unsigned long generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace tallio
