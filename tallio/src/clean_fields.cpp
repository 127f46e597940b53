// The texts of the columns clean adds beside a GTIN column.
#include "tallio/clean_fields.hpp"

#include <optional>

#include "tallio/audit.hpp"
#include "tallio/key.hpp"

namespace tallio {

// Appends to `out` without clearing it. The reason is written for every cell, with or without a
// GTIN; the other fields add nothing when there is no GTIN or the verdict sets `keep`.
void append_field(AddedField field, const Parsed& parsed, std::string& out) {
  const CellVerdict said = verdict(parsed);
  if (field == AddedField::reason) {
    out.append(said.code);
    if (!said.hint.empty()) out.append(":").append(said.hint);
    return;
  }
  const std::optional<Gtin14> gtin = parsed.gtin();
  if (!gtin || said.keep) return;  // no GTIN for the command
  switch (field) {
    case AddedField::key: out.append(GtinKey(*gtin).as_key_str()); break;
    case AddedField::check: out.append(gtin->check_digit_is_valid() ? "valid" : "wrong"); break;
    case AddedField::cleaning: {
      const bool done[] = {parsed.removed_whitespace(), parsed.removed_separators(),
                           parsed.dropped_fraction()};
      // Flags and names pair by index: the build checks that their numbers match, but not their
      // order.
      static_assert(std::size(done) == cleaning_names.size());
      bool first = true;
      for (std::size_t i = 0; i < cleaning_names.size(); ++i) {
        if (!done[i]) continue;
        // Flags true, false, true give the first and third names with one '+' between.
        if (!first) out.push_back('+');
        out.append(cleaning_names[i]);
        first = false;
      }
      break;
    }
    case AddedField::encoding:
      out.append(encoding_names[static_cast<std::size_t>(gtin->encoding())]);
      break;
    // Not reached: the reason returned before the switch.
    case AddedField::reason: break;
  }
}

}  // namespace tallio
