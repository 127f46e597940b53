// Tests of ISBN-10, ISSN and ISMN out of GS1 publication prefixes.
#include "tallio/publications.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tallio/parse.hpp"

namespace {

tallio::Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

struct Case {
  std::string_view cell;
  std::string_view code;  // empty: none
};

template <class Function>
void expect_cases(Function function, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto found = function(gtin(c.cell));
    if (c.code.empty()) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->as_str(), c.code);
    }
  }
}

TEST(Publications, Isbn10OfA978Gtin13) {
  expect_cases(tallio::isbn10, {
                                   {"9780306406157", "0306406152"},
                                   {"9780805302974", "0805302972"},
                                   {"9781843560951", "184356095X"},  // check value 10
                                   {"9780306406150", ""},            // wrong GTIN check digit
                                   {"9791234567896", ""},            // 979 has no ISBN-10
                                   {"4006381333931", ""},
                                   {"19780306406154", ""},  // GTIN-14
                               });
}

TEST(Publications, IssnOfA977Gtin13) {
  expect_cases(tallio::issn, {
                                 {"9770317847001", "03178471"},
                                 {"9770317847025", "03178471"},  // variant digits dropped
                                 {"9771144875007", "1144875X"},
                                 {"9770317847000", ""},
                                 {"9780306406157", ""},
                             });
}

TEST(Publications, IsmnOfA9790Gtin13) {
  expect_cases(tallio::ismn, {
                                 {"9790230671187", "M230671187"},
                                 {"9790060115615", "M060115615"},
                                 {"9790230671180", ""},
                                 {"9791234567896", ""},  // 9791: an ISBN
                             });
}

}  // namespace
