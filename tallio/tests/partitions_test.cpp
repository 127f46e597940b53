// The distinct GTINs counted by partition against a plain std::map over seeded random cells:
// counts, first rows, repeats and collisions, on one thread and many, in memory and spilled.
#include "tallio/partitions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "tallio/audit.hpp"
#include "tallio/workers.hpp"

namespace {

using tallio::AuditState;

// What the report says of the distinct GTINs, as tuples that compare whole.
struct Distinct {
  std::uint64_t distinct = 0;
  tallio::Spread repeated, colliding;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> repeats;
  std::vector<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>> groups;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> all;  // count, first row
  friend bool operator==(const Distinct&, const Distinct&) = default;
};

// The cells of a column: `distinct` values of thirteen digits (some a check-digit twin of
// another, so that keys collide), `rows` cells drawn from them, some as refusals.
std::vector<std::string> column(std::uint64_t seed, std::size_t rows, std::size_t distinct) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> pool(distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    pool[i] = 1000000000000ull + random() % 9000000000000ull;
    if (i > 0 && random() % 50 == 0) pool[i] = pool[i - 1] / 10 * 10 + (pool[i - 1] + 3) % 10;
  }
  std::vector<std::string> cells;
  cells.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (random() % 100 == 0) {
      cells.emplace_back("n/a");
    } else {
      cells.push_back(std::to_string(pool[i < distinct ? i : random() % distinct]));
    }
  }
  std::shuffle(cells.begin(), cells.end(), random);
  return cells;
}

// The plain model: every GTIN in a map, the report's choices made by sorting.
Distinct model(const std::vector<std::string>& cells, std::size_t limit) {
  Distinct out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto gtin = tallio::parse(cells[i]).gtin();
    if (!gtin) continue;
    auto [at, fresh] = out.all.try_emplace(tallio::gtin_value(*gtin), 0, i + 1);
    ++at->second.first;
  }
  out.distinct = out.all.size();
  std::map<std::uint64_t, std::vector<std::uint64_t>> keys;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> repeats;  // by row
  for (const auto& [value, seen] : out.all) {
    keys[value / 10].push_back(value);
    if (seen.first < 2) continue;
    ++out.repeated.items;
    out.repeated.rows += seen.first;
    repeats.emplace_back(seen.second, value, seen.first);
  }
  std::sort(repeats.begin(), repeats.end());
  for (std::size_t i = 0; i < repeats.size() && i < limit; ++i) {
    const auto [row, value, count] = repeats[i];
    out.repeats.emplace_back(value, count, row);
  }
  std::vector<std::pair<std::uint64_t,
                        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>>>
      groups;
  for (const auto& [key, values] : keys) {
    if (values.size() < 2) continue;
    ++out.colliding.items;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> members;
    for (const std::uint64_t value : values) {
      const auto [count, row] = out.all.at(value);
      out.colliding.rows += count;
      members.emplace_back(value, count, row);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
    groups.emplace_back(std::get<2>(members.front()), members);
  }
  std::sort(groups.begin(), groups.end());
  for (std::size_t i = 0; i < groups.size() && i < limit; ++i)
    out.groups.push_back(groups[i].second);
  return out;
}

// The cells read by `threads` states in rising slices, merged by merge_states.
Distinct counted(const std::vector<std::string>& cells, std::size_t limit, unsigned threads,
                 std::shared_ptr<tallio::MemoryBudget> budget = nullptr) {
  tallio::Workers workers(threads);
  std::vector<AuditState> states;
  for (unsigned t = 0; t < threads; ++t) states.emplace_back(limit, budget);
  const std::size_t slice = (cells.size() + threads - 1) / threads;
  workers.run(threads, [&](std::size_t t, unsigned) {
    for (std::size_t i = t * slice; i < cells.size() && i < (t + 1) * slice; ++i) {
      states[t].add(cells[i], i + 1);
    }
  });
  tallio::merge_states(states, workers);
  AuditState& all = states[0];
  all.settle();
  Distinct out;
  out.distinct = all.distinct_gtins();
  out.repeated = all.repeated();
  out.colliding = all.colliding();
  for (const tallio::Shown& s : all.repeats())
    out.repeats.emplace_back(s.value, s.count, s.first_row);
  for (const tallio::KeyGroup& group : all.groups()) {
    out.groups.emplace_back();
    for (const tallio::Shown& s : group.members) {
      out.groups.back().emplace_back(s.value, s.count, s.first_row);
    }
  }
  all.for_each_distinct([&](std::uint64_t value, std::uint64_t count, std::uint64_t first_row) {
    EXPECT_TRUE(out.all.try_emplace(value, count, first_row).second) << value;
  });
  return out;
}

struct Column {
  std::size_t rows, distinct;
};

class PartitionsAgainstAMap : public testing::TestWithParam<Column> {};

