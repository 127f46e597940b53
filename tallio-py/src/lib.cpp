// The extension module _tallio: its definition, initialisation and module functions.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "class_support.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"

namespace tallio::py {
namespace {

// Docstrings, character for character. The first lines are CPython's text signatures.
constexpr const char* module_doc_on_create =
    "tallio \u2014 GTIN parsing, canonicalisation, match keys and GS1 classification.";
constexpr const char* module_doc =
    "GTIN parsing, canonicalisation, match keys and GS1 classification.";
constexpr const char* parse_doc = "parse(value)\n--\n\nRead one cell.";
constexpr const char* parse_many_doc = "parse_many(values)\n--\n\nParse a whole column.";
constexpr const char* store_form_doc =
    "store_form(value)\n--\n\nWhat to write when storing this value.";
constexpr const char* key_doc =
    "key(value)\n--\n\nThe match key for this value, or `None` outside the domain.";
constexpr const char* key_strings_doc =
    "key_strings(values)\n--\n\n"
    "Match keys for a whole column, as strings, with `None` where there is no\n"
    "key.\n\n"
    "Named `key_strings` rather than `keys` on purpose. This is the one place\n"
    "the type distinction is deliberately dropped \u2014 a dataframe column needs\n"
    "strings \u2014 so the call site has to say so.";
constexpr const char* store_form_many_doc =
    "store_form_many(values)\n--\n\n"
    "Storage forms for a whole column. Releases the GIL for the work.";

// The result of one cell of store_form_many: the fourteen canonical digits
// when they had to be made, or nothing when the result is the cell text itself.
// Sixteen bytes, aligned: written in place and read back as whole words, never
// copied through the stack as an odd-sized record.
struct alignas(16) StoreSlot {
  std::array<char, 14> digits;
  bool made;
};

// The result of one cell of key_strings: the key's fourteen characters, if any.
struct alignas(16) KeySlot {
  std::array<char, 14> chars;
  bool present;
};

// Maps every cell text of a column through the core with the GIL released,
// into a result buffer allocated once; `write(text, slot)` fills each slot in
// place. Touches no Python object.
template <class Slot, class Write>
std::vector<Slot> map_without_gil(const Column& column, Write write) {
  std::vector<Slot> results;
  const GilReleased released;
  results.resize(column.size());
  for (std::size_t i = 0; i < column.size(); ++i) write(column[i], results[i]);
  return results;
}

// The frame of a one-cell function: binds `value`, converts it to cell text
// and hands the text to `body`, which makes the result before the text dies.
template <class Body>
PyObject* one_cell(const char* function, PyObject* args, PyObject* kwargs, Body body) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto value = bind_one(function, "value", args, kwargs);
    if (!value) return value.error();
    auto text = as_text(*value);
    if (!text) return text.error();
    return body(std::string_view(*text));
  });
}

// The frame of a column function: binds `values` (a list), collects its cell
// texts with the GIL held and hands the column to `body`.
template <class Body>
PyObject* column(const char* function, PyObject* args, PyObject* kwargs, Body body) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto values = bind_list(function, "values", args, kwargs);
    if (!values) return values.error();
    auto cells = collect(*values);
    if (!cells) return cells.error();
    return body(*cells);
  });
}

PyObject* tallio_parse(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return one_cell("parse", args, kwargs,
                  [](std::string_view text) { return new_parsed(build(text)); });
}

PyObject* tallio_parse_many(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // All with the GIL held. Each record goes straight into its object: a column
  // of records first would hold every record twice at the peak.
  return column("parse_many", args, kwargs, [](const Column& cells) {
    return new_list(cells.size(), [&](std::size_t i) { return new_parsed(build(cells[i])); });
  });
}

PyObject* tallio_store_form(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return one_cell("store_form", args, kwargs,
                  [](std::string_view text) { return new_str(tallio::store_form(text).text()); });
}

PyObject* tallio_store_form_many(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return column("store_form_many", args, kwargs, [](const Column& cells) {
    const auto slots =
        map_without_gil<StoreSlot>(cells, [](std::string_view cell, StoreSlot& slot) noexcept {
          const StoreForm form = tallio::store_form(cell);
          slot.made = !form.is_cell_text();
          if (slot.made) std::copy_n(form.text().begin(), slot.digits.size(), slot.digits.begin());
        });
    return new_list(slots.size(), [&](std::size_t i) {
      const StoreSlot& slot = slots[i];
      return new_str(slot.made ? std::string_view(slot.digits.data(), slot.digits.size())
                               : cells[i]);
    });
  });
}

PyObject* tallio_key(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return one_cell("key", args, kwargs, [](std::string_view text) -> Outcome<Ref> {
    const std::optional<GtinKey> key = tallio::key(text);
    if (!key) return new_none();
    return new_gtin_key(*key);
  });
}

PyObject* tallio_key_strings(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return column("key_strings", args, kwargs, [](const Column& cells) {
    const auto keys =
        map_without_gil<KeySlot>(cells, [](std::string_view cell, KeySlot& slot) noexcept {
          const std::optional<GtinKey> key = tallio::key(cell);
          slot.present = key.has_value();
          if (key) std::copy_n(key->as_key_str().begin(), slot.chars.size(), slot.chars.begin());
        });
    return new_list(keys.size(), [&](std::size_t i) -> Outcome<Ref> {
      if (!keys[i].present) return new_none();
      return new_str(std::string_view(keys[i].chars.data(), keys[i].chars.size()));
    });
  });
}

