// Match keys of cells.
#include "tallio/key.hpp"

#include "tallio/parse.hpp"

namespace tallio {

std::optional<GtinKey> key(std::string_view cell) noexcept {
  const std::optional<Gtin14> gtin = parse(cell).gtin();
  if (!gtin) return std::nullopt;
  return GtinKey(*gtin);
}

}  // namespace tallio
