// Match keys of cells.
#include "tallio/key.hpp"

#include "tallio/parse.hpp"

namespace tallio {

std::optional<GtinKey> key(std::string_view cell) noexcept {
  // Read from the record's own digits: copying the Gtin14 out first costs
  // more than the rest of the key.
  const Parsed parsed = parse(cell);
  if (!parsed.is_gtin()) return std::nullopt;
  return GtinKey(parsed.store_form());
}

}  // namespace tallio
