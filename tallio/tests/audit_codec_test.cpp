// The audit state's bytes: states written, read back at their row offsets and merged report
// exactly as one state of all the cells; cut, altered and foreign bytes are refused and leave
// the state they were to merge into as it was.
#include "tallio/audit_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../fuzz/audit_text.hpp"

namespace {

using tallio::AuditCodec;
using tallio::AuditState;
using tallio::ExampleReading;

// Cells of every kind, with repeats and match-key collisions among few distinct GTINs.
std::vector<std::string> cells(std::size_t n, unsigned seed) {
  const std::vector<std::string> odd = {"",
                                        "n/a",
                                        "123",
                                        "1234567890123456",
                                        " 4006381333931 ",
                                        "4006-381-333931",
                                        "4006381333931.0",
                                        "96385074",
                                        "2000000000008",
                                        "9780306406157"};
  std::mt19937_64 random(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (random() % 4 == 0) {
      out.push_back(odd[random() % odd.size()]);
    } else {
      out.push_back("40063813339" + std::to_string(10 + random() % 30));
    }
  }
  return out;
}

// The report of one state over every cell (rows from 1), second reading done.
std::string one_state(const std::vector<std::string>& all, std::size_t limit) {
  AuditState state(limit);
  for (std::size_t i = 0; i < all.size(); ++i) state.add(all[i], i + 1);
  state.flush();
  state.settle();
  ExampleReading reading(state);
  for (std::size_t i = 0; i < all.size(); ++i) reading.add(all[i], i + 1);
  state.take(std::move(reading));
  return tallio::fuzz::audit_text(state);
}

// The bytes of a state over `part`, its rows numbered from 1.
std::string bytes_of(const std::vector<std::string>& part, std::size_t limit) {
  AuditState state(limit);
  for (std::size_t i = 0; i < part.size(); ++i) state.add(part[i], i + 1);
  state.flush();
  return AuditCodec::encode(state);
}

TEST(AuditCodec, StatesReadBackAtTheirOffsetsReportAsOne) {
  for (const std::size_t limit : {0u, 1u, 3u}) {
    const std::vector<std::string> all = cells(5000, static_cast<unsigned>(limit));
    const std::vector<std::size_t> bounds = {0, 1, 1700, 1700, 4999, 5000};
    AuditState merged(limit);
    // Merged out of order: the rows, not the order of merging, decide the examples.
    for (const std::size_t p : {3u, 0u, 2u, 1u, 4u}) {
      const std::vector<std::string> part(all.begin() + static_cast<long>(bounds[p]),
                                          all.begin() + static_cast<long>(bounds[p + 1]));
      ASSERT_EQ(AuditCodec::decode(bytes_of(part, limit), bounds[p], merged), std::nullopt);
    }
    merged.settle();
    ASSERT_EQ(merged.wants_examples(), limit > 0);
    ExampleReading reading(merged);
    for (std::size_t i = 0; i < all.size(); ++i) reading.add(all[i], i + 1);
    merged.take(std::move(reading));
    EXPECT_EQ(tallio::fuzz::audit_text(merged), one_state(all, limit)) << "limit " << limit;
  }
}

TEST(AuditCodec, DistinctGtinsTravelWithTheirCountsAndFirstRows) {
  AuditState state(2);
  for (std::size_t i = 0; i < 300; ++i) state.add("4006381333" + std::to_string(100 + i % 70), i);
  state.flush();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> before, after;
  state.for_each_distinct([&](std::uint64_t v, std::uint64_t c, std::uint64_t r) {
    before.emplace_back(v, c, r + 10);
  });
  AuditState back(2);
  ASSERT_EQ(AuditCodec::decode(AuditCodec::encode(state), 10, back), std::nullopt);
  back.for_each_distinct(
      [&](std::uint64_t v, std::uint64_t c, std::uint64_t r) { after.emplace_back(v, c, r); });
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
  back.settle();
  EXPECT_EQ(back.distinct_gtins(), 70u);
  EXPECT_EQ(back.rows(), 300u);

  AuditState table(2);
  table.add_distinct(4006381333931, 5, 7);
  table.add_distinct(4006381333931, 2, 3);
  table.for_each_distinct([](std::uint64_t v, std::uint64_t c, std::uint64_t r) {
    EXPECT_EQ(std::make_tuple(v, c, r), std::make_tuple(4006381333931u, 7u, 3u));
  });
}

// Every refusal leaves `into` as it was: its report is unchanged.
void expect_refused(std::string_view bytes, std::string_view why, std::uint64_t offset = 0) {
  AuditState into(3);
  into.add("4006381333931", 1);
  into.flush();
  const auto error = AuditCodec::decode(bytes, offset, into);
  ASSERT_TRUE(error.has_value()) << why;
  into.settle();
  AuditState alone(3);
  alone.add("4006381333931", 1);
  alone.flush();
  alone.settle();
  EXPECT_EQ(tallio::fuzz::audit_text(into), tallio::fuzz::audit_text(alone)) << why;
}

TEST(AuditCodec, CutAlteredAndForeignBytesAreRefused) {
  const std::string good = bytes_of(cells(200, 7), 3);
  for (std::size_t n = 0; n < good.size(); ++n) {
    expect_refused(std::string_view(good).substr(0, n), "cut at " + std::to_string(n));
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const unsigned flip : {0x01u, 0x80u}) {
      std::string bad = good;
      bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ flip);
      expect_refused(bad, "byte " + std::to_string(i) + " flipped");
    }
  }
  expect_refused(good + "x", "a byte more");
  expect_refused("PK\x03\x04 a zip file, not a state", "foreign");
  std::string other = good;
  other[8] = 2;  // the version
  AuditState into(3);
  EXPECT_EQ(AuditCodec::decode(other, 0, into), "an audit state of another version of tallio");
  EXPECT_EQ(AuditCodec::decode("", 0, into), "not an audit state");
  // Rows moved past the last one a row number holds.
  expect_refused(good, "offset overflows", ~std::uint64_t{0} - 5);
}

// Well-formed, checksummed bytes whose counts do not add up are refused all the same.
TEST(AuditCodec, CountsThatDoNotAgreeAreRefused) {
  std::string good = bytes_of({"4006381333931", "4006381333931", "n/a"}, 3);
  const auto reseal = [](std::string bytes) {
    bytes.resize(bytes.size() - 8);
    const std::uint64_t sum = tallio::audit_checksum(bytes);
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((sum >> (8 * i)) & 0xFF);
    return bytes;
  };
  // The word after the limit is the number of rows, then the number of GTINs.
  for (const std::size_t at : {20u, 28u}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] + 1);
    expect_refused(reseal(bad), "word at " + std::to_string(at));
    AuditState into(3);
    EXPECT_EQ(AuditCodec::decode(reseal(bad), 0, into), "the audit state's counts do not agree");
  }
  // The last distinct GTIN's count (three words before the checksum, then value, first row).
  std::string bad = good;
  bad[bad.size() - 8 - 16] = 3;
  expect_refused(reseal(bad), "distinct count");
}

}  // namespace
