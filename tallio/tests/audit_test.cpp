// The audit counts: each kind of cell, the lowest rows as examples, repeats and collisions
// found after states merge, and merged states reporting as one state would.
#include "tallio/audit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/audit_text.hpp"

namespace {

using tallio::AuditState;
using tallio::ExampleReading;

// The report of `cells` (rows from 1) read by one state per part, the parts cut at `cuts`,
// merged in the order given by `order` (every part once), with the second reading done the
// same way.
std::string audit(const std::vector<std::string>& cells, std::size_t limit,
                  const std::vector<std::size_t>& cuts = {},
                  const std::vector<std::size_t>& order = {}, bool watch = false) {
  std::vector<std::size_t> bounds{0};
  for (const std::size_t cut : cuts) bounds.push_back(cut);
  bounds.push_back(cells.size());
  const std::size_t parts = bounds.size() - 1;
  // With `watch`, the first part is the head and the others watch its keys.
  std::vector<AuditState> states;
  std::shared_ptr<const tallio::WatchedKeys> keys;
  for (std::size_t p = 0; p < parts; ++p) {
    states.emplace_back(limit);
    if (watch && p == 0) states[p].keep_head();
    if (watch && p > 0) states[p].watch(keys);
    for (std::size_t i = bounds[p]; i < bounds[p + 1]; ++i) states[p].add(cells[i], i + 1);
    states[p].flush();
    if (watch && p == 0) keys = states[p].head_keys();
  }
  std::vector<std::size_t> merging = order;
  if (merging.empty()) {
    for (std::size_t p = 0; p < parts; ++p) merging.push_back(p);
  }
  AuditState all(limit);
  for (const std::size_t p : merging) all.merge(std::move(states[p]));
  all.settle();
  if (all.wants_examples()) {
    ExampleReading reading(all);
    for (std::size_t p = 0; p < parts; ++p) {
      ExampleReading part(all);
      for (std::size_t i = bounds[p]; i < bounds[p + 1]; ++i) part.add(cells[i], i + 1);
      reading.merge(std::move(part));
    }
    EXPECT_TRUE(reading.complete());
    all.take(std::move(reading));
    EXPECT_FALSE(all.wants_examples());
  }
  return tallio::fuzz::audit_text(all);
}

AuditState settled(const std::vector<std::string>& cells, std::size_t limit) {
  AuditState state(limit);
  for (std::size_t i = 0; i < cells.size(); ++i) state.add(cells[i], i + 1);
  state.flush();
  state.settle();
  ExampleReading reading(state);
  for (std::size_t i = 0; i < cells.size(); ++i) reading.add(cells[i], i + 1);
  state.take(std::move(reading));
  return state;
}

TEST(Audit, GtinValueIsTheNumberTheDigitsWrite) {
  std::mt19937_64 random(7);
  std::vector<std::string> digits{"00000000000000", "99999999999999", "00000096385074",
                                  "04006381333931", "10000000000000", "00000000000009"};
  for (int i = 0; i < 10000; ++i) {
    std::string d = std::to_string(random() % 100000000000000u);
    digits.push_back(std::string(14 - d.size(), '0') + d);
  }
  for (const std::string& d : digits) {
    SCOPED_TRACE(d);
    EXPECT_EQ(tallio::gtin_value(tallio::parse(d).gtin().value()), std::stoull(d));
  }
}

TEST(Audit, CountsEachKindOfCell) {
  const AuditState s =
      settled({"", "n/a", "123", "1234567890123456", " 4006381333931 ", "4006-381-333931",
               "4006381333931.0", "4006381333932", "96385074", "4006381333931"},
              3);
  EXPECT_EQ(s.rows(), 10u);
  EXPECT_EQ(s.gtins(), 6u);
  EXPECT_EQ(s.refused(tallio::Reason::empty).count(), 1u);
  EXPECT_EQ(s.refused(tallio::Reason::non_numeric).count(), 1u);
  EXPECT_EQ(s.refused(tallio::Reason::too_short).count(), 1u);
  EXPECT_EQ(s.refused(tallio::Reason::too_long).count(), 1u);
  EXPECT_EQ(s.cleaned().count(), 3u);
  EXPECT_EQ(s.cleaning(tallio::Cleaning::whitespace).examples().at(0).row, 5u);
  EXPECT_EQ(s.cleaning(tallio::Cleaning::dashes).examples().at(0).raw, "4006-381-333931");
  EXPECT_EQ(s.cleaning(tallio::Cleaning::fraction).count(), 1u);
  EXPECT_EQ(s.encoding(tallio::Encoding::gtin13), 5u);
  EXPECT_EQ(s.encoding(tallio::Encoding::gtin8), 1u);
  EXPECT_EQ(s.wrong_check_digits().count(), 1u);
  EXPECT_EQ(s.wrong_check_digits().gtins().at(0), 4006381333932u);
  EXPECT_EQ(s.distinct_gtins(), 3u);
  // 4006381333931 on rows 5 to 7 and 10; its key shared with ...932 on row 8.
  EXPECT_EQ(s.repeated().items, 1u);
  EXPECT_EQ(s.repeated().rows, 4u);
  ASSERT_EQ(s.repeats().size(), 1u);
  EXPECT_EQ(s.repeats()[0].examples,
            (std::vector<tallio::Example>{
                {5, " 4006381333931 "}, {6, "4006-381-333931"}, {7, "4006381333931.0"}}));
  EXPECT_EQ(s.colliding().items, 1u);
  EXPECT_EQ(s.colliding().rows, 5u);
  ASSERT_EQ(s.groups().size(), 1u);
  EXPECT_EQ(s.groups()[0].key, 4006381333930u);
  ASSERT_EQ(s.groups()[0].members.size(), 2u);
  EXPECT_EQ(s.groups()[0].members[1].examples,
            (std::vector<tallio::Example>{{8, "4006381333932"}}));
}

TEST(Audit, CountsLostInformationAndHints) {
  const AuditState s = settled({"4006381333931.5", "-4006381333931", "4006381333931,4006381333948",
                                "4.00638E+12", "'04006381333931", "4006381333931.0", "n/a"},
                               3);
  EXPECT_EQ(s.gtins(), 4u);  // the cell-level reading, unchanged
  EXPECT_EQ(
      s.lost(tallio::Loss::nonzero_fraction).examples(),
      (std::vector<tallio::Example>{{1, "4006381333931.5"}, {3, "4006381333931,4006381333948"}}));
  EXPECT_EQ(s.lost(tallio::Loss::signed_number).count(), 1u);
  EXPECT_EQ(s.hinted(tallio::Hint::joined_codes).examples().at(0).row, 3u);
  EXPECT_EQ(s.hinted(tallio::Hint::scientific_notation).count(), 1u);
  EXPECT_EQ(s.hinted(tallio::Hint::text_marker).count(), 1u);
  EXPECT_EQ(s.hinted(tallio::Hint::formula_guard).count(), 0u);
}

TEST(Audit, ExamplesAreTheLowestRowsAndNoneWithoutALimit) {
  const std::vector<std::string> cells(7, "x");
  for (const std::size_t limit : {0u, 1u, 2u, 10u}) {
    const AuditState s = settled(cells, limit);
    const auto& examples = s.refused(tallio::Reason::non_numeric).examples();
    ASSERT_EQ(examples.size(), std::min<std::size_t>(limit, 7));
    for (std::size_t i = 0; i < examples.size(); ++i) EXPECT_EQ(examples[i].row, i + 1);
  }
}

TEST(Audit, AllocationsInTheOrderFirstSeen) {
  const AuditState s =
      settled({"9771234567003", "4006381333931", "9781234567897", "4006381333931"}, 1);
  const auto allocations = s.allocations();
  ASSERT_EQ(allocations.size(), 3u);
  EXPECT_EQ(tallio::name(allocations[0].first), "issn");
  EXPECT_EQ(allocations[1].second, 2u);
  EXPECT_EQ(tallio::name(allocations[2].first), "isbn");
}

// Cells that repeat and collide often, among refusals and cleaned ones.
std::vector<std::string> random_cells(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::string> bases;
  for (int i = 0; i < 6; ++i) bases.push_back(std::to_string(400638133393ull + rng() % 1000));
  const std::vector<std::string> refusals{"", "n/a", "123", "12345678901234567", "4.00638E+12"};
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      cells.push_back(refusals[rng() % refusals.size()]);
      continue;
    }
    std::string gtin = bases[rng() % bases.size()] + std::to_string(rng() % 3);
    switch (rng() % 5) {
      case 0: gtin = " " + gtin; break;
      case 1: gtin = "0" + gtin; break;
      case 2: gtin += rng() % 2 ? ".0" : ".5"; break;
      case 3: gtin = rng() % 2 ? gtin : "-" + gtin; break;
      default: break;
    }
    cells.push_back(gtin);
  }
  return cells;
}

