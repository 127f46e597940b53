// The texts of the columns clean adds: each field for GTINs read whole, cleaned, refused and
// read with information lost.
#include "tallio/clean_fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tallio {
namespace {

struct FieldsCase {
  const char* cell;
  std::array<const char*, added_field_names.size()> texts;  // key, reason, check, ...
};

const FieldsCase cases[] = {
    {"4006381333931", {"04006381333930", "", "valid", "", "GTIN-13"}},
    {" 4006-381-333932.0",
     {"04006381333930", "", "wrong", "whitespace+dashes+fraction", "GTIN-13"}},
    {"96385074", {"00000096385070", "", "valid", "", "GTIN-8"}},
    {"4006381333931.5", {"", "nonzero_fraction", "", "", ""}},
    {"4006381333931,4006381333948", {"", "nonzero_fraction:joined_codes", "", "", ""}},
    {"-4006381333931", {"", "signed_number", "", "", ""}},
    {"4.00638E+12", {"", "non_numeric:scientific_notation", "", "", ""}},
    {"", {"", "empty", "", "", ""}},
};

TEST(CleanFields, EachFieldOfEachKindOfCell) {
  for (const FieldsCase& c : cases) {
    const Parsed parsed = parse(c.cell);
    for (std::size_t f = 0; f < added_field_names.size(); ++f) {
      std::string out = "|";
      append_field(static_cast<AddedField>(f), parsed, out);
      EXPECT_EQ(out, std::string("|") + c.texts[f]) << c.cell << " " << added_field_names[f];
    }
  }
}

}  // namespace
}  // namespace tallio
