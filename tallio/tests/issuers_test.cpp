// Tests of the issuing GS1 member organisation by prefix range, GTIN-13 and GTIN-8.
#include "tallio/issuers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>

#include "tallio/parse.hpp"
#include "tallio/publications.hpp"
#include "tallio/upce.hpp"
#include "tallio/variable_measure.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation in this binary, so that a test can show that the GS1 questions
// make none. Kept out of line so that the compiler never pairs the malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

tallio::Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

struct Case {
  std::string_view cell;
  std::string_view name;  // empty: no issuer
  std::string_view country;
};

void expect_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->cell);
    const auto found = tallio::issuer(gtin(c->cell));
    if (c->name.empty()) {
      EXPECT_FALSE(found.has_value()) << found->name;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, c->name);
    EXPECT_EQ(found->country, c->country);
  }
}

TEST(Issuer, NamesTheOrganisationOfAGtin13Prefix) {
  constexpr Case cases[] = {
      {"4006381333931", "GS1 Germany", "DE"},
      {"4400000000005", "GS1 Germany", "DE"},
      {"4410000000004", "", ""},
      {"7390525907741", "GS1 Sweden", "SE"},
      {"5000000000004", "GS1 UK", "GB"},
      {"5099999999994", "GS1 UK", "GB"},
      {"4500000000008", "GS1 Japan", "JP"},
      {"4900000000003", "GS1 Japan", "JP"},
      {"5400000000004", "GS1 Belgium & Luxembourg", ""},
      {"3810000000000", "GS1 Kosovo", ""},
      {"8930000000000", "GS1 Vietnam", "VN"},
      {"6180000000000", "GS1 C\xc3\xb4te d'Ivoire", "CI"},
      {"8680000000000", "GS1 T\xc3\xbcrkiye", "TR"},
      {"9500000000000", "GS1 Global Office", ""},  // countries without a member organisation
      {"9510000000000", "GS1 Global Office", ""},  // EPC General Manager Numbers
      {"6230000000000", "GS1 Global Office", ""},  // managed for a future member organisation
      {"9600000000000", "GS1 Global Office", ""},  // a GTIN-8 range, not handed out as GTIN-13s
      {"9520000000000", "", ""},                   // demonstrations
      {"1400000000000", "", ""},                   // not assigned
      {"6120000000000", "", ""},
      {"2000000000000", "", ""},  // restricted circulation
      {"0200000000000", "", ""},
      {"9770000000000", "", ""},  // ISSN
      {"9780306406157", "", ""},  // ISBN
      {"9810000000000", "", ""},  // coupons
      {"9990000000000", "", ""},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(Issuer, ReadsGtin12AndGtin14LikeTheirGtin13) {
  constexpr Case cases[] = {
      {"036000291452", "GS1 US", "US"},  // UPC-A: GTIN-13 prefix 003
      {"012345678905", "GS1 US", "US"},
      {"000123456784", "GS1 US", "US"},    // 0001-0009
      {"10000100000006", "GS1 US", "US"},  // indicator, then 00001
      {"10000096385071", "", ""},          // indicator, then 0000009: unused, avoids GTIN-8
      {"10000000123454", "", ""},          // indicator, then 0000000: restricted circulation
      {"14006381333938", "GS1 Germany", "DE"},
      {"500000000005", "GS1 US", "US"},  // 050-059, GS1 US reserved for future use
      {"400000000008", "", ""},          // 040-049, restricted circulation in a company
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(Issuer, ReadsGtin8sByTheirGs18Prefix) {
  constexpr Case cases[] = {
      {"40123455", "GS1 Germany", "DE"},
      {"73513537", "GS1 Sweden", "SE"},
      {"10000007", "GS1 US", "US"},
      {"13900000", "GS1 US", "US"},
      {"14000000", "", ""},  // not assigned
      {"00123457", "", ""},
      {"20000001", "", ""},  // restricted circulation
      {"95212340", "", ""},  // demonstrations
      {"95112343", "GS1 Global Office", ""},
      {"96012345", "GS1 UK", "GB"},
      {"96199999", "GS1 UK", "GB"},
      {"96201234", "GS1 UK", "GB"},
      {"96249999", "GS1 UK", "GB"},
      {"96251234", "GS1 Poland", "PL"},
      {"96269999", "GS1 Poland", "PL"},
      {"96271234", "GS1 Global Office", ""},
      {"96312345", "GS1 Global Office", ""},
      {"96999999", "GS1 Global Office", ""},
      {"97012345", "", ""},
      {"97712343", "", ""},
      {"99999999", "", ""},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(Issuer, AnswersEveryPrefixWithATextOrNothing) {
  for (int p = 0; p < 1000; ++p) {
    char cell[14] = {'0'};
    for (char& c : cell) c = '0';
    cell[1] = static_cast<char>('0' + p / 100);
    cell[2] = static_cast<char>('0' + p / 10 % 10);
    cell[3] = static_cast<char>('0' + p % 10);
    cell[4] = '1';
    const auto found = tallio::issuer(gtin(std::string_view(cell, 14)));
    if (found) {
      EXPECT_EQ(found->name.substr(0, 4), "GS1 ") << p;
      EXPECT_TRUE(found->country.empty() || found->country.size() == 2) << p;
    }
  }
}

TEST(Gs1, AnswersWithoutAllocating) {
  constexpr std::string_view cells[] = {"4006381333931", "96251234",      "042100005264",
                                        "9780306406157", "9770317847001", "9790230671187",
                                        "2812346146858", "2302148210869", "10000096385071"};
  const std::size_t before = allocations.load();
  std::size_t answers = 0;
  for (const std::string_view cell : cells) {
    const tallio::Gtin14 g = gtin(cell);
    answers += tallio::issuer(g).has_value();
    answers += tallio::upce(g).has_value();
    answers += tallio::expand_upce(cell.substr(0, 8)).has_value();
    answers += tallio::isbn10(g).has_value();
    answers += tallio::issn(g).has_value();
    answers += tallio::ismn(g).has_value();
    for (const tallio::Region region : tallio::regions) {
      answers += tallio::variable_measure(g, region).has_value();
      answers += tallio::without_measure(g, region).has_value();
      answers += tallio::region_from_code(tallio::code(region)).has_value();
    }
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(answers, 0u);
}

}  // namespace
