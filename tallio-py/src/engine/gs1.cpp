// GS1 knowledge beyond the allocation table: the gs1_functions table of tallio._engine.
// Each question comes twice: over one value and over a list, the list's core work done with
// the GIL released. tallio.gs1 wraps them with their public names and docstrings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../convert.hpp"
#include "../frame.hpp"
#include "engine.hpp"
#include "tallio/issuers.hpp"
#include "tallio/parse.hpp"
#include "tallio/publications.hpp"
#include "tallio/upce.hpp"
#include "tallio/variable_measure.hpp"

namespace tallio::py::engine {
namespace {

// The class tallio.Gtin14, looked up in _tallio on first need and kept for the life of the
// process (it lives as long as _tallio, which never unloads).
Outcome<PyObject*> gtin14_class() noexcept {
  static PyObject* gtin14 = nullptr;
  if (gtin14 == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("tallio._tallio"));
    if (!module) return Error::fetch();
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "Gtin14"));
    if (!type) return Error::fetch();
    gtin14 = type.release();
  }
  return gtin14;
}

// Whether `value` is one of the kinds a GS1 function reads: a Gtin14, or a cell (str, int,
// float or None, subclasses included).
bool is_readable(PyObject* value, PyObject* gtin14) noexcept {
  return value == Py_None || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(gtin14) ||
         PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value);
}

Outcome<std::string> type_name(PyObject* value) {
  return type_attribute(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
}

// The cell text of one value: a Gtin14's fourteen digits (which parse reads back as the
// same value), or what parse reads from the cell.
Outcome<std::string> text_of(PyObject* value) {
  auto gtin14 = gtin14_class();
  if (!gtin14) return gtin14.error();
  if (!is_readable(value, *gtin14)) {
    auto name = type_name(value);
    if (!name) return name.error();
    return Error::raise(PyExc_TypeError, "expected Gtin14, str, int, float or None, got " + *name);
  }
  if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(*gtin14)) return as_text(value);
  Ref digits = Ref::steal(PyObject_GetAttrString(value, "value"));
  if (!digits) return Error::fetch();
  return utf8_of(digits.get());
}

// The cell texts of a list, its Gtin14 items read as their fourteen digits. A list that
// holds no Gtin14 is collected as it is; otherwise a copy with the digits in their place.
Outcome<Column> cells_of(PyObject* list) {
  auto gtin14 = gtin14_class();
  if (!gtin14) return gtin14.error();
  const Py_ssize_t size = PyList_Size(list);
  bool has_gtin14 = false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    if (!is_readable(item, *gtin14)) {
      auto name = type_name(item);
      if (!name) return name.error();
      return Error::raise(PyExc_TypeError,
                          "every item must be Gtin14, str, int, float or None: item " +
                              std::to_string(i) + " is " + *name);
    }
    has_gtin14 |= Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(*gtin14);
  }
  if (!has_gtin14) return collect(list);
  Ref copy = Ref::steal(PyList_New(size));
  if (!copy) return Error::api_failed();
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    Ref cell = Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(*gtin14)
                   ? Ref::steal(PyObject_GetAttrString(item, "value"))
                   : Ref::borrow(item);
    if (!cell) return Error::fetch();
    PyList_SetItem(copy.get(), i, cell.release());
  }
  return collect(copy.get());
}

// The GTIN a cell text holds, read as parse reads it.
std::optional<Gtin14> gtin_of(std::string_view cell) noexcept { return parse(cell).gtin(); }

// One question over one value: `answer` maps the cell text to a core result with no
// Python, `to_python` makes the result (None for no answer) with the GIL held.
template <class Answer, class ToPython>
PyObject* one(const char* function, PyObject* args, PyObject* kwargs, Answer answer,
              ToPython to_python) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto value = bind_one(function, "value", args, kwargs);
    if (!value) return value.error();
    auto text = text_of(*value);
    if (!text) return text.error();
    const auto result = answer(std::string_view(*text));
    if (!result) return new_none();
    return to_python(*result);
  });
}

// The same question over a list: the texts collected with the GIL held, the core run over
// them with the GIL released into a buffer the call owns, then a new list in input order.
template <class Answer, class ToPython>
PyObject* many(const char* function, PyObject* args, PyObject* kwargs, Answer answer,
               ToPython to_python) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto values = bind_list(function, "values", args, kwargs);
    if (!values) return values.error();
    auto cells = cells_of(*values);
    if (!cells) return cells.error();
    std::vector<decltype(answer(std::string_view()))> results;
    results.resize(cells->size());
    {
      const GilReleased released;
      for (std::size_t i = 0; i < cells->size(); ++i) results[i] = answer((*cells)[i]);
    }
    return new_list(results.size(), [&](std::size_t i) -> Outcome<Ref> {
      if (!results[i]) return new_none();
      return to_python(*results[i]);
    });
  });
}

}  // namespace

