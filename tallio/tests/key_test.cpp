// Match keys: the check digit is dropped, padding shares a key, refusals have none.
#include "tallio/key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tallio/parse.hpp"

namespace tallio {
namespace {

TEST(Key, DropsTheCheckDigitOfTheCanonicalForm) {
  const struct {
    std::string cell;
    const char* key;
  } cases[] = {
      {"0 7390 5259-0774 1", "07390525907740"}, {"07390525907749", "07390525907740"},
      {"7390525907741.0", "07390525907740"},    {"4006381333931", "04006381333930"},
      {"04006381333931", "04006381333930"},     {"12345670", "00000012345670"},
      {"12345678", "00000012345670"},           {"00000000", "00000000000000"},
      {"12345678901234", "12345678901230"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto k = key(c.cell);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->as_key_str(), c.key);
    EXPECT_EQ(*k, GtinKey(*parse(c.cell).gtin()));
  }
  EXPECT_EQ(key("7390525907745"), key("7390525907746"));
  EXPECT_NE(key("7390525907745"), key("7390525907755"));
}

TEST(Key, RefusedCellsHaveNoKey) {
  for (const std::string cell : {"", "   ", "abc", "1234567", "123456789012345", "123."}) {
    EXPECT_EQ(key(cell), std::nullopt) << cell;
  }
}

}  // namespace
}  // namespace tallio
