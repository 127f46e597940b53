// The Gtin14 class: a canonical GTIN-14 and everything its digits say.
#include <optional>
#include <string>

#include "class_support.hpp"
#include "classes.hpp"
#include "tallio/heuristics.hpp"

namespace tallio::py {
namespace {

using Payload = tallio::Gtin14;

constexpr const char* gtin14_doc = "A GTIN in canonical GTIN-14 form.";
constexpr const char* key_doc =
    "key($self)\n--\n\nThe match key. Returns a `GtinKey`, never a `str` \u2014 see that class.";
constexpr const char* with_recomputed_check_digit_doc =
    "with_recomputed_check_digit($self)\n--\n\n"
    "The same first thirteen digits with a correct check digit appended.\n\n"
    "Export use only. This changes which product the code identifies\n"
    "whenever the original check digit was not a mistake.";

std::string_view digits_of(PyObject* self) noexcept { return payload_of<Payload>(self).as_str(); }

template <class T>
Outcome<Ref> optional_int(const std::optional<T>& value) noexcept {
  if (!value) return new_none();
  return new_int(*value);
}

// Getters: each attribute is computed from the fourteen digits at every read.
// One table row per attribute, in the order the class shows them.

const Attribute<Payload> attributes[] = {
    {"value", [](const Payload& g) noexcept { return new_str(g.as_str()); },
     "The canonical form: fourteen digits, check digit preserved."},
    {"shortest", [](const Payload& g) noexcept { return new_str(g.shortest()); },
     "The shortest standard form \u2014 GTIN-8, -12, -13 or -14."},
    {"encoding", [](const Payload& g) noexcept { return new_str(name(g.encoding())); },
     "Which standard encoding `shortest` occupies: `\"GTIN-8\"`, `\"GTIN-12\"`,\n"
     "`\"GTIN-13\"` or `\"GTIN-14\"`."},
    {"significant_digits",
     [](const Payload& g) noexcept { return new_int(g.significant_digits()); },
     "Digits that are not leading zeros."},
    {"check_digit", [](const Payload& g) noexcept { return new_int(g.check_digit()); },
     "The check digit the value carries."},
    {"expected_check_digit",
     [](const Payload& g) noexcept { return new_int(g.expected_check_digit()); },
     "The check digit GS1 Mod-10 says it should carry."},
    {"check_digit_is_valid",
     [](const Payload& g) noexcept -> Outcome<Ref> { return new_bool(g.check_digit_is_valid()); },
     "Whether the check digit is correct. A classification, not a verdict:\n"
     "variable-weight in-store codes fail this on purpose."},
    {"indicator",
     [](const Payload& g) noexcept -> Outcome<Ref> {
       const auto indicator = g.indicator();
       if (!indicator) return new_none();
       return new_str(indicator->text());
     },
     "`\"variable_measure\"`, `\"grouping\"`, or `None` for a padded value that\n"
     "has no indicator digit at all."},
    {"indicator_digit", [](const Payload& g) noexcept { return optional_int(g.indicator_digit()); },
     "The indicator digit itself, or `None`."},
    {"allocation", [](const Payload& g) noexcept { return new_str(name(g.allocation())); },
     "What GS1 allocated this range for, as a stable snake_case name."},
    {"allocation_description",
     [](const Payload& g) noexcept { return new_str(description(g.allocation())); },
     "GS1's own wording for the range."},
    {"is_restricted_circulation",
     [](const Payload& g) noexcept -> Outcome<Ref> {
       return new_bool(is_restricted_circulation(g.allocation()));
     },
     "Whether the range is restricted-circulation \u2014 in-store or regional."},
    {"is_publication_or_coupon",
     [](const Payload& g) noexcept -> Outcome<Ref> {
       return new_bool(is_publication_or_coupon(g.allocation()));
     },
     "Whether the range identifies a publication or coupon rather than a\ntrade item."},
    {"looks_like_internal_code",
     [](const Payload& g) noexcept -> Outcome<Ref> {
       return new_bool(looks_like_internal_code(g));
     },
     "Fewer significant digits than GTIN-8 can express, so never issued by\n"
     "GS1. A guess at \"internal PLU\", named as one."},
    {"measure_field_looks_zeroed",
     [](const Payload& g) noexcept -> Outcome<Ref> {
       return new_bool(measure_field_looks_zeroed(g));
     },
     "Restricted-circulation, ends in five zeros, check digit stale. A guess\n"
     "at \"variable weight\", named as one."},
};

// Methods

PyObject* gtin14_key(PyObject* self, PyObject*) noexcept {
  return frame(
      [&]() -> Outcome<Ref> { return new_gtin_key(tallio::GtinKey(payload_of<Payload>(self))); });
}

PyObject* gtin14_with_recomputed_check_digit(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    return new_gtin14(payload_of<Payload>(self).with_recomputed_check_digit());
  });
}

// Slots

PyObject* gtin14_str(PyObject* self) noexcept {
  return frame([&]() -> Outcome<Ref> { return new_str(digits_of(self)); });
}

PyObject* gtin14_repr(PyObject* self) noexcept {
  return frame(
      [&]() -> Outcome<Ref> { return new_str(gtin14_repr_text(payload_of<Payload>(self))); });
}

Py_hash_t gtin14_hash(PyObject* self) noexcept {
  return hash_frame([&] { return text_hash(digits_of(self)); });
}

PyObject* gtin14_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return compare_by_text(self, other, op, digits_of);
}

// Tables

const auto gtin14_getset = getset_table(attributes);

PyMethodDef gtin14_methods[] = {
    {"key", function_cast<PyCFunction>(gtin14_key), METH_NOARGS, key_doc},
    {"with_recomputed_check_digit", function_cast<PyCFunction>(gtin14_with_recomputed_check_digit),
     METH_NOARGS, with_recomputed_check_digit_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot gtin14_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_doc, const_cast<char*>(gtin14_doc)},
    {Py_tp_new, slot_cast(no_constructor)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<Payload>)},
    {Py_tp_getset, const_cast<PyGetSetDef*>(gtin14_getset.data())},
    {Py_tp_methods, gtin14_methods},
    {Py_tp_str, slot_cast(gtin14_str)},
    {Py_tp_repr, slot_cast(gtin14_repr)},
    {Py_tp_hash, slot_cast(gtin14_hash)},
    {Py_tp_richcompare, slot_cast(gtin14_richcompare)},
    {0, nullptr},  // sentinel
};

PyType_Spec gtin14_spec = {
    .name = "tallio.Gtin14",
    .basicsize = static_cast<int>(sizeof(Instance<Payload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = gtin14_slots,
};

PyTypeObject* gtin14_type_object = nullptr;

}  // namespace

std::string gtin14_repr_text(const tallio::Gtin14& gtin) {
  return "Gtin14('" + std::string(gtin.as_str()) + "')";
}

Outcome<PyTypeObject*> gtin14_type() noexcept {
  return type_from_spec(gtin14_spec, gtin14_type_object);
}

Outcome<Ref> new_gtin14(const tallio::Gtin14& gtin) noexcept {
  return new_instance(gtin14_type(), Payload(gtin));
}

}  // namespace tallio::py