// The region argument: a code tallio knows, or ValueError naming the known ones.
Outcome<Region> region_of(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    auto name = type_name(value);
    if (!name) return name.error();
    return Error::raise(PyExc_TypeError, "region must be str, not " + *name);
  }
  auto text = utf8_of(value);
  if (!text) return text.error();
  if (const auto region = region_from_code(*text)) return *region;
  std::string known;
  for (const Region region : regions) {
    if (!known.empty()) known += ", ";
    known += code(region);
  }
  Ref quoted = Ref::steal(PyObject_Repr(value));
  if (!quoted) return Error::fetch();
  auto shown = utf8_of(quoted.get());
  if (!shown) return shown.error();
  return Error::raise(PyExc_ValueError, "unknown region " + *shown + "; known regions: " + known +
                                            " (UK is read as GB)");
}

namespace {

// Splits (value, region) for the two regional questions; the region is read first, so a
// wrong region is reported even for an empty list.
Outcome<Region> bind_region(const char* function, PyObject* args, PyObject* kwargs, Ref& first) {
  const Py_ssize_t count = args != nullptr ? PyTuple_Size(args) : 0;
  if (count != 2 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
    return Error::raise(PyExc_TypeError,
                        std::string(function) + "() takes exactly 2 positional arguments");
  }
  auto region = region_of(PyTuple_GetItem(args, 1));
  if (!region) return region.error();
  first = Ref::steal(PyTuple_GetSlice(args, 0, 1));
  if (!first) return Error::api_failed();
  return region;
}

template <class Answer, class ToPython>
PyObject* one_in_region(const char* function, PyObject* args, PyObject* kwargs, Answer answer,
                        ToPython to_python) noexcept {
  Ref value;
  Region region{};
  PyObject* failed = frame([&]() -> Outcome<Ref> {
    auto bound = bind_region(function, args, kwargs, value);
    if (!bound) return bound.error();
    region = *bound;
    return new_none();
  });
  if (failed == nullptr) return nullptr;
  Py_DECREF(failed);
  return one(
      function, value.get(), nullptr,
      [&](std::string_view cell) noexcept { return answer(cell, region); }, to_python);
}

template <class Answer, class ToPython>
PyObject* many_in_region(const char* function, PyObject* args, PyObject* kwargs, Answer answer,
                         ToPython to_python) noexcept {
  Ref values;
  Region region{};
  PyObject* failed = frame([&]() -> Outcome<Ref> {
    auto bound = bind_region(function, args, kwargs, values);
    if (!bound) return bound.error();
    region = *bound;
    return new_none();
  });
  if (failed == nullptr) return nullptr;
  Py_DECREF(failed);
  return many(
      function, values.get(), nullptr,
      [&](std::string_view cell) noexcept { return answer(cell, region); }, to_python);
}

// The core questions, each from a cell text.

std::optional<std::string_view> issuer_name(std::string_view cell) noexcept {
  const auto gtin = gtin_of(cell);
  if (!gtin) return std::nullopt;
  const auto found = issuer(*gtin);
  if (!found) return std::nullopt;
  return found->name;
}

std::optional<std::string_view> issuer_country(std::string_view cell) noexcept {
  const auto gtin = gtin_of(cell);
  if (!gtin) return std::nullopt;
  const auto found = issuer(*gtin);
  if (!found || found->country.empty()) return std::nullopt;
  return found->country;
}

std::optional<Gtin14> upce_expansion(std::string_view cell) noexcept { return expand_upce(cell); }

template <auto Function>
auto of_gtin(std::string_view cell) noexcept -> decltype(Function(std::declval<Gtin14>())) {
  const auto gtin = gtin_of(cell);
  if (!gtin) return std::nullopt;
  return Function(*gtin);
}

std::optional<VariableMeasure> measure_in(std::string_view cell, Region region) noexcept {
  const auto gtin = gtin_of(cell);
  if (!gtin) return std::nullopt;
  return variable_measure(*gtin, region);
}

std::optional<Gtin14> measure_free(std::string_view cell, Region region) noexcept {
  const auto gtin = gtin_of(cell);
  if (!gtin) return std::nullopt;
  return without_measure(*gtin, region);
}

// Results to Python.

Outcome<Ref> text(std::string_view value) noexcept { return new_str(value); }

template <std::size_t N>
Outcome<Ref> fixed(const FixedText<N>& value) noexcept {
  return new_str(value.as_str());
}

Outcome<Ref> gtin12_text(const Gtin14& gtin) noexcept { return new_str(gtin.as_str().substr(2)); }

Outcome<Ref> gtin14_text(const Gtin14& gtin) noexcept { return new_str(gtin.as_str()); }

Outcome<Ref> optional_digit(const std::optional<int>& digit) noexcept {
  if (!digit) return new_none();
  return new_int(*digit);
}

// (item_reference, measure, value, measure_check_digit, expected_measure_check_digit)
Outcome<Ref> measure_tuple(const VariableMeasure& m) noexcept {
  Outcome<Ref> items[] = {new_str(m.item_reference()), new_str(name(m.measure)), new_int(m.value),
                          optional_digit(m.measure_check_digit),
                          optional_digit(m.expected_measure_check_digit)};
  Ref tuple = Ref::steal(PyTuple_New(5));
  if (!tuple) return Error::api_failed();
  for (Py_ssize_t i = 0; i < 5; ++i) {
    if (!items[i]) return items[i].error();
    PyTuple_SetItem(tuple.get(), i, items[i]->release());
  }
  return tuple;
}

// The entry points.

#define TALLIO_GS1_PAIR(name, answer, to_python)                                      \
  PyObject* gs1_##name(PyObject*, PyObject* args, PyObject* kwargs) noexcept {        \
    return one(#name, args, kwargs, answer, to_python);                               \
  }                                                                                   \
  PyObject* gs1_##name##_many(PyObject*, PyObject* args, PyObject* kwargs) noexcept { \
    return many(#name "_many", args, kwargs, answer, to_python);                      \
  }

TALLIO_GS1_PAIR(issuer, issuer_name, text)
TALLIO_GS1_PAIR(issuer_country, issuer_country, text)
TALLIO_GS1_PAIR(upce_to_gtin12, upce_expansion, gtin12_text)
TALLIO_GS1_PAIR(upce, of_gtin<tallio::upce>, fixed<8>)
TALLIO_GS1_PAIR(isbn10, of_gtin<tallio::isbn10>, fixed<10>)
TALLIO_GS1_PAIR(issn, of_gtin<tallio::issn>, fixed<8>)
TALLIO_GS1_PAIR(ismn, of_gtin<tallio::ismn>, fixed<10>)
#undef TALLIO_GS1_PAIR

PyObject* gs1_variable_measure(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return one_in_region("variable_measure", args, kwargs, measure_in, measure_tuple);
}
PyObject* gs1_variable_measure_many(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return many_in_region("variable_measure_many", args, kwargs, measure_in, measure_tuple);
}
PyObject* gs1_without_measure(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return one_in_region("without_measure", args, kwargs, measure_free, gtin14_text);
}
PyObject* gs1_without_measure_many(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return many_in_region("without_measure_many", args, kwargs, measure_free, gtin14_text);
}

PyObject* gs1_regions(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(regions.size())));
    if (!tuple) return Error::api_failed();
    for (std::size_t i = 0; i < regions.size(); ++i) {
      auto item = new_str(code(regions[i]));
      if (!item) return item.error();
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return tuple;
  });
}

