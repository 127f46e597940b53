// Cell parsing: character classes, the state table, end-of-text order and flags.
#include "tallio/parse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace tallio {
namespace {

// Runs the cell parser over fixed tables of cells and compares each result with the row's expected
// outcome. One table, built by two small helpers, drives the parse test, the clean-GTIN shortcut
// test and an allocation test, so a row added there is checked in all three. Smaller tables cover
// the stored text, information lost in a reading, hints about odd cells and the verdict combining
// them. A replacement for the global operator new feeds a counter, which two tests read before and
// after their loops to show that reading a cell takes no heap memory.
struct Flags {
  bool whitespace = false;
  bool separators = false;
  bool fraction = false;
};

struct Case {
  // Owns the text, so views taken from it stay valid for the whole run, and can hold an embedded
  // NUL or malformed UTF-8.
  std::string cell;
  const char* gtin;  // nullptr for a refusal
  // Compared only when gtin is null; an accepted row must report no reason at all, whatever stands
  // here.
  Reason reason = Reason::empty;
  // The count reported with a refusal for length. Left empty, it demands that the parser report no
  // count, as for non-numeric cells.
  std::optional<std::size_t> digits = std::nullopt;
  Flags flags = {};
};

// Expects acceptance with the canonical 14 digits. Zero padding is not cleaning: "12345678"
// becomes "00000012345678" with every flag still false.
Case gtin(std::string cell, const char* canonical, Flags flags = {}) {
  return {std::move(cell), canonical, Reason::empty, std::nullopt, flags};
}
// Expects a refusal with all flags false, even where the parser skipped characters on the way: "
// 12 " is too short with 2 digits and reports no whitespace removed.
Case refused(std::string cell, Reason reason, std::optional<std::size_t> digits = std::nullopt) {
  return {std::move(cell), nullptr, reason, digits, {}};
}

// Initialisers are positional, in the order whitespace, separators, fraction; reordering the
// fields of Flags would silently change what these constants and the inline triples in the table
// mean.
constexpr Flags ws{true, false, false};
constexpr Flags dash{false, true, false};
constexpr Flags frac{false, false, true};

// A foreign character outranks length: 21 ones and an "x" are non-numeric, while 22 nines are too
// long. A decimal mark needs a digit after it, so "123." is non-numeric rather than too short,
// while "1.5" is too short with 1 digit, the fraction not being counted. Literals are split after
// a hex escape because the escape would otherwise swallow the digits that follow, and the cell
// with a NUL passes its length of 9 because the text would otherwise end at the NUL.
const Case cases[] = {
    refused("", Reason::empty),
    refused("   ", Reason::empty),
    refused("-", Reason::empty),
    refused("\u2014", Reason::empty),
    refused(" - ", Reason::empty),
    refused("\u200b\u2060\ufeff", Reason::empty),
    refused(".", Reason::non_numeric),
    refused("-.-", Reason::non_numeric),
    gtin("0 7390 5259-0774 1", "07390525907741", {true, true, false}),
    gtin("07390525907741", "07390525907741"),
    gtin("7390525907741.0", "07390525907741", frac),
    gtin("12345678", "00000012345678"),
    gtin("00000000", "00000000000000"),
    gtin("12345678901234", "12345678901234"),
    refused("1234567", Reason::too_short, 7),
    refused("123456789012345", Reason::too_long, 15),
    refused(std::string(22, '9'), Reason::too_long, 22),
    refused(std::string(21, '1') + "x", Reason::non_numeric),
    gtin("12345678.5", "00000012345678", frac),
    gtin("12345678,00", "00000012345678", frac),
    refused("12345678,0,0", Reason::non_numeric),
    refused("5.5.5", Reason::non_numeric),
    refused("123.", Reason::non_numeric),
    refused("12345678.", Reason::non_numeric),
    refused("12345678.-", Reason::non_numeric),
    gtin("12345678. 0", "00000012345678", {true, false, true}),
    gtin("12345678 .0", "00000012345678", {true, false, true}),
    gtin("12345678.9 9-9", "00000012345678", {true, true, true}),
    refused(".5", Reason::non_numeric),
    refused("1.5", Reason::too_short, 1),
    refused("1,234", Reason::too_short, 1),
    refused("0.0", Reason::too_short, 1),
    gtin("00000000.0", "00000000000000", frac),
    refused(std::string(15, '1') + ".5", Reason::too_long, 15),  // fraction digits never count
    gtin("1234\u00ad5678", "00000012345678", dash),
    gtin("1234\u20105678", "00000012345678", dash),
    gtin("1234\u20135678", "00000012345678", dash),
    gtin("1234\u20145678", "00000012345678", dash),
    gtin("1234\u20155678", "00000012345678", dash),
    gtin("1234\u22125678", "00000012345678", dash),
    refused("1234\u20165678", Reason::non_numeric),
    gtin("\ufeff12345678", "00000012345678", ws),
    gtin("1234\u20605678", "00000012345678", ws),
    gtin("1234\u200b5678", "00000012345678", ws),
    gtin("1234\u00a05678", "00000012345678", ws),
    gtin("1234\u00855678", "00000012345678", ws),
    gtin("1234\u16805678", "00000012345678", ws),
    gtin("1234\u20005678", "00000012345678", ws),
    gtin("1234\u200a5678", "00000012345678", ws),
    gtin("1234\u20285678", "00000012345678", ws),
    gtin("1234\u20295678", "00000012345678", ws),
    gtin("1234\u202f5678", "00000012345678", ws),
    gtin("1234\u205f5678", "00000012345678", ws),
    gtin("1234\u30005678", "00000012345678", ws),
    refused("1234\u200c5678", Reason::non_numeric),
    refused("1234\u200d5678", Reason::non_numeric),
    refused("1234\u200e5678", Reason::non_numeric),
    refused("1234\u200f5678", Reason::non_numeric),
    refused("1234\u180e5678", Reason::non_numeric),
    refused("1234\ufe635678", Reason::non_numeric),
    refused("1234\uff0d5678", Reason::non_numeric),
    refused("1234\uff0e5678", Reason::non_numeric),
    gtin("12345678\t\n\r\v\f", "00000012345678", ws),
    refused("1234\x7f"
            "5678",
            Reason::non_numeric),
    refused("1234\u00845678", Reason::non_numeric),
    refused("1234\x01"
            "5678",
            Reason::non_numeric),
    refused("\uff11\uff12\uff13", Reason::non_numeric),
    refused("\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", Reason::non_numeric),
    refused("\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", Reason::non_numeric),
    refused("+12345678", Reason::non_numeric),
    refused("12345678e3", Reason::non_numeric),
    refused("12345678\u00e9", Reason::non_numeric),
    refused("it's", Reason::non_numeric),
    refused("1234\U0001F600"
            "5678",
            Reason::non_numeric),
    refused(std::string("1234\0"
                        "5678",
                        9),
            Reason::non_numeric),
    // A refusal records no cleaning, and the digit count is taken as it stands.
    refused(" 12 ", Reason::too_short, 2),
    refused("12\u00a034", Reason::too_short, 4),
    // Malformed UTF-8 is "other", and nothing past the end is read.
    refused("1234567\xe2\x80", Reason::non_numeric),
    refused("12345678\xc2", Reason::non_numeric),
    refused("\xff"
            "12345678",
            Reason::non_numeric),
    refused("1234\x80"
            "5678",
            Reason::non_numeric),
};

TEST(Parse, ReadsEveryCellAsTheTableSays) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell '" << c.cell << "'");
    const Parsed parsed = parse(c.cell);
    EXPECT_EQ(parsed.raw(), c.cell);
    // Same address, not just equal text: the result must view the caller's cell rather than a
    // copy, so the cell has to outlive it.
    EXPECT_EQ(parsed.raw().data(), c.cell.data());
    if (c.gtin != nullptr) {
      // The fatal form is needed because the next line dereferences the optional; a failure here
      // ends the test and leaves the later rows unchecked.
      ASSERT_TRUE(parsed.is_gtin());
      EXPECT_EQ(parsed.gtin()->as_str(), c.gtin);
      EXPECT_EQ(parsed.reason(), std::nullopt);
      EXPECT_EQ(parsed.digits(), std::nullopt);
      EXPECT_EQ(parsed.store_form(), c.gtin);
    } else {
      ASSERT_FALSE(parsed.is_gtin());
      EXPECT_EQ(parsed.gtin(), std::nullopt);
      EXPECT_EQ(parsed.reason(), c.reason);
      EXPECT_EQ(parsed.digits(), c.digits);
      // A refused cell is stored exactly as it came, spaces and all.
      EXPECT_EQ(parsed.store_form(), c.cell);
    }
    // Checked for both outcomes, which is what holds refusals to reporting no cleaning.
    EXPECT_EQ(parsed.removed_whitespace(), c.flags.whitespace);
    EXPECT_EQ(parsed.removed_separators(), c.flags.separators);
    EXPECT_EQ(parsed.dropped_fraction(), c.flags.fraction);
    EXPECT_EQ(parsed.was_cleaned(), c.flags.whitespace || c.flags.separators || c.flags.fraction);
  }
}

