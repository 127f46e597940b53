// The module's worker threads, shared by every call that splits its work.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "audit_run.hpp"

namespace tallio::py::engine {

Workers& shared_workers() {
  // Never destroyed: threads joined at interpreter exit could wait on a call still running.
  // A child made by fork has none of its parent's threads, so it makes a set of its own.
  static Workers* workers = nullptr;
  static pid_t owner = 0;
  const pid_t pid = getpid();
  if (workers == nullptr || owner != pid) {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      count = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    workers = new Workers(count);
    owner = pid;
  }
  return *workers;
}

std::optional<std::uint64_t> environment_count(const char* name) noexcept {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Digits alone: strtoull would take a sign, spaces, and clamp what overflows.
    if (*c < '0' || *c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

unsigned threads_for(unsigned threads) {
  const unsigned all = shared_workers().size();
  if (threads == 0) {
    // TALLIO_THREADS caps the workers of the command's calls (the benchmark's 1, 2, 4, 8).
    if (const auto n = environment_count("TALLIO_THREADS")) {
      threads = static_cast<unsigned>(std::min<std::uint64_t>(*n, all));
    }
  }
  return threads == 0 ? all : std::min(threads, all);
}

}  // namespace tallio::py::engine