TEST(Audit, MergedPartsReportAsOneState) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    const std::vector<std::string> cells = random_cells(seed, 300);
    std::mt19937 rng(seed);
    for (const std::size_t limit : {0u, 1u, 3u, 20u}) {
      const std::string whole = audit(cells, limit);
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < cells.size(); at += 1 + rng() % 60) cuts.push_back(at);
      std::vector<std::size_t> order;
      for (std::size_t p = 0; p <= cuts.size(); ++p) order.push_back(p);
      std::shuffle(order.begin(), order.end(), rng);
      EXPECT_EQ(audit(cells, limit, cuts, order), whole) << "seed " << seed << " limit " << limit;
      EXPECT_EQ(audit(cells, limit, cuts, order, true), whole)
          << "watched, seed " << seed << " limit " << limit;
    }
  }
}

TEST(Audit, TablePartsMergeApart) {
  const std::vector<std::string> cells = random_cells(7, 500);
  AuditState a(3), b(3), one(3);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    (i % 2 == 0 ? a : b).add(cells[i], i + 1);
    one.add(cells[i], i + 1);
  }
  a.flush();
  b.flush();
  one.flush();
  // Interleaved rows in two states are not what threads give, but the counts still add.
  for (std::size_t part = AuditState::table_parts; part-- > 0;) a.merge_table_part(b, part);
  a.merge(std::move(b));
  a.settle();
  one.settle();
  EXPECT_EQ(a.distinct_gtins(), one.distinct_gtins());
  EXPECT_EQ(a.repeated(), one.repeated());
  EXPECT_EQ(a.colliding(), one.colliding());
}