// The function table; the function objects point into it for the life of the process.
PyMethodDef functions[] = {
    {"parse", function_cast<PyCFunction>(tallio_parse), METH_VARARGS | METH_KEYWORDS, parse_doc},
    {"store_form", function_cast<PyCFunction>(tallio_store_form), METH_VARARGS | METH_KEYWORDS,
     store_form_doc},
    {"key", function_cast<PyCFunction>(tallio_key), METH_VARARGS | METH_KEYWORDS, key_doc},
    {"store_form_many", function_cast<PyCFunction>(tallio_store_form_many),
     METH_VARARGS | METH_KEYWORDS, store_form_many_doc},
    {"key_strings", function_cast<PyCFunction>(tallio_key_strings), METH_VARARGS | METH_KEYWORDS,
     key_strings_doc},
    {"parse_many", function_cast<PyCFunction>(tallio_parse_many), METH_VARARGS | METH_KEYWORDS,
     parse_many_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tallio",
    module_doc_on_create,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Kept for the life of the process once initialisation succeeded; its presence
// means the module may not be initialised again.
PyObject* the_module = nullptr;

PyMethodDef* function_def(const char* name) noexcept {
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    if (std::string_view(def->ml_name) == name) return def;
  }
  return nullptr;
}

// Adds one entry: appends its name to __all__ (made on first use), then sets it.
Outcome<Done> add_entry(PyObject* module, const char* name, Ref value) noexcept {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return Error::fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return Error::fetch();
  }
  Ref entry_name = Ref::steal(PyUnicode_FromString(name));
  if (!entry_name) return Error::fetch();
  if (PyList_Append(all.get(), entry_name.get()) != 0) return Error::fetch();
  if (PyObject_SetAttr(module, entry_name.get(), value.get()) != 0) return Error::fetch();
  return Done{};
}

Outcome<Done> add_int(PyObject* module, const char* name, std::size_t value) noexcept {
  auto number = new_int(value);
  if (!number) return number.error();
  return add_entry(module, name, std::move(*number));
}

Outcome<Done> add_function(PyObject* module, const char* name) {
  PyMethodDef* def = function_def(name);
  if (def == nullptr) return Error::internal(std::string("no function table entry for ") + name);
  Ref module_name = Ref::steal(PyUnicode_FromString(module_def.m_name));
  if (!module_name) return Error::fetch();
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return Error::fetch();
  // The entry is named by what the new function reports as its __name__.
  auto function_name = type_attribute(function.get(), "__name__");
  if (!function_name) return function_name.error();
  return add_entry(module, function_name->c_str(), std::move(function));
}

Outcome<Done> add_type(PyObject* module, const char* name,
                       Outcome<PyTypeObject*> (*type_object)()) noexcept {
  auto type = type_object();
  if (!type) return type.error();
  return add_entry(module, name, Ref::borrow(reinterpret_cast<PyObject*>(*type)));
}

Outcome<Done> fill_module(PyObject* module) {
  Ref doc = Ref::steal(PyUnicode_FromString(module_doc));
  if (!doc) return Error::fetch();
  auto done = add_entry(module, "__doc__", std::move(doc));
  if (done) done = add_int(module, "DOMAIN_MIN_DIGITS", DOMAIN_MIN_DIGITS);
  if (done) done = add_int(module, "DOMAIN_MAX_DIGITS", DOMAIN_MAX_DIGITS);
  if (done) done = add_type(module, "Gtin14", gtin14_type);
  if (done) done = add_type(module, "GtinKey", gtin_key_type);
  if (done) done = add_type(module, "Parsed", parsed_type);
  if (done) done = add_function(module, "parse");
  if (done) done = add_function(module, "store_form");
  if (done) done = add_function(module, "key");
  if (done) done = add_function(module, "store_form_many");
  if (done) done = add_function(module, "key_strings");
  if (done) done = add_function(module, "parse_many");
  return done;
}

PyObject* init_module() noexcept {
  claim_thread_state();
  return frame([&]() -> Outcome<Ref> {
    if (the_module != nullptr) {
      return Error::raise(PyExc_ImportError,
                          "tallio: modules compiled for CPython 3.8 or older "
                          "may be initialised only once per interpreter process");
    }
    // The module, its classes and their objects belong to the interpreter that makes them,
    // and a second one is refused: made in a sub-interpreter, they would leave the main
    // interpreter unable to import tallio. A sub-interpreter runs on a thread whose own
    // (main interpreter's) thread state is not the current one.
    if (PyGILState_GetThisThreadState() != PyThreadState_Get()) {
      return Error::raise(PyExc_ImportError,
                          "tallio: the extension modules load in the main interpreter only, "
                          "not in a sub-interpreter");
    }
    Ref module = Ref::steal(PyModule_Create2(&module_def, 3));
    if (!module) return Error::fetch();
    auto filled = fill_module(module.get());
    if (!filled) return filled.error();  // the half-built module is released
    the_module = Ref::borrow(module.get()).release();
    return module;
  });
}

}  // namespace
}  // namespace tallio::py

// Exported whatever the Python headers say: CPython 3.8's PyMODINIT_FUNC carries no visibility
// attribute, and everything in this module is built with hidden visibility.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit__tallio() {
  return tallio::py::init_module();
}
