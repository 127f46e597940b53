// Tests of the cell parser, as far as the canonical GTIN-14 it makes.
#include "tallio/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(Parse, RightAlignsEightToFourteenDigits) {
  struct Case {
    std::string_view cell;
    std::string_view canonical;
  };
  constexpr Case cases[] = {
      {"12345670", "00000012345670"},
      {"036000291452", "00036000291452"},
      {"9780306406157", "09780306406157"},
      {"10012345678902", "10012345678902"},
      {" 978-0306-40615-0 ", "09780306406150"},  // check digit kept as read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const std::optional<tallio::Gtin14> gtin = tallio::parse(c.cell).gtin();
    ASSERT_TRUE(gtin.has_value());
    EXPECT_EQ(gtin->as_str(), c.canonical);
  }
}

TEST(Parse, RefusesOutsideEightToFourteenDigits) {
  struct Case {
    std::string_view cell;
    tallio::Reason reason;
  };
  constexpr Case cases[] = {
      {"", tallio::Reason::empty},
      {"1234567", tallio::Reason::too_short},
      {"123456789012345", tallio::Reason::too_long},
      {"12345678x", tallio::Reason::non_numeric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const tallio::Parsed parsed = tallio::parse(c.cell);
    EXPECT_FALSE(parsed.gtin().has_value());
    EXPECT_EQ(parsed.reason(), c.reason);
  }
}

}  // namespace
