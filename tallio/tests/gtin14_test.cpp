// Tests of Gtin14: check digit, shortest form, indicator and GS1 prefix allocation.
#include "tallio/gtin14.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tallio/parse.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation in this binary, so that a test can show the reading path makes
// none. Kept out of line so that the compiler never pairs the malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tallio::Allocation;
using tallio::Encoding;
using tallio::Gtin14;
using tallio::Indicator;

// The parser is the only public maker of a value.
Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

TEST(Gtin14, ComputesGs1Mod10CheckDigit) {
  struct Case {
    std::string_view value;
    int carried;
    int expected;
    bool valid;
  };
  constexpr Case cases[] = {
      {"09780306406157", 7, 7, true},  // 3 x 22 + 27 = 93
      {"10012345678902", 2, 2, true},  // 3 x 21 + 25 = 88
      {"00000000000000", 0, 0, true},  // nothing to sum
      {"00000000000001", 1, 0, false}, {"09780306406150", 0, 7, false},
      {"02012345000000", 0, 1, false}, {"90000000000003", 3, 3, true},
      {"99999999999997", 7, 7, true},  // the largest sum, 3 x 63 + 54 = 243
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Gtin14 g = gtin(c.value);
    EXPECT_EQ(g.as_str(), c.value);
    EXPECT_EQ(g.check_digit(), c.carried);
    EXPECT_EQ(g.expected_check_digit(), c.expected);
    EXPECT_EQ(g.check_digit_is_valid(), c.valid);
  }
}

TEST(Gtin14, RecomputedCheckDigitIsANewValue) {
  const Gtin14 wrong = gtin("09780306406150");
  const Gtin14 fixed = wrong.with_recomputed_check_digit();
  EXPECT_EQ(fixed.as_str(), "09780306406157");
  EXPECT_TRUE(fixed.check_digit_is_valid());
  EXPECT_EQ(wrong.as_str(), "09780306406150");

  const Gtin14 right = gtin("10012345678902");
  EXPECT_EQ(right.with_recomputed_check_digit(), right);
}

TEST(Gtin14, ShortestFormFollowsLeadingZerosAlone) {
  struct Case {
    std::string_view cell;
    Encoding encoding;
    std::string_view shortest;
    int significant_digits;
  };
  constexpr Case cases[] = {
      {"00000000000000", Encoding::gtin8, "00000000", 0},
      {"00000000000001", Encoding::gtin8, "00000001", 1},
      {"00000012345670", Encoding::gtin8, "12345670", 8},
      {"00000000012348", Encoding::gtin8, "00012348", 5},
      {"000012345670", Encoding::gtin8, "12345670", 8},  // twelve digits read, four of them zeros
      {"00000123456784", Encoding::gtin12, "000123456784", 9},
      {"00012345678905", Encoding::gtin12, "012345678905", 11},
      {"00123456789012", Encoding::gtin12, "123456789012", 12},
      {"09780306406157", Encoding::gtin13, "9780306406157", 13},
      {"02012345000000", Encoding::gtin13, "2012345000000", 13},
      {"10012345678902", Encoding::gtin14, "10012345678902", 14},
      {"90000000000003", Encoding::gtin14, "90000000000003", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const Gtin14 g = gtin(c.cell);
    EXPECT_EQ(g.encoding(), c.encoding);
    EXPECT_EQ(g.shortest(), c.shortest);
    EXPECT_EQ(g.significant_digits(), c.significant_digits);
  }
}

TEST(Gtin14, IndicatorComesFromDigitOne) {
  struct Case {
    std::string_view value;
    std::optional<int> digit;
    Indicator::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"09780306406157", std::nullopt, {}, ""},
      {"00000000000000", std::nullopt, {}, ""},
      {"10012345678902", 1, Indicator::Kind::grouping, "grouping"},
      {"50000000000005", 5, Indicator::Kind::grouping, "grouping"},
      {"80000000000009", 8, Indicator::Kind::grouping, "grouping"},
      {"90000000000003", 9, Indicator::Kind::variable_measure, "variable_measure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Gtin14 g = gtin(c.value);
    EXPECT_EQ(g.indicator_digit(), c.digit);
    const std::optional<Indicator> indicator = g.indicator();
    ASSERT_EQ(indicator.has_value(), c.digit.has_value());
    if (!indicator) continue;
    EXPECT_EQ(indicator->kind(), c.kind);
    EXPECT_EQ(indicator->digit(), *c.digit);
    EXPECT_EQ(indicator->text(), c.text);
  }
}

TEST(Encoding, HasFixedNamesAndLengths) {
  struct Case {
    Encoding encoding;
    std::string_view name;
    std::size_t length;
  };
  constexpr Case cases[] = {
      {Encoding::gtin8, "GTIN-8", 8},
      {Encoding::gtin12, "GTIN-12", 12},
      {Encoding::gtin13, "GTIN-13", 13},
      {Encoding::gtin14, "GTIN-14", 14},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.encoding), i);
    EXPECT_EQ(tallio::name(c.encoding), c.name);
    EXPECT_EQ(tallio::length(c.encoding), c.length);
  }
}

