// Fuzz target: the join of two columns of GTIN numbers (whole, and streamed in windows)
// against the all-pairs join, over arbitrary bytes, and the joined rows' order. The bytes choose
// the region, the split between the sides and, two bytes a row, GTINs from a small range (so keys
// repeat and check digits differ) with scale labels and rows that hold no GTIN among them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "tallio/match.hpp"

namespace {

using Row = std::tuple<std::uint64_t, std::uint64_t, tallio::MatchKind>;

std::uint64_t gtin_of(std::uint8_t high, std::uint8_t low) {
  if (high == 0xFF) return tallio::no_gtin;
  const std::uint64_t draw = static_cast<std::uint64_t>(high) << 8 | low;
  // A Swedish weight label (prefix 23), or a GTIN-13 of prefix 40, each from a few items.
  if ((high & 0x80) != 0) return 230000000000 * 10 + (draw % 4) * 100000000 + (draw % 97) * 10;
  return (4000000000000 + draw % 64) * 10 + draw % 3;
}

std::vector<Row> sorted_rows(const tallio::MatchSlices& slices) {
  std::vector<Row> rows;
  for (const auto& slice : slices.slices) {
    for (const tallio::MatchRow& r : slice) rows.emplace_back(r.left, r.right, r.kind);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tallio::Workers pool(1);
  if (size < 2) return 0;
  const std::optional<tallio::Region> region =
      data[0] % 3 == 0 ? std::nullopt
                       : std::optional(data[0] % 3 == 1 ? tallio::Region::se : tallio::Region::de);
  const std::size_t rows = (size - 2) / 2;
  const std::size_t split = rows == 0 ? 0 : data[1] % (rows + 1);
  std::vector<std::uint64_t> left, right;
  for (std::size_t i = 0; i < rows; ++i) {
    (i < split ? left : right).push_back(gtin_of(data[2 + 2 * i], data[3 + 2 * i]));
  }

  std::vector<Row> expected;
  std::vector<bool> right_matched(right.size());
  for (std::size_t l = 0; l < left.size(); ++l) {
    bool any = false;
    for (std::size_t r = 0; r < right.size(); ++r) {
      if (left[l] == tallio::no_gtin || right[r] == tallio::no_gtin) continue;
      if (tallio::join_key(left[l], region) != tallio::join_key(right[r], region)) continue;
      expected.emplace_back(l, r, tallio::pair_kind(left[l], right[r]));
      any = right_matched[r] = true;
    }
    if (!any) expected.emplace_back(l, tallio::no_row, tallio::MatchKind::left_only);
  }
  for (std::size_t r = 0; r < right.size(); ++r) {
    if (!right_matched[r]) expected.emplace_back(tallio::no_row, r, tallio::MatchKind::right_only);
  }
  std::sort(expected.begin(), expected.end());

  const tallio::MatchSlices joined = tallio::match(left, right, region, pool, 1);
  TALLIO_FUZZ_CHECK(sorted_rows(joined) == expected);
  // The order -o writes: the pairs by left row then right row (as `expected` is sorted),
  // then the left rows alone, then the right ones.
  std::vector<Row> placed = expected;
  std::stable_sort(placed.begin(), placed.end(), [](const Row& a, const Row& b) {
    const auto place = [](const Row& row) {
      const tallio::MatchKind kind = std::get<2>(row);
      return kind == tallio::MatchKind::left_only    ? 1
             : kind == tallio::MatchKind::right_only ? 2
                                                     : 0;
    };
    return place(a) < place(b);
  });
  std::vector<Row> ordered;
  for (const tallio::MatchRow& r : tallio::joined_order(joined)) {
    ordered.emplace_back(r.left, r.right, r.kind);
  }
  TALLIO_FUZZ_CHECK(ordered == placed);
  // The left side streamed through the right's table in windows of up to three rows.
  tallio::MatchStream stream(right, false, region, pool, 1, 2);
  for (std::size_t at = 0; at < left.size(); at += 3) {
    stream.add(std::span(left).subspan(at, std::min<std::size_t>(3, left.size() - at)));
  }
  const tallio::MatchSummary summary = stream.finish();
  for (std::size_t k = 0; k < tallio::match_kind_names.size(); ++k) {
    const auto kind = static_cast<tallio::MatchKind>(k);
    const auto count = std::count_if(expected.begin(), expected.end(),
                                     [&](const Row& row) { return std::get<2>(row) == kind; });
    TALLIO_FUZZ_CHECK(summary.counts[k] == static_cast<std::uint64_t>(count));
    TALLIO_FUZZ_CHECK(summary.examples[k].size() == std::min<std::size_t>(2, summary.counts[k]));
  }
  return 0;
}
