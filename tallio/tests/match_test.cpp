// Tests of the join of two GTIN columns: the kinds of match, the table and the threads.
#include "tallio/match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tallio/parse.hpp"

namespace {

// Allocations left before operator new fails (negative: never), on whichever thread asks.
std::atomic<long> allocations_left{-1};

}  // namespace

// Every allocation of this test binary, so that one can be made to fail. Kept out of line
// so that the compiler never pairs the malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t bytes) {
  if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) <= 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tallio::MatchKind;
using tallio::MatchRow;
using tallio::no_gtin;
using tallio::no_row;
using tallio::Region;

std::vector<std::uint64_t> numbers(const std::vector<std::string_view>& cells) {
  std::vector<std::uint64_t> out;
  for (const auto cell : cells) out.push_back(tallio::gtin_number(cell));
  return out;
}

using Triple = std::tuple<std::uint64_t, std::uint64_t, MatchKind>;

// The workers of every join here: eight, so that the thread counts asked below are all met.
tallio::Workers& pool() {
  static tallio::Workers workers(8);
  return workers;
}

std::vector<Triple> rows_of(const tallio::MatchSlices& slices) {
  std::vector<Triple> out;
  for (const auto& slice : slices.slices) {
    for (const MatchRow& r : slice) out.emplace_back(r.left, r.right, r.kind);
  }
  return out;
}