TEST(Allocation, HasFixedNamesWordingsAndGroups) {
  struct Case {
    Allocation allocation;
    std::string_view name;
    std::string_view description;
    bool restricted_circulation;
    bool publication_or_coupon;
  };
  constexpr Case cases[] = {
      {Allocation::restricted_circulation_company, "restricted_circulation_company",
       "Restricted Circulation Numbers within a company", true, false},
      {Allocation::restricted_circulation_region, "restricted_circulation_region",
       "Restricted Circulation Numbers within a geographic region", true, false},
      {Allocation::company_prefix, "company_prefix", "GS1 Company Prefixes", false, false},
      {Allocation::upc_company_prefix, "upc_company_prefix",
       "GS1 Company Prefixes from which U.P.C. Company Prefixes can be derived", false, false},
      {Allocation::reserved_gs1_us, "reserved_gs1_us", "GS1 US reserved for future use", false,
       false},
      {Allocation::unused_for_gtin8, "unused_for_gtin8", "Unused to avoid collision with GTIN-8",
       false, false},
      {Allocation::gtin8_issuance, "gtin8_issuance", "Used to issue GTIN-8s", false, false},
      {Allocation::epc_general_manager, "epc_general_manager",
       "General Manager Numbers for the EPC General Identifier (GID) scheme", false, false},
      {Allocation::demonstration, "demonstration", "Demonstrations and examples of the GS1 system",
       false, false},
      {Allocation::issn, "issn", "ISSN International Centre, for serial publications", false, true},
      {Allocation::isbn, "isbn", "International ISBN Agency, for books", false, true},
      {Allocation::ismn, "ismn", "International ISMN Agency, for printed music", false, true},
      {Allocation::refund_receipt, "refund_receipt", "GS1 identification of refund receipts", false,
       true},
      {Allocation::coupon, "coupon", "GS1 coupon identification", false, true},
      {Allocation::reserved_coupon, "reserved_coupon",
       "Reserved for future GS1 coupon identification", false, true},
      {Allocation::reserved_future_use, "reserved_future_use", "Reserved for future use", false,
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::size_t>(c.allocation), i);
    EXPECT_EQ(tallio::name(c.allocation), c.name);
    EXPECT_EQ(tallio::description(c.allocation), c.description);
    EXPECT_EQ(tallio::is_restricted_circulation(c.allocation), c.restricted_circulation);
    EXPECT_EQ(tallio::is_publication_or_coupon(c.allocation), c.publication_or_coupon);
  }
}

struct AllocationCase {
  std::string_view value;
  Allocation allocation;
};

