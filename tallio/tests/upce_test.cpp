// Tests of UPC-E expansion to GTIN-12 and zero suppression back.
#include "tallio/upce.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tallio/parse.hpp"

namespace {

tallio::Gtin14 gtin(std::string_view cell) { return tallio::parse(cell).gtin().value(); }

TEST(Upce, ExpandsByTheLastOfItsSixDigits) {
  struct Case {
    std::string_view upce;
    std::string_view gtin12;
  };
  constexpr Case cases[] = {
      {"04252614", "042100005264"},  // last digit 1: manufacturer 42100, product 00526
      {"01234505", "012000003455"},  // 0: manufacturer 12000, product 00345
      {"01234558", "012345000058"},  // 5 to 9: manufacturer 12345, product 00008
      {"01234543", "012340000053"},  // 4: manufacturer 12340, product 00005
      {"01234531", "012300000451"},  // 3: manufacturer 12300, product 00045
      {"01234523", "012200003453"},  // 2: manufacturer 12200, product 00345
      {"425261", "042100005264"},    // six digits: number system 0, check digit computed
      {"0425261", "042100005264"},   // seven: number system given, check digit computed
      {"1425261", "142100005261"},   // number system 1
      {"04252610", "042100005260"},  // a wrong check digit is kept as read
      {" 04252614\t", "042100005264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upce);
    const auto expanded = tallio::expand_upce(c.upce);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(expanded->as_str(), std::string("00") + std::string(c.gtin12));
  }
}

TEST(Upce, RefusesWhatIsNotAUpceOfNumberSystem0Or1) {
  constexpr std::string_view refused[] = {
      "",
      "12345",
      "123456789",
      "2425261",
      "24252614",
      "94252614",
      "0425a61",
      "0 425261",
      "042526-1",
      "\xef\xbc\x90"
      "425261",  // fullwidth zero
  };
  for (const std::string_view text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tallio::expand_upce(text).has_value());
  }
}

TEST(Upce, SuppressesZerosByTheFourRules) {
  struct Case {
    std::string_view gtin12;
    std::string_view upce;  // empty: no UPC-E form
  };
  constexpr Case cases[] = {
      {"042100005264", "04252614"},  // manufacturer x x 0-2 0 0, product 00000-00999
      {"012300000451", "01234531"},  // manufacturer x x 3-9 0 0, product 00000-00099
      {"012340000053", "01234543"},  // manufacturer x x x x 0, product 00000-00009
      {"012345000058", "01234558"},  // product 00005-00009
      {"112345000055", "11234555"},  // number system 1
      {"036000291452", ""},          // product too large for its manufacturer
      {"012345000041", ""},          // product 00004 after a manufacturer not ending in 0
      {"212345000054", ""},          // number system 2
      {"712345000052", ""},         {"000000001234", ""},  // a GTIN-8 in canonical form
      {"4006381333931", ""},                               // GTIN-13
      {"10012345678902", ""},                              // GTIN-14
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gtin12);
    const auto suppressed = tallio::upce(gtin(c.gtin12));
    if (c.upce.empty()) {
      EXPECT_FALSE(suppressed.has_value());
    } else {
      ASSERT_TRUE(suppressed.has_value());
      EXPECT_EQ(suppressed->as_str(), c.upce);
    }
  }
}

// Every UPC-E body of both number systems expands to a GTIN-12 whose UPC-E expands to it
// again, unless the expansion's leading zeros make it a GTIN-8. The UPC-E comes back as it
// was except where two bodies name one GTIN-12 (00010030 and 00000010 both give
// 000100000003): suppression gives the form its first rule makes.
TEST(Upce, SuppressionUndoesExpansion) {
  int same_text = 0;
  for (int ns = 0; ns <= 1; ++ns) {
    for (int body = 0; body < 1000000; ++body) {
      char text[8];
      text[0] = static_cast<char>('0' + ns);
      for (int i = 6, b = body; i >= 1; --i, b /= 10) text[i] = static_cast<char>('0' + b % 10);
      text[7] = '0';
      const auto expanded = tallio::expand_upce(std::string_view(text, 8));
      ASSERT_TRUE(expanded.has_value());
      const auto back = tallio::upce(*expanded);
      if (expanded->encoding() == tallio::Encoding::gtin8) {
        EXPECT_FALSE(back.has_value());
        continue;
      }
      ASSERT_TRUE(back.has_value()) << std::string_view(text, 8);
      ASSERT_EQ(tallio::expand_upce(back->as_str()), expanded) << std::string_view(text, 8);
      same_text += back->as_str() == std::string_view(text, 8) ? 1 : 0;
    }
  }
  EXPECT_GT(same_text, 1800000);  // 91%: the rest are second spellings
}

}  // namespace
