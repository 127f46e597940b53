// Work split over threads: a task per worker, the first on the calling thread.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tallio {

// Runs `task(w)` for w in [0, count): w = 0 on the calling thread, the others on threads
// of their own. The first exception is rethrown once all have ended.
void run_parallel(std::size_t count, void (*task)(void*, std::size_t), void* context);

template <class Task>
void run_parallel(std::size_t count, Task&& task) {
  using Body = std::remove_reference_t<Task>;
  run_parallel(
      count, [](void* context, std::size_t w) { (*static_cast<Body*>(context))(w); },
      const_cast<void*>(static_cast<const void*>(&task)));
}

}  // namespace tallio