// Both sides of every range boundary, with correct check digits.
constexpr AllocationCase allocation_cases[] = {
    // A GTIN-8 (digits 1 to 6 zero): the prefix is digits 7 to 9.
    {"00000000000000", Allocation::restricted_circulation_company},  // 000
    {"00000009912342", Allocation::restricted_circulation_company},  // 099
    {"00000010000007", Allocation::gtin8_issuance},                  // 100
    {"00000019999999", Allocation::gtin8_issuance},                  // 199
    {"00000020000004", Allocation::restricted_circulation_company},  // 200
    {"00000020100001", Allocation::restricted_circulation_company},  // 201
    {"00000029999996", Allocation::restricted_circulation_company},  // 299
    {"00000030000001", Allocation::gtin8_issuance},                  // 300
    {"00000095112343", Allocation::gtin8_issuance},                  // 951, not epc_general_manager
    {"00000095212340", Allocation::demonstration},                   // 952
    {"00000095312347", Allocation::gtin8_issuance},                  // 953
    {"00000096385074", Allocation::gtin8_issuance},
    {"00000097612346", Allocation::gtin8_issuance},       // 976
    {"00000097712343", Allocation::reserved_future_use},  // 977, not issn
    {"00000099999995", Allocation::reserved_future_use},  // 999
    // Anything else: the prefix is digits 2 to 4, whatever digit 1 holds.
    // 000 with an indicator: digits 5 to 8 decide.
    {"10000000123454", Allocation::restricted_circulation_company},  // indicator, seven zeros
    {"50000000000005", Allocation::restricted_circulation_company},
    {"90000000000003", Allocation::restricted_circulation_company},
    {"10000001000006", Allocation::unused_for_gtin8},  // digits 7-8 are 01
    {"10000010000004", Allocation::unused_for_gtin8},  // digits 7-8 are 10
    {"10000096385071", Allocation::unused_for_gtin8},
    {"10000095212347", Allocation::unused_for_gtin8},    // an indicator before a GTIN-8
    {"10000100000006", Allocation::upc_company_prefix},  // 00001 after digit 1
    {"10001000000004", Allocation::upc_company_prefix},  // 0001 after digit 1
    {"00000123456784", Allocation::upc_company_prefix},
    {"00001234567895", Allocation::upc_company_prefix},
    // The ranges after 000.
    {"00012345678905", Allocation::upc_company_prefix},             // 001
    {"10012345678902", Allocation::upc_company_prefix},             // 001
    {"00199999999997", Allocation::upc_company_prefix},             // 019
    {"00200000000004", Allocation::restricted_circulation_region},  // 020
    {"02000000000008", Allocation::restricted_circulation_region},  // 020
    {"02012345000001", Allocation::restricted_circulation_region},
    {"90212345000000", Allocation::restricted_circulation_region},
    {"00299999999994", Allocation::restricted_circulation_region},   // 029
    {"50300000000006", Allocation::upc_company_prefix},              // 030
    {"20123456700004", Allocation::upc_company_prefix},              // 012
    {"00399999999991", Allocation::upc_company_prefix},              // 039
    {"00400000000008", Allocation::restricted_circulation_company},  // 040
    {"00499999999998", Allocation::restricted_circulation_company},  // 049
    {"00500000000005", Allocation::reserved_gs1_us},                 // 050
    {"00599999999995", Allocation::reserved_gs1_us},                 // 059
    {"00600000000002", Allocation::upc_company_prefix},              // 060
    {"00999999999993", Allocation::upc_company_prefix},              // 099
    {"01000000000009", Allocation::company_prefix},                  // 100
    {"91000000000002", Allocation::company_prefix},                  // 100
    {"01999999999992", Allocation::company_prefix},                  // 199
    {"02999999999991", Allocation::restricted_circulation_region},   // 299
    {"03000000000007", Allocation::company_prefix},                  // 300
    {"21234567800008", Allocation::company_prefix},                  // 123
    {"09509999999995", Allocation::company_prefix},                  // 950
    {"09511234567890", Allocation::epc_general_manager},             // 951
    {"09521234567899", Allocation::demonstration},                   // 952
    {"09530000000003", Allocation::company_prefix},                  // 953
    {"09761234567899", Allocation::company_prefix},                  // 976
    {"09771234567003", Allocation::issn},                            // 977
    {"09780306406157", Allocation::isbn},                            // 978
    {"09790060115615", Allocation::ismn},                            // 979, digit 5 is 0
    {"09791234567896", Allocation::isbn},                            // 979, digit 5 is 1
    {"09799123456788", Allocation::isbn},                            // 979, digit 5 is 9
    {"09801234567892", Allocation::refund_receipt},                  // 980
    {"09811234567891", Allocation::coupon},                          // 981
    {"09831234567899", Allocation::coupon},                          // 983
    {"09841234567898", Allocation::reserved_coupon},                 // 984
    {"09891234567893", Allocation::reserved_coupon},                 // 989
    {"09901234567899", Allocation::coupon},                          // 990
    {"09999999999994", Allocation::coupon},                          // 999
};

TEST(Allocation, FollowsGs1PrefixRanges) {
  std::array<bool, 16> reached{};
  for (const AllocationCase& c : allocation_cases) {
    SCOPED_TRACE(c.value);
    const Gtin14 g = gtin(c.value);
    ASSERT_TRUE(g.check_digit_is_valid());
    EXPECT_EQ(g.allocation(), c.allocation);
    reached[static_cast<std::size_t>(c.allocation)] = true;
  }
  for (std::size_t i = 0; i < reached.size(); ++i) {
    EXPECT_TRUE(reached[i]) << tallio::name(static_cast<Allocation>(i));
  }
}

