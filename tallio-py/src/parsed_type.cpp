// The Parsed class: the whole reading of one cell, and `build`, which makes its record.
#include <string>

#include "class_support.hpp"
#include "classes.hpp"
#include "quote.hpp"
#include "tallio/parse.hpp"

namespace tallio::py {
namespace {

using Payload = PyParsed;

constexpr const char* parsed_doc = "The result of reading one cell.";
constexpr const char* key_doc = "key($self)\n--\n\nThe match key, or `None` outside the domain.";

Outcome<Ref> optional_str(const std::optional<std::string_view>& text) noexcept {
  if (!text) return new_none();
  return new_str(*text);
}

// Getters, one table row per attribute, in the order the class shows them.

const Attribute<Payload> attributes[] = {
    {"raw", [](const Payload& p) noexcept { return new_str(p.raw); },
     "The input, verbatim, whatever it was."},
    {"gtin",
     [](const Payload& p) noexcept -> Outcome<Ref> {
       if (!p.gtin) return new_none();
       return new_gtin14(*p.gtin);  // a new object at every read
     },
     "The canonical form, or `None`."},
    {"reason", [](const Payload& p) noexcept { return optional_str(p.reason); },
     "`\"empty\"`, `\"non_numeric\"`, `\"too_short\"`, `\"too_long\"`, or `None`."},
    {"message", [](const Payload& p) noexcept { return optional_str(p.message); },
     "A sentence fit to show a user, or `None`."},
    {"digits",
     [](const Payload& p) noexcept -> Outcome<Ref> {
       if (!p.digits) return new_none();
       return new_int(*p.digits);
     },
     "How many digits were found, when the count is why it was refused."},
    {"store_form", [](const Payload& p) noexcept { return new_str(p.store_form); },
     "What to write when storing: canonical for a GTIN, the raw input\n"
     "untouched for anything else. Never blank unless the input was."},
    {"was_cleaned",
     [](const Payload& p) noexcept -> Outcome<Ref> { return new_bool(p.was_cleaned); },
     "Whether anything had to be removed to read the value."},
    {"removed_whitespace",
     [](const Payload& p) noexcept -> Outcome<Ref> { return new_bool(p.removed_whitespace); },
     "Whitespace was removed."},
    {"removed_separators",
     [](const Payload& p) noexcept -> Outcome<Ref> { return new_bool(p.removed_separators); },
     "Dashes were removed."},
    {"dropped_fraction",
     [](const Payload& p) noexcept -> Outcome<Ref> { return new_bool(p.dropped_fraction); },
     "A fractional part was dropped \u2014 the value arrived as a number."},
    {"is_gtin",
     [](const Payload& p) noexcept -> Outcome<Ref> { return new_bool(p.gtin.has_value()); },
     "Whether this is a GTIN."},
};

// Methods

PyObject* parsed_key(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const Payload& record = payload_of<Payload>(self);
    if (!record.gtin) return new_none();
    return new_gtin_key(tallio::GtinKey(*record.gtin));
  });
}

// Slots

PyObject* parsed_repr(PyObject* self) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const Payload& record = payload_of<Payload>(self);
    if (record.gtin) return new_str("Parsed(gtin=" + gtin14_repr_text(*record.gtin) + ")");
    std::string text = "Parsed(raw=";
    append_quoted(text, record.raw);
    text += ", reason=";
    append_quoted(text, record.reason.value_or(""));
    text += ")";
    return new_str(text);
  });
}

// Tables

const auto parsed_getset = getset_table(attributes);

PyMethodDef parsed_methods[] = {
    {"key", function_cast<PyCFunction>(parsed_key), METH_NOARGS, key_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot parsed_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_doc, const_cast<char*>(parsed_doc)},
    {Py_tp_new, slot_cast(no_constructor)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<Payload>)},
    {Py_tp_getset, const_cast<PyGetSetDef*>(parsed_getset.data())},
    {Py_tp_methods, parsed_methods},
    {Py_tp_repr, slot_cast(parsed_repr)},
    {0, nullptr},  // sentinel
};

PyType_Spec parsed_spec = {
    .name = "tallio.Parsed",
    .basicsize = static_cast<int>(sizeof(Instance<Payload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = parsed_slots,
};

PyTypeObject* parsed_type_object = nullptr;

}  // namespace

PyParsed build(std::string_view text) {
  const tallio::Parsed parsed = tallio::parse(text);
  PyParsed record;
  record.raw = std::string(text);
  record.gtin = parsed.gtin();
  if (const auto reason = parsed.reason()) {
    record.reason = code(*reason);
    record.message = message(*reason);
  }
  record.digits = parsed.digits();
  record.store_form = std::string(parsed.store_form());
  record.was_cleaned = parsed.was_cleaned();
  record.removed_whitespace = parsed.removed_whitespace();
  record.removed_separators = parsed.removed_separators();
  record.dropped_fraction = parsed.dropped_fraction();
  return record;
}

Outcome<PyTypeObject*> parsed_type() noexcept {
  return type_from_spec(parsed_spec, parsed_type_object);
}

Outcome<Ref> new_parsed(PyParsed&& record) noexcept {
  return new_instance(parsed_type(), std::move(record));
}

}  // namespace tallio::py
