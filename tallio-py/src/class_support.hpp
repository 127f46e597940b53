// What the module's three classes share: instances, no constructor, dealloc, text hash, comparison.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "frame.hpp"

namespace tallio::py {

// The object layout of every class: the header, then a fixed payload.
template <class Payload>
struct Instance {
  PyObject_HEAD
  Payload payload;
};

template <class Payload>
Payload& payload_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<Payload>*>(self)->payload;
}

// Py_tp_new of every class: raises TypeError "No constructor defined for <name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// The type object built from its PyType_Spec the first time it is asked for, then kept
// in `kept` for the life of the process.
Outcome<PyTypeObject*> type_from_spec(PyType_Spec& spec, PyTypeObject*& kept) noexcept;

// A new instance of `type` holding `payload`, allocated through the type's
// Py_tp_alloc slot. A failed allocation leaves the interpreter's MemoryError.
template <class Payload>
Outcome<Ref> new_instance(Outcome<PyTypeObject*> type_object, Payload&& payload) noexcept {
  if (!type_object) return type_object.error();
  PyTypeObject* type = *type_object;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref object = Ref::steal(alloc != nullptr ? alloc(type, 0) : PyType_GenericAlloc(type, 0));
  if (!object) return Error::fetch();
  new (&payload_of<std::decay_t<Payload>>(object.get()))
      std::decay_t<Payload>(std::forward<Payload>(payload));
  return object;
}

// Py_tp_dealloc of every class: destroys the payload, frees the object through
// the type's Py_tp_free slot and drops the instance's reference to its heap type.
template <class Payload>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  dealloc_frame(self, [&] { payload_of<Payload>(self).~Payload(); });
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_slot != nullptr) free_slot(self);
  Py_DECREF(type);
}

// A read-only attribute: its name, how it is read from the payload, its docstring.
template <class Payload>
struct Attribute {
  const char* name;
  Outcome<Ref> (*read)(const Payload&) noexcept;
  const char* doc;
};

// The getter of every attribute; the closure is its table row.
template <class Payload>
PyObject* get_attribute(PyObject* self, void* closure) noexcept {
  return frame([&]() -> Outcome<Ref> {
    return static_cast<const Attribute<Payload>*>(closure)->read(payload_of<Payload>(self));
  });
}

// The PyGetSetDef table of a class's attributes, in their order, sentinel last.
template <class Payload, std::size_t N>
std::array<PyGetSetDef, N + 1> getset_table(const Attribute<Payload> (&attributes)[N]) noexcept {
  std::array<PyGetSetDef, N + 1> table{};
  for (std::size_t i = 0; i < N; ++i) {
    table[i] = {attributes[i].name, get_attribute<Payload>, nullptr, attributes[i].doc,
                const_cast<Attribute<Payload>*>(&attributes[i])};
  }
  return table;
}

// The text hash of Gtin14 and GtinKey: h = h * 31 + byte over the UTF-8 bytes,
// wrapping at 64 bits, read as signed; -1 (reserved for errors) becomes -2.
// The same in every process, whatever the interpreter's hash seed.
[[nodiscard]] Py_hash_t text_hash(std::string_view text) noexcept;

// Rich comparison of value classes that compare equal only to their own class,
// by their text, and have no order: == gives NotImplemented for other types,
// != negates == through the full protocol, ordering gives NotImplemented.
// The classes cannot be subclassed, so "its own class" is Py_TYPE(self).
PyObject* compare_by_text(PyObject* self, PyObject* other, int op,
                          std::string_view (*text_of)(PyObject*)) noexcept;

}  // namespace tallio::py