TEST(Allocation, IgnoresDigitOneOutsideGtin8) {
  // With digits 5-6 not 00 no value is a GTIN-8, so digit 1 may be anything; the
  // ranges only a GTIN-8 can reach never come up.
  for (int prefix = 0; prefix < 1000; ++prefix) {
    const std::string digits_2_to_4 = std::to_string(1000 + prefix).substr(1);
    const Allocation first = gtin("0" + digits_2_to_4 + "1234567890").allocation();
    SCOPED_TRACE(digits_2_to_4);
    EXPECT_NE(first, Allocation::gtin8_issuance);
    EXPECT_NE(first, Allocation::reserved_future_use);
    for (char digit_1 = '1'; digit_1 <= '9'; ++digit_1) {
      EXPECT_EQ(gtin(digit_1 + digits_2_to_4 + "1234567890").allocation(), first);
    }
  }
}

TEST(Allocation, TellsIsmnFromIsbnByDigitFiveAlone) {
  for (char digit_5 = '0'; digit_5 <= '9'; ++digit_5) {
    const Allocation allocation = gtin(std::string("0979") + digit_5 + "000000000").allocation();
    EXPECT_EQ(allocation, digit_5 == '0' ? Allocation::ismn : Allocation::isbn) << digit_5;
  }
}

// The smallest of 8, 12, 13 and 14 whose leading positions are all "0", found the slow way.
std::size_t shortest_length(std::string_view digits) {
  for (const std::size_t length : {std::size_t{8}, std::size_t{12}, std::size_t{13}}) {
    if (digits.substr(0, 14 - length).find_first_not_of('0') == std::string_view::npos) {
      return length;
    }
  }
  return 14;
}

TEST(Gtin14, PropertiesHoldForRandomValues) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> any_digit(0, 9);
  std::uniform_int_distribution<int> non_zero(1, 9);
  std::uniform_int_distribution<std::size_t> leading_zeros(0, 14);
  for (int round = 0; round < 100000; ++round) {
    const std::size_t zeros = leading_zeros(random);
    std::string digits(zeros, '0');
    if (zeros < 14) digits += static_cast<char>('0' + non_zero(random));
    while (digits.size() < 14) digits += static_cast<char>('0' + any_digit(random));
    SCOPED_TRACE(digits);
    const Gtin14 g = gtin(digits);

    const Gtin14 fixed = g.with_recomputed_check_digit();
    EXPECT_TRUE(fixed.check_digit_is_valid());
    EXPECT_EQ(fixed.as_str().substr(0, 13), g.as_str().substr(0, 13));
    EXPECT_EQ(fixed.allocation(), g.allocation());
    int weighted = 0;  // weights 3, 1, 3 ... from the left; the check digit weighs 1
    for (std::size_t i = 0; i < 14; ++i) weighted += (fixed.as_str()[i] - '0') * (i % 2 ? 1 : 3);
    EXPECT_EQ(weighted % 10, 0);
    int sum = 0;  // digits 1 to 13 alone
    for (std::size_t i = 0; i < 13; ++i) sum += (digits[i] - '0') * (i % 2 ? 1 : 3);
    EXPECT_EQ(g.expected_check_digit(), (10 - sum % 10) % 10);

    const std::size_t length = tallio::length(g.encoding());
    EXPECT_EQ(length, shortest_length(digits));
    EXPECT_EQ(g.shortest().size(), length);
    EXPECT_EQ(g.shortest(), g.as_str().substr(14 - length));
    EXPECT_EQ(g.as_str().substr(0, 14 - length).find_first_not_of('0'), std::string_view::npos);

    EXPECT_EQ(g.indicator().has_value(), g.encoding() == Encoding::gtin14);
    EXPECT_EQ(g.indicator_digit().has_value(), g.encoding() == Encoding::gtin14);
    EXPECT_EQ(static_cast<std::size_t>(g.significant_digits()), 14 - zeros);
  }
}

TEST(Gtin14, ReadsWithoutAllocating) {
  const std::size_t before = allocations.load();
  std::size_t sink = 0;
  for (std::string_view cell : {"09780306406150", "0000 1234-5670", "10000096385071"}) {
    const Gtin14 g = tallio::parse(cell).gtin().value();
    const Gtin14 fixed = g.with_recomputed_check_digit();
    sink += g.as_str().size() + fixed.shortest().size() + tallio::name(g.encoding()).size();
    sink += static_cast<std::size_t>(g.check_digit() + g.expected_check_digit() +
                                     g.check_digit_is_valid() + g.significant_digits() +
                                     g.indicator_digit().value_or(0));
    if (const auto indicator = g.indicator()) sink += indicator->text().size();
    const Allocation allocation = g.allocation();
    sink += tallio::name(allocation).size() + tallio::description(allocation).size() +
            tallio::is_restricted_circulation(allocation) +
            tallio::is_publication_or_coupon(allocation);
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(sink, 0u);
}

}  // namespace