std::vector<Triple> sorted(std::vector<Triple> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The obvious join: every pair of rows compared.
std::vector<Triple> model(const std::vector<std::uint64_t>& left,
                          const std::vector<std::uint64_t>& right, std::optional<Region> region) {
  const auto keys = [&](const std::vector<std::uint64_t>& side) {
    std::vector<std::uint64_t> out;
    for (const auto gtin : side)
      out.push_back(gtin == no_gtin ? no_gtin : tallio::join_key(gtin, region));
    return out;
  };
  const auto left_keys = keys(left), right_keys = keys(right);
  std::vector<Triple> out;
  std::vector<bool> right_matched(right.size());
  for (std::size_t l = 0; l < left.size(); ++l) {
    bool any = false;
    for (std::size_t r = 0; r < right.size(); ++r) {
      if (left[l] == no_gtin || right[r] == no_gtin || left_keys[l] != right_keys[r]) continue;
      out.emplace_back(l, r, tallio::pair_kind(left[l], right[r]));
      any = true;
      right_matched[r] = true;
    }
    if (!any) out.emplace_back(l, no_row, MatchKind::left_only);
  }
  for (std::size_t r = 0; r < right.size(); ++r) {
    if (!right_matched[r]) out.emplace_back(no_row, r, MatchKind::right_only);
  }
  return out;
}

TEST(MatchKind, NamesFollowTheEnumerators) {
  EXPECT_EQ(tallio::name(MatchKind::same_gtin), "same_gtin");
  EXPECT_EQ(tallio::name(MatchKind::check_digit), "check_digit");
  EXPECT_EQ(tallio::name(MatchKind::measure), "measure");
  EXPECT_EQ(tallio::name(MatchKind::left_only), "left_only");
  EXPECT_EQ(tallio::name(MatchKind::right_only), "right_only");
}

TEST(GtinNumber, ReadsTheCellAsParseDoes) {
  EXPECT_EQ(tallio::gtin_number("0 7390 5259-0774 1"), 7390525907741u);
  EXPECT_EQ(tallio::gtin_number("12345670"), 12345670u);
  EXPECT_EQ(tallio::gtin_number("99999999999999"), 99999999999999u);
  EXPECT_EQ(tallio::gtin_number("00000000"), 0u);
  for (const std::string_view cell : {"", "abc", "1234567", "123456789012345"}) {
    EXPECT_EQ(tallio::gtin_number(cell), no_gtin) << cell;
  }
}

TEST(JoinKey, DropsTheCheckDigitAndWithARegionTheMeasure) {
  const std::uint64_t label = tallio::gtin_number("2302148210869");  // Swedish scale label
  const auto zeroed = tallio::without_measure(*tallio::parse("2302148210869").gtin(), Region::se);
  ASSERT_TRUE(zeroed);
  const std::uint64_t product = tallio::gtin_number(*zeroed);
  EXPECT_NE(label / 10, product / 10);
  EXPECT_EQ(tallio::join_key(label, std::nullopt), label / 10);
  EXPECT_EQ(tallio::join_key(label, Region::se), product / 10);
  EXPECT_EQ(tallio::join_key(product, Region::se), product / 10);
  // Not a variable-measure number: the region changes nothing.
  const std::uint64_t plain = tallio::gtin_number("4006381333931");
  EXPECT_EQ(tallio::join_key(plain, Region::se), plain / 10);
}

TEST(CheckDigit, IsValidExactlyForTheMod10Digit) {
  EXPECT_TRUE(tallio::check_digit_is_valid(tallio::gtin_number("4006381333931")));
  EXPECT_FALSE(tallio::check_digit_is_valid(tallio::gtin_number("4006381333932")));
  EXPECT_TRUE(tallio::check_digit_is_valid(tallio::gtin_number("12345670")));
  EXPECT_TRUE(tallio::check_digit_is_valid(0));
}

TEST(Match, GivesEveryKind) {
  const auto zeroed = tallio::without_measure(*tallio::parse("2302148210869").gtin(), Region::se);
  const std::string product(zeroed->as_str());
  const auto left = numbers(
      {"4006381333931", "4006381333932", "2302148210869", "abc", "07390525907741", "12345670"});
  const auto right = numbers({"04006381333931", product, "", "7390525907749", "96385074"});
  const std::vector<Triple> expected = {
      {0, 0, MatchKind::same_gtin},       {1, 0, MatchKind::check_digit},
      {2, 1, MatchKind::measure},         {3, no_row, MatchKind::left_only},
      {4, 3, MatchKind::check_digit},     {5, no_row, MatchKind::left_only},
      {no_row, 2, MatchKind::right_only}, {no_row, 4, MatchKind::right_only},
  };
  EXPECT_EQ(sorted(rows_of(tallio::match(left, right, Region::se, pool(), 1))), sorted(expected));
  // Without the region the scale label matches nothing.
  auto without = sorted(rows_of(tallio::match(left, right, std::nullopt, pool(), 1)));
  EXPECT_NE(std::find(without.begin(), without.end(), Triple{2, no_row, MatchKind::left_only}),
            without.end());
  EXPECT_NE(std::find(without.begin(), without.end(), Triple{no_row, 1, MatchKind::right_only}),
            without.end());
}

TEST(Match, OrdersRowsByTheStreamedSideThenTheBuiltSidesUnmatched) {
  // The right side is shorter, so it is built and the left streamed.
  const auto left = numbers({"12345670", "96385074", "12345670", "40170725"});
  const auto right = numbers({"12345670", "11111111", "12345670"});
  const std::vector<Triple> expected = {
      {0, 0, MatchKind::same_gtin},       {0, 2, MatchKind::same_gtin},
      {1, no_row, MatchKind::left_only},  {2, 0, MatchKind::same_gtin},
      {2, 2, MatchKind::same_gtin},       {3, no_row, MatchKind::left_only},
      {no_row, 1, MatchKind::right_only},
  };
  EXPECT_EQ(rows_of(tallio::match(left, right, std::nullopt, pool(), 1)), expected);
  // Swapped, the right side is streamed: pairs come in its order.
  const std::vector<Triple> swapped = {
      {0, 0, MatchKind::same_gtin},       {2, 0, MatchKind::same_gtin},
      {no_row, 1, MatchKind::right_only}, {0, 2, MatchKind::same_gtin},
      {2, 2, MatchKind::same_gtin},       {no_row, 3, MatchKind::right_only},
      {1, no_row, MatchKind::left_only},
  };
  EXPECT_EQ(rows_of(tallio::match(right, left, std::nullopt, pool(), 1)), swapped);
}

TEST(Match, HandlesEmptySides) {
  const auto some = numbers({"12345670", ""});
  const std::vector<std::uint64_t> none;
  EXPECT_EQ(rows_of(tallio::match(none, none, std::nullopt, pool(), 4)), std::vector<Triple>{});
  EXPECT_EQ(
      rows_of(tallio::match(some, none, std::nullopt, pool(), 4)),
      (std::vector<Triple>{{0, no_row, MatchKind::left_only}, {1, no_row, MatchKind::left_only}}));
  EXPECT_EQ(rows_of(tallio::match(none, some, std::nullopt, pool(), 4)),
            (std::vector<Triple>{{no_row, 0, MatchKind::right_only},
                                 {no_row, 1, MatchKind::right_only}}));
}

TEST(JoinTable, KeepsEachKeysRowsInRowOrderAndMarksWhatProbesFound) {
  const auto gtins = numbers({"12345670", "", "12345678", "96385074", "12345670"});
  const tallio::JoinTable table(gtins, std::nullopt, pool(), 1);
  const std::uint64_t key = tallio::join_key(gtins[0], std::nullopt);
  EXPECT_EQ(table.count(key), 3u);
  EXPECT_EQ(table.count(tallio::join_key(gtins[3], std::nullopt)), 1u);
  EXPECT_EQ(table.count(424242), 0u);
  EXPECT_FALSE(table.matched(0));
  std::vector<std::uint64_t> found;
  EXPECT_EQ(table.probe(key, [&](std::uint64_t row) { found.push_back(row); }), 3u);
  EXPECT_EQ(found, (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_TRUE(table.matched(0));
  EXPECT_TRUE(table.matched(4));
  EXPECT_FALSE(table.matched(1));  // no GTIN
  EXPECT_FALSE(table.matched(3));
  EXPECT_FALSE(table.matched(99));
  EXPECT_LE(table.memory(), 4096u);
}

TEST(JoinTable, AProbeOfNarrowKeysOnlyTellsAWideKeyAndMarksNothing) {
  // 32 rows of one key and 33 of another: only the second is wide.
  std::vector<std::uint64_t> gtins(32, 4006381333931);
  gtins.insert(gtins.end(), 33, 96385074);
  const tallio::JoinTable table(gtins, std::nullopt, pool(), 1);
  std::size_t handed = 0;
  const auto count = [&](std::uint64_t) { ++handed; };
  const std::uint64_t narrow = tallio::join_key(gtins[0], std::nullopt);
  const std::uint64_t wide = tallio::join_key(gtins[32], std::nullopt);
  EXPECT_EQ(table.probe(wide, count, true), tallio::JoinTable::wide);
  EXPECT_EQ(handed, 0u);
  EXPECT_FALSE(table.matched(32));
  EXPECT_EQ(table.probe(narrow, count, true), 32u);
  EXPECT_EQ(table.probe(wide, count), 33u);
  EXPECT_EQ(handed, 65u);
  EXPECT_TRUE(table.matched(32));
  EXPECT_EQ(table.probe(424242, count, true), 0u);
}

TEST(Match, OnManyThreadsEqualsTheModelOnSeededCatalogues) {
  // Enough rows for several threads, parts and slices; keys drawn from a small range so
  // that keys repeat on both sides, check digits drawn apart, a share of scale labels.
  std::mt19937_64 random(20261219);
  const auto catalogue = [&](std::size_t rows) {
    std::vector<std::uint64_t> out(rows);
    for (auto& gtin : out) {
      const auto draw = random() % 100;
      if (draw < 5) {
        gtin = no_gtin;
      } else if (draw < 15) {
        // Swedish weight labels 23 + item + weight, and their zeroed products.
        const std::uint64_t item = random() % 50;
        const std::uint64_t weight = draw < 10 ? 0 : random() % 10000;
        gtin = (2300000000000 + item * 10000000 + weight * 10) + random() % 10;
      } else {
        gtin = (4000000000000 + random() % 200000) * 10 + random() % 3;
      }
    }
    return out;
  };
  const auto left = catalogue(70000);
  const auto right = catalogue(90000);
  for (const std::optional<Region> region : {std::optional<Region>(), std::optional(Region::se)}) {
    // The model compares every pair; sample the left side to keep it quick.
    const std::vector<std::uint64_t> few_left(left.begin(), left.begin() + 1500);
    const auto expected = sorted(model(few_left, right, region));
    for (const MatchKind kind : {MatchKind::same_gtin, MatchKind::check_digit, MatchKind::left_only,
                                 MatchKind::right_only}) {
      EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                              [&](const Triple& t) { return std::get<2>(t) == kind; }));
    }
    EXPECT_EQ(std::any_of(expected.begin(), expected.end(),
                          [&](const Triple& t) { return std::get<2>(t) == MatchKind::measure; }),
              region.has_value());
    EXPECT_EQ(sorted(rows_of(tallio::match(few_left, right, region, pool(), 1))), expected);
    EXPECT_EQ(sorted(rows_of(tallio::match(few_left, right, region, pool(), 8))), expected);
    // The joined rows' order, whichever side is built (the shorter): the pairs by left row
    // then right row, then the left rows alone, then the right ones.
    for (const bool left_built : {true, false}) {
      const auto& l = left_built ? few_left : right;
      const auto& r = left_built ? right : few_left;
      auto ordered = model(l, r, region);
      const auto place = [](const Triple& t) {
        const MatchKind kind = std::get<2>(t);
        return std::tuple(kind == MatchKind::left_only    ? 1
                          : kind == MatchKind::right_only ? 2
                                                          : 0,
                          std::get<0>(t), std::get<1>(t));
      };
      std::sort(ordered.begin(), ordered.end(),
                [&](const Triple& a, const Triple& b) { return place(a) < place(b); });
      std::vector<Triple> joined;
      for (const MatchRow& row : tallio::joined_order(tallio::match(l, r, region, pool(), 8))) {
        joined.emplace_back(row.left, row.right, row.kind);
      }
      EXPECT_EQ(joined, ordered);
    }
    // On the full sides, eight threads give what one gives, row for row.
    const auto one = rows_of(tallio::match(left, right, region, pool(), 1));
    EXPECT_EQ(rows_of(tallio::match(left, right, region, pool(), 8)), one);
    EXPECT_EQ(rows_of(tallio::match(right, left, region, pool(), 3)).size(), one.size());
    // A stream of the longer side through the shorter's table in one window counts the same
    // rows and keeps the first of each kind.
    tallio::MatchStream whole(left, true, region, pool(), 8, 5);
    whole.add(right);
    const tallio::MatchSummary summary = whole.finish();
    for (std::size_t k = 0; k < tallio::match_kind_names.size(); ++k) {
      std::vector<Triple> of_kind;
      for (const Triple& t : one) {
        if (static_cast<std::size_t>(std::get<2>(t)) == k) of_kind.push_back(t);
      }
      EXPECT_EQ(summary.counts[k], of_kind.size());
      of_kind.resize(std::min<std::size_t>(of_kind.size(), 5));
      std::vector<Triple> shown;
      for (const MatchRow& r : summary.examples[k]) shown.emplace_back(r.left, r.right, r.kind);
      EXPECT_EQ(shown, of_kind);
    }
    // The right side (the longer, so streamed) in windows of uneven lengths gives the same.
    tallio::MatchStream stream(left, true, region, pool(), 4, 5);
    for (std::size_t at = 0, window = 1; at < right.size(); at += window, window = window * 3 + 7) {
      stream.add(std::span(right).subspan(at, std::min(window, right.size() - at)));
    }
    EXPECT_EQ(stream.rows(), right.size());
    const tallio::MatchSummary streamed = stream.finish();
    EXPECT_EQ(streamed.counts, summary.counts);
    for (std::size_t k = 0; k < tallio::match_kind_names.size(); ++k) {
      ASSERT_EQ(streamed.examples[k].size(), summary.examples[k].size());
      for (std::size_t i = 0; i < summary.examples[k].size(); ++i) {
        EXPECT_EQ(streamed.examples[k][i].left, summary.examples[k][i].left);
        EXPECT_EQ(streamed.examples[k][i].right, summary.examples[k][i].right);
      }
    }
  }
}

// Two sides sharing a placeholder code on many rows (and its check-digit variants): the
// stream's counts and first rows are those of the pairs made one by one, and a large such
// join is counted without making its pairs.
TEST(MatchStream, CountsAPlaceholderFromItsRowsCounts) {
  const std::uint64_t code = 4006381333931, variant = 4006381333932, other = 96385074;
  std::vector<std::uint64_t> left, right;
  for (std::size_t i = 0; i < 300; ++i) left.push_back(i % 7 == 0 ? variant : code);
  for (std::size_t i = 0; i < 40; ++i) left.push_back(other + i * 10);
  for (std::size_t i = 0; i < 500; ++i) {
    right.push_back(i % 5 == 0 ? variant : (i % 11 == 0 ? no_gtin : code));
  }
  for (const std::size_t examples : {0u, 1u, 5u, 40u}) {
    const auto rows = rows_of(tallio::match(left, right, std::nullopt, pool(), 1));
    tallio::MatchStream stream(left, true, std::nullopt, pool(), 4, examples);
    for (std::size_t at = 0; at < right.size(); at += 97) {
      stream.add(std::span(right).subspan(at, std::min<std::size_t>(97, right.size() - at)));
    }
    const tallio::MatchSummary summary = stream.finish();
    for (std::size_t k = 0; k < tallio::match_kind_names.size(); ++k) {
      std::vector<Triple> of_kind;
      for (const Triple& t : rows) {
        if (static_cast<std::size_t>(std::get<2>(t)) == k) of_kind.push_back(t);
      }
      EXPECT_EQ(summary.counts[k], of_kind.size()) << k << " with " << examples;
      of_kind.resize(std::min(of_kind.size(), examples));
      std::vector<Triple> shown;
      for (const MatchRow& r : summary.examples[k]) shown.emplace_back(r.left, r.right, r.kind);
      EXPECT_EQ(shown, of_kind) << k << " with " << examples;
    }
  }
  // 200,000 rows a side on one code: 4 * 10^10 pairs, counted from the two counts.
  const std::vector<std::uint64_t> built(200000, code), streamed(200000, code);
  tallio::MatchStream big(built, true, std::nullopt, pool(), 4, 3);
  big.add(streamed);
  const tallio::MatchSummary counted = big.finish();
  EXPECT_EQ(counted.counts[static_cast<std::size_t>(MatchKind::same_gtin)], 40000000000u);
  EXPECT_EQ(counted.widest_key, code / 10);
  EXPECT_EQ(counted.widest_built, 200000u);
  EXPECT_EQ(counted.widest_streamed, 200000u);
}

TEST(Match, AnAllocationThatFailsAnywhereIsABadAllocOnTheCaller) {
  // One key on both sides: every probe hands rows to a growing result, on every worker.
  const std::vector<std::uint64_t> left(2'000, tallio::gtin_number("4012345000016"));
  const std::vector<std::uint64_t> right(40'000, tallio::gtin_number("04012345000016"));
  const std::vector<std::uint64_t> few(3, left[0]);
  std::size_t failed = 0;
  for (const long after : {0L, 1L, 5L, 20L, 60L, 200L}) {
    allocations_left = after;
    try {
      const auto rows = tallio::match(few, right, std::nullopt, pool(), 8);
      allocations_left = -1;
      EXPECT_EQ(rows.size(), 3u * right.size());
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      ++failed;
    }
    allocations_left = after;
    try {
      tallio::MatchStream stream(left, true, std::nullopt, pool(), 8, 3);
      stream.add(right);
      allocations_left = -1;
      EXPECT_EQ(stream.finish().counts[0], left.size() * right.size());
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      ++failed;
    }
  }
  EXPECT_GT(failed, 0u);
  // The workers are whole afterwards.
  EXPECT_EQ(tallio::match(few, few, std::nullopt, pool(), 8).size(), 9u);
}

TEST(JoinTable, AProbeWhoseCallbackThrowsPassesTheExceptionOn) {
  const auto gtins = numbers({"12345670", "12345670"});
  const tallio::JoinTable table(gtins, std::nullopt, pool(), 1);
  EXPECT_THROW(table.probe(tallio::join_key(gtins[0], std::nullopt),
                           [](std::uint64_t) { throw std::bad_alloc(); }),
               std::bad_alloc);
}

TEST(Workers, AThreadThatCannotStartLeavesASmallerPool) {
  allocations_left = 3;  // the list of threads, then the state of two threads
  tallio::Workers workers(8);
  allocations_left = -1;
  EXPECT_EQ(workers.size(), 3u);
  std::vector<std::uint64_t> squares(100);
  workers.run(squares.size(), [&](std::size_t i, unsigned) { squares[i] = i * i; });
  EXPECT_EQ(squares[99], 99u * 99u);
  allocations_left = 0;
  EXPECT_THROW(tallio::Workers none(8), std::bad_alloc);  // before any thread: nothing left
  allocations_left = -1;
}

}  // namespace
