// Which GS1 member organisation issued a GTIN's prefix: its name as GS1 writes it
// and its country, for GTIN-13s (and the GTIN-12s and GTIN-14s read like them) and GTIN-8s.
#pragma once

#include <optional>
#include <string_view>

#include "tallio/gtin14.hpp"

namespace tallio {

// A GS1 member organisation, or GS1 Global Office. Static texts.
struct Issuer {
  // The organisation as GS1 writes it ("GS1 Germany", "GS1 US", "GS1 Global Office"),
  // UTF-8 ("GS1 T\u00fcrkiye").
  std::string_view name;
  // Its ISO 3166-1 alpha-2 code ("DE"), or empty when it has none: GS1 Global Office,
  // an organisation serving two countries (GS1 Belgium & Luxembourg), GS1 Kosovo.
  std::string_view country;

  friend constexpr bool operator==(const Issuer&, const Issuer&) noexcept = default;
};

// The organisation that issues numbers in the value's prefix range, or nullopt where
// no organisation does: restricted circulation, publications, coupons, refund receipts,
// demonstrations, and prefixes GS1 has not assigned. A GTIN-8 (digits 1 to 6 all "0")
// is read by its GS1-8 Prefix (digits 7 to 9, and digit 10 where GS1 splits a range);
// anything else by digits 2 to 4 (digits 5 and 6 where digits 2 to 4 are "000").
// Total, constant time, never allocates.
[[nodiscard]] std::optional<Issuer> issuer(const Gtin14& gtin) noexcept;

}  // namespace tallio
