// The GtinKey class: a match key that prints only as a key.
#include <string>

#include "class_support.hpp"
#include "classes.hpp"

namespace tallio::py {
namespace {

constexpr const char* gtin_key_doc =
    "A check-digit-agnostic match key. **Not a GTIN.**\n\n"
    "Deliberately awkward to turn into a string. It has no `__str__`, so\n"
    "`f\"{key}\"` and `str(key)` both produce `GtinKey('07390525907740')` rather\n"
    "than a bare number \u2014 a key that leaks into an export shows up as visibly\n"
    "wrong instead of as a plausible, fabricated identifier. The only way to\n"
    "the digits is `as_key_str()`, which says what it is at the call site.";
constexpr const char* as_key_str_doc =
    "as_key_str($self)\n--\n\nThe key as fourteen characters. Storing or exporting this stores or\n"
    "exports a match key.";

using Payload = tallio::GtinKey;

std::string_view key_chars(PyObject* self) noexcept {
  return payload_of<Payload>(self).as_key_str();
}

// Methods

PyObject* gtin_key_as_key_str(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> { return new_str(key_chars(self)); });
}

// Slots

PyObject* gtin_key_repr(PyObject* self) noexcept {
  return frame(
      [&]() -> Outcome<Ref> { return new_str("GtinKey('" + std::string(key_chars(self)) + "')"); });
}

Py_hash_t gtin_key_hash(PyObject* self) noexcept {
  return hash_frame([&] { return text_hash(key_chars(self)); });
}

PyObject* gtin_key_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return compare_by_text(self, other, op, key_chars);
}

PyMethodDef gtin_key_methods[] = {
    {"as_key_str", function_cast<PyCFunction>(gtin_key_as_key_str), METH_NOARGS, as_key_str_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot gtin_key_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_doc, const_cast<char*>(gtin_key_doc)},
    {Py_tp_new, slot_cast(no_constructor)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<Payload>)},
    {Py_tp_methods, gtin_key_methods},
    {Py_tp_repr, slot_cast(gtin_key_repr)},
    {Py_tp_hash, slot_cast(gtin_key_hash)},
    {Py_tp_richcompare, slot_cast(gtin_key_richcompare)},
    {0, nullptr},  // sentinel
};

PyType_Spec gtin_key_spec = {
    .name = "tallio.GtinKey",
    .basicsize = static_cast<int>(sizeof(Instance<Payload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = gtin_key_slots,
};

PyTypeObject* gtin_key_type_object = nullptr;

}  // namespace

Outcome<PyTypeObject*> gtin_key_type() noexcept {
  return type_from_spec(gtin_key_spec, gtin_key_type_object);
}

Outcome<Ref> new_gtin_key(const tallio::GtinKey& key) noexcept {
  return new_instance(gtin_key_type(), Payload(key));
}

}  // namespace tallio::py