// Mostly distinct (the front table gives way), few distinct (it holds them all), and
// between; with the examples of three rows and of none.
TEST_P(PartitionsAgainstAMap, OnOneThreadAndMany) {
  const auto [rows, distinct] = GetParam();
  const std::vector<std::string> cells = column(rows * 31 + distinct, rows, distinct);
  for (const std::size_t limit : {std::size_t{3}, std::size_t{0}}) {
    const Distinct expected = model(cells, limit);
    for (const unsigned threads : {1u, 4u, 15u}) {
      EXPECT_EQ(counted(cells, limit, threads), expected) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, PartitionsAgainstAMap,
                         testing::Values(Column{200000, 180000}, Column{200000, 1000},
                                         Column{300000, 30000}, Column{50, 40}, Column{0, 0}));

// A budget far below what the column needs: the partitions go to temporary files, which are
// gone from the directory from the start, and the counts stay the same.
TEST(Partitions, SpillPastTheBudgetAndCountTheSame) {
  const std::vector<std::string> cells = column(11, 300000, 250000);
  const Distinct expected = model(cells, 3);
  std::string dir = "/tmp/tallio-spill-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before == nullptr ? "" : before;
  setenv("TMPDIR", dir.c_str(), 1);
  for (const unsigned threads : {1u, 6u}) {
    auto budget = std::make_shared<tallio::MemoryBudget>(256 * 1024);
    EXPECT_EQ(counted(cells, 3, threads, budget), expected) << threads << " threads";
    EXPECT_LT(budget->peak(), std::size_t{4} << 20);
    EXPECT_EQ(budget->used(), 0u);
  }
  EXPECT_EQ(rmdir(dir.c_str()), 0);  // only an empty directory goes
  if (before == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

// Counts given whole (as a merge of another process's state would) add to those of rows,
// past what one record holds, and the lower first row wins.
TEST(Partitions, DistinctCountsAddToRows) {
  tallio::Workers workers(2);
  std::vector<AuditState> states;
  states.emplace_back(2);
  states.emplace_back(2);
  states[0].add("4006381333931", 5);
  states[1].add_distinct(4006381333931u, std::uint64_t{1} << 40, 3);
  states[1].add_distinct(4006381333948u, 7, 9);
  tallio::merge_states(states, workers);
  states[0].settle();
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> all;
  states[0].for_each_distinct([&](std::uint64_t v, std::uint64_t c, std::uint64_t r) {
    all[v] = {c, r};
  });
  EXPECT_EQ(all,
            (std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>{
                {4006381333931u, {(std::uint64_t{1} << 40) + 1, 3}}, {4006381333948u, {7, 9}}}));
  EXPECT_EQ(states[0].repeated(), (tallio::Spread{2, (std::uint64_t{1} << 40) + 8}));
  EXPECT_EQ(states[0].distinct_gtins(), 2u);
}

// Records taken over from another reader stay where that reader cut them: both go on
// adding, past the budget, spilling and reusing their memory, and every count stays.
TEST(Partitions, TakenOverRecordsSurviveSpillsOnBothSides) {
  using tallio::GtinPartitions;
  auto budget = std::make_shared<tallio::MemoryBudget>(256 * 1024);
  GtinPartitions a(budget), b(budget);
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> expected;
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> pool(150000);
  for (std::uint64_t& value : pool) value = 1000000000000ull + random() % 9000000000000ull;
  std::uint64_t row = 0;
  auto feed = [&](GtinPartitions& into, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t value = pool[random() % pool.size()];
      into.add(value, ++row);
      auto [at, fresh] = expected.try_emplace(value, 1, row);
      if (!fresh) ++at->second.first;
    }
  };
  feed(a, 100000);
  feed(b, 100000);
  a.flush();
  b.flush();
  a.absorb(b, 0, GtinPartitions::partition_count / 2);
  feed(a, 100000);
  feed(b, 100000);
  a.flush();
  b.flush();
  a.absorb(b, 0, GtinPartitions::partition_count);
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> all;
  GtinPartitions::Counter counter;
  for (std::size_t part = 0; part < GtinPartitions::partition_count; ++part) {
    a.count(part, counter);
    counter.for_each([&](std::uint64_t v, std::uint64_t c, std::uint64_t r, bool) {
      EXPECT_TRUE(all.try_emplace(v, c, r).second) << v;
    });
  }
  EXPECT_EQ(all, expected);
  EXPECT_LT(budget->peak(), std::size_t{4} << 20);
}

// A temporary directory that cannot be written: the spill fails as a system_error naming it.
TEST(Partitions, AnUnwritableTemporaryDirectoryIsASystemError) {
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before == nullptr ? "" : before;
  setenv("TMPDIR", "/nonexistent/tallio", 1);
  auto budget = std::make_shared<tallio::MemoryBudget>(1024);
  AuditState state(0, budget);
  EXPECT_THROW(
      {
        for (std::uint64_t i = 0; i < 100000; ++i)
          state.add_distinct(1000000000000u + i * 10, 1, i);
        state.flush();
      },
      std::system_error);
  if (before == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

}  // namespace
