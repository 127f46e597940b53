// Tests of the quoted form of cell texts and of the Unicode escape table behind it.
#include "quote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tallio::py::append_quoted;
using tallio::py::needs_unicode_escape;

// Quotes a copy of `text` in a heap block of exactly its size, so that a sanitizer
// build catches any read past the end of the view.
std::string quoted(std::string_view text) {
  const auto copy = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), copy.get());
  std::string out;
  append_quoted(out, std::string_view(copy.get(), text.size()));
  return out;
}

struct QuoteCase {
  const char* what;
  std::string_view text;  // UTF-8 bytes, written as escapes to keep the source ASCII
  std::string_view expected;
};

// Valid UTF-8: the short escapes, the \u{...} escapes and the characters kept as they are.
constexpr QuoteCase valid_cases[] = {
    {"plain ASCII", "abc", R"("abc")"},
    {"empty text", "", R"("")"},
    {"a refusal code", "non_numeric", R"("non_numeric")"},
    {"double quotes", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(a\b)", R"("a\\b")"},
    {"tab", "\tx", R"("\tx")"},
    {"line feed and carriage return", "a\r\nb", R"("a\r\nb")"},
    {"NUL", std::string_view("a\0b", 3), R"("a\0b")"},
    {"apostrophe and space", "it's ok", R"("it's ok")"},
    {"U+0001 without leading zeros", "\x01", R"("\u{1}")"},
    {"U+001F", "\x1f", R"("\u{1f}")"},
    {"U+007F delete", "\x7f", R"("\u{7f}")"},
    {"U+0085 next line", "\xc2\x85", R"("\u{85}")"},
    {"U+00A0 no-break space",
     "12\xc2\xa0"
     "34",
     R"("12\u{a0}34")"},
    {"U+00AD soft hyphen", "\xc2\xad", R"("\u{ad}")"},
    {"U+0301 combining acute", "e\xcc\x81", R"("e\u{301}")"},
    {"U+0378 unassigned", "\xcd\xb8", R"("\u{378}")"},
    {"U+09BE Grapheme_Extend spacing mark", "\xe0\xa6\xbe", R"("\u{9be}")"},
    {"U+200B zero width space", "\xe2\x80\x8b", R"("\u{200b}")"},
    {"U+200C zero width non-joiner", "\xe2\x80\x8c", R"("\u{200c}")"},
    {"U+2028 line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
    {"U+2029 paragraph separator", "\xe2\x80\xa9", R"("\u{2029}")"},
    {"U+3000 ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
    {"U+E000 private use", "\xee\x80\x80", R"("\u{e000}")"},
    {"U+FE0F variation selector", "\xef\xb8\x8f", R"("\u{fe0f}")"},
    {"U+FEFF byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
    {"U+FFFE noncharacter", "\xef\xbf\xbe", R"("\u{fffe}")"},
    {"U+E0001 language tag", "\xf3\xa0\x80\x81", R"("\u{e0001}")"},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
    {"U+00E9 as itself", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"U+20AC euro sign as itself",
     "\xe2\x82\xac"
     "5",
     "\"\xe2\x82\xac"
     "5\""},
    {"U+2014 em dash as itself",
     "a\xe2\x80\x94"
     "b",
     "\"a\xe2\x80\x94"
     "b\""},
    {"U+FFFD as itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"U+1F600 emoji as itself", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"U+1F3FB skin tone modifier as itself", "\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""},
};

// Ill-formed UTF-8: each maximal ill-formed subsequence becomes one \u{fffd}.
constexpr QuoteCase invalid_cases[] = {
    {"stray continuation bytes",
     "a\x80\xbf"
     "b",
     R"("a\u{fffd}\u{fffd}b")"},
    {"byte FF", "\xff", R"("\u{fffd}")"},
    {"overlong NUL", "\xc0\x80", R"("\u{fffd}\u{fffd}")"},
    {"overlong three-byte form", "\xe0\x80\xaf", R"("\u{fffd}\u{fffd}\u{fffd}")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},
    {"sequence cut by ASCII",
     "\xe2\x82"
     "A",
     R"("\u{fffd}A")"},
    {"sequence cut by a quote", "\xf0\x9f\x98\"", R"("\u{fffd}\"")"},
    {"sequence cut by the end", "x\xf0\x9f\x98", R"("x\u{fffd}")"},
    {"lead byte at the end", "\xe2", R"("\u{fffd}")"},
};

TEST(Quote, WritesEachCharacterByItsRule) {
  for (const QuoteCase& c : valid_cases) EXPECT_EQ(quoted(c.text), c.expected) << c.what;
}

TEST(Quote, WritesIllFormedUtf8AsReplacementEscapes) {
  for (const QuoteCase& c : invalid_cases) EXPECT_EQ(quoted(c.text), c.expected) << c.what;
}

TEST(Quote, AppendsToWhatIsThere) {
  std::string out = "Parsed(raw=";
  append_quoted(out, "abc");
  EXPECT_EQ(out, R"(Parsed(raw="abc")");
}

TEST(Quote, TreatsValuesAboveTheCodeSpaceAsNotPrintable) {
  EXPECT_TRUE(needs_unicode_escape(0x110000));
  EXPECT_TRUE(needs_unicode_escape(0xFFFFFFFF));
}

// The slow model: which code points to escape, read straight from the data files.
class UnicodeData {
 public:
  explicit UnicodeData(const std::string& dir) : escaped_(0x110000, false) {
    ok_ = read(dir + "/general_category.txt", [](const std::string& value) {
      return value == "Cc" || value == "Cf" || value == "Cs" || value == "Co" || value == "Cn" ||
             value == "Zl" || value == "Zp" || value == "Zs";
    });
    ok_ = read(dir + "/grapheme_extend.txt",
               [](const std::string& value) { return value == "Grapheme_Extend"; }) &&
          ok_;
    escaped_[0x20] = false;  // the ASCII space is printable
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool escaped(char32_t cp) const { return escaped_[cp]; }

 private:
  template <class Selects>
  bool read(const std::string& path, Selects selects) {
    std::ifstream file(path);
    if (!file) return false;
    std::size_t rows = 0;
    for (std::string line; std::getline(file, line);) {
      if (line.empty() || line[0] == '#') continue;
      // "0300..036F     ; Grapheme_Extend" or "00AD           ; Cf"
      std::string range;
      std::string separator;
      std::string value;
      std::istringstream(line) >> range >> separator >> value;
      const std::size_t dots = range.find("..");
      const auto first = std::stoul(range.substr(0, dots), nullptr, 16);
      const auto last =
          dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
      if (separator != ";" || last < first || last > 0x10FFFF) return false;
      if (selects(value)) {
        for (auto cp = first; cp <= last; ++cp) escaped_[cp] = true;
      }
      ++rows;
    }
    return rows > 0;
  }

  std::vector<bool> escaped_;
  bool ok_ = false;
};

TEST(UnicodeEscapeTable, AgreesWithTheDataFilesForEveryCodePoint) {
  const UnicodeData model(TALLIO_UNICODE_DATA_DIR);
  ASSERT_TRUE(model.ok()) << "cannot read the Unicode data in " << TALLIO_UNICODE_DATA_DIR;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(needs_unicode_escape(cp), model.escaped(cp))
        << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
