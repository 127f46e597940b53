// The command's join alone, on synthetic GTIN numbers: a side of 10,000,000 rows built into
// the JoinTable, 25,000,000 rows streamed through it (30 % of them the built side's GTINs),
// as the match benchmark's catalogues have them. What the lookup per streamed row costs:
// the probe alone, the probe that also tells a wide key (one on many built rows, whose
// pairs the stream counts rather than makes, so that a shared placeholder code is not
// paired row by row), and the whole MatchStream::add, on one thread and on all.
//   match_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "tallio/match.hpp"
#include "tallio/workers.hpp"

namespace {

constexpr std::size_t built_rows = 10'000'000;
constexpr std::size_t streamed_rows = 25'000'000;
constexpr std::size_t block = 32;  // keys prefetched together, as the stream does

struct Sides {
  std::vector<std::uint64_t> built, streamed;
};

// GTIN numbers below 10^13 (GTIN-13s), the streamed side's 30 % drawn from the built side's.
const Sides& sides() {
  static const Sides made = [] {
    std::mt19937_64 random(7);
    Sides s;
    s.built.resize(built_rows);
    for (auto& g : s.built) g = 1'000'000'000'000ull + random() % 9'000'000'000'000ull;
    s.streamed.resize(streamed_rows);
    for (auto& g : s.streamed) {
      g = random() % 10 < 3 ? s.built[random() % built_rows]
                            : 1'000'000'000'000ull + random() % 9'000'000'000'000ull;
    }
    return s;
  }();
  return made;
}

tallio::Workers& workers() {
  static tallio::Workers pool(15);
  return pool;
}

const tallio::JoinTable& table() {
  static const tallio::JoinTable built(sides().built, std::nullopt, workers(), 15);
  return built;
}

void per_row(benchmark::State& state) {
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(streamed_rows) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arg: whether the probe stops at a wide key, as the stream's does.
void BM_join_lookup(benchmark::State& state) {
  const bool narrow_only = state.range(0) != 0;
  const tallio::JoinTable& t = table();
  const std::vector<std::uint64_t>& streamed = sides().streamed;
  for (auto _ : state) {
    std::uint64_t found = 0;
    std::array<std::uint64_t, block> keys{};
    for (std::size_t first = 0; first < streamed.size(); first += block) {
      const std::size_t n = std::min(block, streamed.size() - first);
      for (std::size_t i = 0; i < n; ++i) {
        keys[i] = tallio::join_key(streamed[first + i], std::nullopt);
        t.prefetch(keys[i]);
      }
      for (std::size_t i = 0; i < n; ++i) {
        found += t.probe(
            keys[i], [](std::uint64_t row) { benchmark::DoNotOptimize(row); }, narrow_only);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  per_row(state);
}

// Arg: threads.
void BM_match_stream(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const Sides& s = sides();
  for (auto _ : state) {
    state.PauseTiming();
    tallio::MatchStream stream(s.built, true, std::nullopt, workers(), threads, 3);
    state.ResumeTiming();
    for (std::size_t at = 0; at < s.streamed.size(); at += 1 << 20) {
      const std::size_t n = std::min<std::size_t>(1 << 20, s.streamed.size() - at);
      stream.add(std::span(s.streamed).subspan(at, n));
    }
    benchmark::DoNotOptimize(stream.summary().counts);
  }
  per_row(state);
}

BENCHMARK(BM_join_lookup)
    ->ArgName("narrow_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_match_stream)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