TEST(Audit, WatchedHeadSparesTheSecondReading) {
  const std::vector<std::string> cells{"4006381333931",   "x",        "4006381333932", "96385074",
                                       "4006381333931.0", "96385074", " 4006381333931"};
  AuditState head(2), rest(2);
  head.keep_head();
  for (std::size_t i = 0; i < 3; ++i) head.add(cells[i], i + 1);
  const auto keys = head.head_keys();
  rest.watch(keys);
  for (std::size_t i = 3; i < cells.size(); ++i) rest.add(cells[i], i + 1);
  rest.flush();
  head.merge(std::move(rest));
  head.settle();
  // 96385074 is repeated but was first seen after the head: its rows are not known.
  EXPECT_TRUE(head.wants_examples());
  EXPECT_EQ(audit(cells, 2, {3}, {}, true), audit(cells, 2));

  AuditState alone(2);
  alone.keep_head();
  for (std::size_t i = 0; i < 5; ++i) alone.add(cells[i], i + 1);
  (void)alone.head_keys();
  alone.add(cells[6], 7);
  alone.flush();
  alone.settle();
  EXPECT_FALSE(alone.wants_examples());
  EXPECT_EQ(alone.repeats().at(0).examples,
            (std::vector<tallio::Example>{{1, "4006381333931"}, {5, "4006381333931.0"}}));
}

// The watched keys find each key they hold, whichever GTIN of it asks, and no other: the
// filter in front of the slots turns away only keys that are not there.
TEST(Audit, WatchedKeysFindTheirKeysAndNoOther) {
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> values;
  std::set<std::uint64_t> keys;
  while (keys.size() < tallio::WatchedKeys::capacity) {
    values.push_back(1000000000000ull + random() % 9000000000000ull);
    keys.insert(values.back() / 10);
  }
  values.push_back(values.front() + 1);  // past the capacity: not kept
  const tallio::WatchedKeys watched(values);
  ASSERT_EQ(watched.size(), tallio::WatchedKeys::capacity);
  std::set<std::uint32_t> indexes;
  for (const std::uint64_t key : keys) {
    const std::uint32_t index = watched.find(key * 10 + random() % 10);
    ASSERT_NE(index, tallio::WatchedKeys::none) << key;
    indexes.insert(index);
  }
  EXPECT_EQ(indexes.size(), keys.size());
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t value = 1000000000000ull + random() % 9000000000000ull;
    EXPECT_EQ(watched.find(value) != tallio::WatchedKeys::none, keys.count(value / 10) == 1);
  }
}

TEST(Audit, ManyDistinctGtinsGrowTheTable) {
  AuditState state(2);
  constexpr std::uint64_t n = 300000;
  for (std::uint64_t i = 0; i < n; ++i) state.add(std::to_string(10000000000000ull + i * 10), i);
  state.add("10000000000000", n);
  state.flush();
  state.settle();
  EXPECT_EQ(state.distinct_gtins(), n);
  EXPECT_EQ(state.repeated(), (tallio::Spread{1, 2}));
  EXPECT_EQ(state.colliding(), (tallio::Spread{}));
}

TEST(Audit, NamesFollowTheEnumerators) {
  for (std::size_t i = 0; i < tallio::reason_codes.size(); ++i) {
    EXPECT_EQ(tallio::code(static_cast<tallio::Reason>(i)), tallio::reason_codes[i]);
  }
  for (std::size_t i = 0; i < tallio::allocation_names.size(); ++i) {
    EXPECT_EQ(tallio::name(static_cast<tallio::Allocation>(i)), tallio::allocation_names[i]);
  }
  EXPECT_EQ(tallio::name(tallio::Encoding::gtin12), "GTIN-12");
}

}  // namespace