// The counting readers' shortcut: a clean cell's GTIN as the parser reads it, and nothing for
// a cell the parser cleans or refuses.
TEST(CleanGtin, IsTheParsersGtinOfAnUncleanedCellAndNothingElse) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell '" << c.cell << "'");
    const Parsed parsed = parse(c.cell);
    // A cell that only needed zero padding still counts as clean, so the shortcut must pad as
    // well: "12345678" yields the 14-digit GTIN, while "12345678.0" would yield nothing.
    const bool clean = parsed.is_gtin() && !parsed.was_cleaned();
    EXPECT_EQ(tallio::clean_gtin(c.cell), clean ? parsed.gtin() : std::nullopt);
  }
}

TEST(Parse, ReasonsHaveFixedCodesAndSentences) {
  EXPECT_EQ(code(Reason::empty), "empty");
  EXPECT_EQ(code(Reason::non_numeric), "non_numeric");
  EXPECT_EQ(code(Reason::too_short), "too_short");
  EXPECT_EQ(code(Reason::too_long), "too_long");
  EXPECT_EQ(message(Reason::empty), "The cell is empty");
  // The three escaped bytes are an em dash in UTF-8; the space after them ends the last hex
  // escape.
  EXPECT_EQ(message(Reason::non_numeric),
            "Not a number \xe2\x80\x94 the cell holds more than digits");
  EXPECT_EQ(message(Reason::too_short), "Fewer than 8 digits \xe2\x80\x94 too short to be a GTIN");
  EXPECT_EQ(message(Reason::too_long), "More than 14 digits \xe2\x80\x94 not a GTIN");
}

