// The counts of an audit as bytes, to leave the process and come back: a versioned format with
// a checksum, so that a state cut short, altered or written by something else is refused,
// never read as a wrong report.
//
// What travels is what the counting gathered (AuditState after `flush`): the counts and first
// rows of each kind of cell and the table of distinct GTINs with their counts and first rows.
// The repeats and collisions are found again once the states are merged (`settle`), and the
// rows they are shown with come from a second reading, as for any merged state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallio/audit.hpp"

namespace tallio {

// The layout's version, written after the magic bytes; a state of another version is refused.
inline constexpr std::uint32_t audit_codec_version = 1;

// Writes and reads the members the format holds (a friend of AuditState and Tally).
struct AuditCodec {
  // The bytes of `state` (flushed). Throws bad_alloc.
  [[nodiscard]] static std::string encode(const AuditState& state);
  // Merges the state `bytes` hold into `into`, every row moved on by `row_offset`. Returns the
  // reason when the bytes are not a whole, consistent state of this version; `into` is then
  // untouched. Memory is bounded by the length of `bytes`. Throws bad_alloc, length_error.
  [[nodiscard]] static std::optional<std::string_view> decode(std::string_view bytes,
                                                              std::uint64_t row_offset,
                                                              AuditState& into);
};

// The checksum of the format over `bytes`: a 64-bit hash that any cut, flipped or moved byte
// changes with near certainty (an accident detector, not a signature).
[[nodiscard]] std::uint64_t audit_checksum(std::string_view bytes) noexcept;

}  // namespace tallio