constexpr const char* private_doc = "Private: use tallio.gs1.";

}  // namespace

#define TALLIO_GS1_ENTRY(name)                                                         \
  {"gs1_" #name, function_cast<PyCFunction>(gs1_##name), METH_VARARGS | METH_KEYWORDS, \
   private_doc},                                                                       \
  {                                                                                    \
    "gs1_" #name "_many", function_cast<PyCFunction>(gs1_##name##_many),               \
        METH_VARARGS | METH_KEYWORDS, private_doc                                      \
  }

PyMethodDef gs1_functions[] = {
    TALLIO_GS1_ENTRY(issuer),
    TALLIO_GS1_ENTRY(issuer_country),
    TALLIO_GS1_ENTRY(upce_to_gtin12),
    TALLIO_GS1_ENTRY(upce),
    TALLIO_GS1_ENTRY(isbn10),
    TALLIO_GS1_ENTRY(issn),
    TALLIO_GS1_ENTRY(ismn),
    TALLIO_GS1_ENTRY(variable_measure),
    TALLIO_GS1_ENTRY(without_measure),
    {"gs1_regions", function_cast<PyCFunction>(gs1_regions), METH_NOARGS, private_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};
#undef TALLIO_GS1_ENTRY

}  // namespace tallio::py::engine