TEST(StoreForm, HandsBackTheCellTextUnlessSomethingChanges) {
  struct StoreCase {
    std::string cell;
    const char* stored;
    // True for refused cells and for a GTIN already written in 14 digits; a 13-digit cell gains a
    // zero, so its stored text is new.
    bool is_cell_text;
  };
  const StoreCase store_cases[] = {
      {"", "", true},
      {"   ", "   ", true},
      {"abc", "abc", true},
      {"123", "123", true},
      {"07390525907741", "07390525907741", true},
      {"7390525907741", "07390525907741", false},
      {" 07390525907741", "07390525907741", false},
      {"0 7390 5259-0774 1", "07390525907741", false},
      {"7390525907741.0", "07390525907741", false},
  };
  for (const StoreCase& c : store_cases) {
    SCOPED_TRACE(c.cell);
    const StoreForm form = store_form(c.cell);
    EXPECT_EQ(form.text(), c.stored);
    // The free function and the method on the parse result must agree on the text.
    EXPECT_EQ(form.text(), parse(c.cell).store_form());
    EXPECT_EQ(form.is_cell_text(), c.is_cell_text);
    if (c.is_cell_text) {
      // When nothing changes, the form has to point into the cell itself, even for an empty cell.
      EXPECT_EQ(form.text().data(), c.cell.data());
    }
  }
}

// Counts every allocation made through operator new in this binary.
std::size_t allocations = 0;

}  // namespace
}  // namespace tallio

