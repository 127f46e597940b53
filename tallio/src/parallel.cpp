// Work split over threads.
#include "tallio/parallel.hpp"

#include <exception>
#include <thread>
#include <vector>

namespace tallio {

void run_parallel(std::size_t count, void (*task)(void*, std::size_t), void* context) {
  if (count <= 1) {
    if (count == 1) task(context, 0);
    return;
  }
  std::vector<std::exception_ptr> errors(count);
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  // An exception leaving a thread's function would end the program, so each is kept in its task's
  // own slot, which needs no lock.
  const auto guarded = [&](std::size_t w) {
    try {
      task(context, w);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  };
  try {
    for (std::size_t w = 1; w < count; ++w) threads.emplace_back(guarded, w);
  } catch (...) {
    // Destroying a joinable thread ends the program too, so those already started are joined
    // first.
    for (std::thread& t : threads) t.join();
    throw;
  }
  guarded(0);
  for (std::thread& t : threads) t.join();
  // With several failures the lowest task index wins, not the earliest in time.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace tallio
