// The module's three classes: their type objects and how instances are made.
#pragma once

#include "frame.hpp"
#include "tallio/key.hpp"

namespace tallio::py {

// Each type object is built on first need (module initialisation) and kept
// for the life of the process.
Outcome<PyTypeObject*> gtin_key_type() noexcept;

// A new GtinKey object holding `key`.
Outcome<Ref> new_gtin_key(const tallio::GtinKey& key) noexcept;

}  // namespace tallio::py