// A replacement must be declared at global scope, hence the namespace closed above and reopened
// below. The standard array form forwards here, so arrays are counted too.
void* operator new(std::size_t size) {
  ++tallio::allocations;
  // malloc(0) may return null, which would look like exhaustion, so a zero-sized request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tallio {
namespace {

TEST(Parse, NeverAllocates) {
  // The table's strings were allocated before main, so they fall outside the measured span. No
  // test macro runs inside the loop, since its own allocations could be counted.
  const std::size_t before = allocations;
  // Summing the sizes puts the results to use, and the final check shows that the loop really read
  // something.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    seen += parse(c.cell).store_form().size();
    seen += store_form(c.cell).text().size();
  }
  EXPECT_EQ(allocations, before);
  EXPECT_GT(seen, 0u);
}

// What a reading dropped that changes the number, cell by cell.
struct LossCase {
  std::string cell;
  std::optional<Loss> loss;
};

// A dropped fraction matters only if it holds a nonzero digit: ",00" loses nothing, ",05" does. A
// sign wins over a fraction when a cell has both. A hyphen or a minus sign (U+2212) before the
// digits is a sign, even with spaces around it.
const LossCase loss_cases[] = {
    {"4006381333931", std::nullopt},
    {"4006381333931.0", std::nullopt},
    {"4006381333931,00", std::nullopt},
    {"12345678. 0", std::nullopt},
    {"0 7390 5259-0774 1", std::nullopt},
    {"4006381333931-", std::nullopt},       // a dash after the digits is a separator
    {"\u20134006381333931", std::nullopt},  // an en dash is no sign
    {"4006381333931.5", Loss::nonzero_fraction},
    {"12345678.5", Loss::nonzero_fraction},
    {"12345678,05", Loss::nonzero_fraction},
    {"4006381333931.4006381333948", Loss::nonzero_fraction},
    {"4006381333931,4006381333948", Loss::nonzero_fraction},
    {"-4006381333931", Loss::signed_number},
    {" - 4006381333931", Loss::signed_number},
    {"\u22124006381333931", Loss::signed_number},
    {"-4006381333931.5", Loss::signed_number},
    {"-", std::nullopt},  // refused: nothing read, nothing lost
    {"-1234", std::nullopt},
};

TEST(LostInformation, FractionDigitsAndSigns) {
  for (const LossCase& c : loss_cases) {
    EXPECT_EQ(lost_information(parse(c.cell)), c.loss) << c.cell;
  }
}

struct HintCase {
  std::string cell;
  std::optional<Hint> hint;
};

// A hint needs the whole shape, not just its first mark: "4.E12" lacks digits after the point,
// "'abc" has no number behind the quote, and "4006381333931;123" has a second part too short to be
// a code.
const HintCase hint_cases[] = {
    {"4.00638E+12", Hint::scientific_notation},
    {" 4,00638e+12 ", Hint::scientific_notation},
    {"4E12", Hint::scientific_notation},
    {"4.E12", std::nullopt},
    {"'04006381333931", Hint::text_marker},
    {"'abc", std::nullopt},
    {"=\"04006381333931\"", Hint::formula_guard},
    {"=\"abc\"", std::nullopt},
    {"=\"", std::nullopt},
    {"4006381333931\u200e", Hint::direction_mark},
    {"\u200f\u202a4006381333931\u202c", Hint::direction_mark},
    {"\u200e", std::nullopt},
    {"4006381333931;4006381333948", Hint::joined_codes},
    {"4006381333931 / 4006381333948 | 12345670", Hint::joined_codes},
    {"4006381333931,4006381333948", Hint::joined_codes},
    {"4006381333931;", std::nullopt},
    {"4006381333931;123", std::nullopt},
    {"0 7390 5259-0774 1", std::nullopt},
    {"4006381333931", std::nullopt},
    {"", std::nullopt},
};

TEST(Hint, NamesWhatAnExportMade) {
  // Takes the raw text rather than a parse result, so a cell the parser accepts can still earn a
  // hint, as two codes joined by a comma do.
  for (const HintCase& c : hint_cases) EXPECT_EQ(hint(c.cell), c.hint) << c.cell;
}

TEST(Verdict, CodeHintAndWhetherTheCellIsKept) {
  struct VerdictCase {
    const char* cell;
    const char* code;
    const char* hint;
    // Set in the rows where a GTIN was read but information was lost; refused cells have a code
    // and no keep.
    bool keep;
  };
  // The code is the loss for an accepted cell and the refusal reason otherwise, empty when there
  // is neither. Two codes joined by a comma fill all three fields: the second is read as a
  // fraction, and the hint says what it probably was.
  const VerdictCase verdict_cases[] = {
      {"4006381333931", "", "", false},
      {"4006381333931.0", "", "", false},
      {"4006381333931.5", "nonzero_fraction", "", true},
      {"4006381333931,4006381333948", "nonzero_fraction", "joined_codes", true},
      {"-4006381333931", "signed_number", "", true},
      {"4.00638E+12", "non_numeric", "scientific_notation", false},
      {"123", "too_short", "", false},
      {"", "empty", "", false},
  };
  for (const VerdictCase& c : verdict_cases) {
    const CellVerdict v = verdict(parse(c.cell));
    EXPECT_EQ(v.code, c.code) << c.cell;
    EXPECT_EQ(v.hint, c.hint) << c.cell;
    EXPECT_EQ(v.keep, c.keep) << c.cell;
  }
}

TEST(LostInformation, NeverAllocates) {
  const std::size_t before = allocations;
  std::size_t seen = 0;
  // Each has_value adds 0 or 1, so the total counts the rows with a loss, and then those with a
  // hint, without building any text.
  for (const LossCase& c : loss_cases) seen += lost_information(parse(c.cell)).has_value();
  for (const HintCase& c : hint_cases) seen += hint(c.cell).has_value();
  EXPECT_EQ(allocations, before);
  EXPECT_GT(seen, 0u);
}
}  // namespace
}  // namespace tallio
