// The module's three classes: their type objects and how instances are made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "tallio/gtin14.hpp"
#include "tallio/key.hpp"

namespace tallio::py {

// Each type object is built on first need (module initialisation) and kept
// for the life of the process.
Outcome<PyTypeObject*> gtin14_type() noexcept;
Outcome<PyTypeObject*> gtin_key_type() noexcept;
Outcome<PyTypeObject*> parsed_type() noexcept;

// A new Gtin14 object holding `gtin`.
Outcome<Ref> new_gtin14(const tallio::Gtin14& gtin) noexcept;
// "Gtin14('<fourteen digits>')", the repr of a Gtin14 and part of a Parsed's.
std::string gtin14_repr_text(const tallio::Gtin14& gtin);

// A new GtinKey object holding `key`.
Outcome<Ref> new_gtin_key(const tallio::GtinKey& key) noexcept;

// The payload of a Parsed object: the reading of one cell, copied out of the
// core's result so that it no longer depends on the cell text.
struct PyParsed {
  std::string raw;
  std::optional<tallio::Gtin14> gtin;
  std::optional<std::string_view> reason;   // a fixed text
  std::optional<std::string_view> message;  // a fixed text
  std::optional<std::size_t> digits;
  std::string store_form;
  bool was_cleaned = false;
  bool removed_whitespace = false;
  bool removed_separators = false;
  bool dropped_fraction = false;
};

// Reads one cell text into a record that owns its texts. Never fails.
PyParsed build(std::string_view text);

// A new Parsed object; the record moves in.
Outcome<Ref> new_parsed(PyParsed&& record) noexcept;

}  // namespace tallio::py
