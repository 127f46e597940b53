// The GS1 fields of arrow.parse that need no region: issuing organisation and its country,
// UPC-E form, ISBN-10, ISSN and ISMN; the same answers as the functions of tallio.gs1.
// Computed only when asked for by name.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kernels.hpp"
#include "tallio/issuers.hpp"
#include "tallio/publications.hpp"
#include "tallio/upce.hpp"

namespace tallio::arrow::gs1 {

inline void fill_issuer(std::span<const Cell> cells, FieldWriter& out) {
  for (const Cell& c : cells) {
    const auto found = c.gtin ? tallio::issuer(*c.gtin) : std::nullopt;
    out.put_text(found ? std::optional<std::string_view>(found->name) : std::nullopt);
  }
}

inline void fill_issuer_country(std::span<const Cell> cells, FieldWriter& out) {
  for (const Cell& c : cells) {
    const auto found = c.gtin ? tallio::issuer(*c.gtin) : std::nullopt;
    const bool has = found && !found->country.empty();
    out.put_text(has ? std::optional<std::string_view>(found->country) : std::nullopt);
  }
}

// A code made from the cell's GTIN, its characters copied out before it dies.
template <auto make>
void fill_code(std::span<const Cell> cells, FieldWriter& out) {
  for (const Cell& c : cells) {
    const auto code = c.gtin ? make(*c.gtin) : std::nullopt;
    out.put_text(code ? std::optional<std::string_view>(code->as_str()) : std::nullopt);
  }
}

}  // namespace tallio::arrow::gs1
