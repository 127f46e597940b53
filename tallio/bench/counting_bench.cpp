// The audit's counting of distinct GTINs alone, on synthetic 64-bit values: each thread
// appends its slice to partitions, then each partition is counted on one worker with its
// repeats and collisions. Rows and distinct values as the 1 GB catalogue has them (25M rows,
// 22.7M distinct) and a file of 1,000 distinct GTINs; in memory and past a small budget.
//   counting_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tallio/partitions.hpp"
#include "tallio/workers.hpp"

namespace {

using tallio::GtinPartitions;

// `rows` values drawn from `distinct` GTIN-13 values, 1% of them a check-digit twin of
// another, each distinct one at least once, shuffled; made once per shape.
const std::vector<std::uint64_t>& values(std::size_t rows, std::size_t distinct) {
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::uint64_t>> made;
  auto [at, fresh] = made.try_emplace({rows, distinct});
  if (!fresh) return at->second;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> pool(distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    pool[i] = 1000000000000ull + random() % 9000000000000ull;
    if (i > 0 && random() % 100 == 0) pool[i] = pool[i - 1] / 10 * 10 + (pool[i - 1] + 1) % 10;
  }
  std::vector<std::uint64_t>& out = at->second;
  out.resize(rows);
  for (std::size_t i = 0; i < rows; ++i)
    out[i] = i < distinct ? pool[i] : pool[random() % distinct];
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

tallio::Workers& workers() {
  static tallio::Workers pool(15);
  return pool;
}

// Args: rows, distinct, threads, budget in MiB (0: none).
void BM_count_partitioned(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto distinct = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  const auto budget_mib = static_cast<std::size_t>(state.range(3));
  const std::vector<std::uint64_t>& column = values(rows, distinct);
  std::uint64_t found = 0, repeated = 0, colliding = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    auto budget =
        budget_mib == 0 ? nullptr : std::make_shared<tallio::MemoryBudget>(budget_mib << 20);
    std::vector<GtinPartitions> parts;
    for (unsigned t = 0; t < threads; ++t) parts.emplace_back(budget);
    const std::size_t slice = (rows + threads - 1) / threads;
    workers().run(
        threads,
        [&](std::size_t t, unsigned) {
          for (std::size_t i = t * slice; i < rows && i < (t + 1) * slice; ++i) {
            parts[t].add(column[i], i);
          }
          parts[t].flush();
        },
        threads);
    for (unsigned t = 1; t < threads; ++t) {
      parts[0].absorb(parts[t], 0, GtinPartitions::partition_count);
    }
    struct Found {
      GtinPartitions::Counter counter;
      std::uint64_t distinct = 0, repeated = 0, colliding = 0;
    };
    std::vector<Found> each(workers().size());
    workers().run(
        GtinPartitions::partition_count,
        [&](std::size_t part, unsigned worker) {
          Found& f = each[worker];
          parts[0].count(part, f.counter);
          f.distinct += f.counter.size();
          f.repeated += f.counter
                            .for_each_notable([&](std::uint64_t, std::uint64_t, std::uint64_t,
                                                  bool collides) { f.colliding += collides; })
                            .first;
        },
        threads);
    found = repeated = colliding = 0;
    for (const Found& f : each) {
      found += f.distinct;
      repeated += f.repeated;
      colliding += f.colliding;
    }
    if (budget) peak = budget->peak();
    benchmark::DoNotOptimize(found);
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(rows) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["distinct"] = static_cast<double>(found);
  state.counters["repeated"] = static_cast<double>(repeated);
  state.counters["colliding"] = static_cast<double>(colliding);
  if (budget_mib != 0) state.counters["peak_MiB"] = static_cast<double>(peak >> 20);
}

BENCHMARK(BM_count_partitioned)
    ->ArgNames({"rows", "distinct", "threads", "budget_MiB"})
    ->Args({25'000'000, 22'700'000, 1, 0})
    ->Args({25'000'000, 22'700'000, 15, 0})
    ->Args({25'000'000, 1'000, 1, 0})
    ->Args({25'000'000, 1'000, 15, 0})
    ->Args({25'000'000, 22'700'000, 15, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
