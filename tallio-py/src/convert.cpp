// Converting Python values to cell text, one at a time and a list at a time.
#include "convert.hpp"

#include <algorithm>
#include <charconv>

namespace tallio::py {
namespace {

// Appends the UTF-8 text of a str (or str subclass) to `out`. The interpreter's
// own encoder makes it (for an ASCII str that is one copy of its bytes), and
// raises its UnicodeEncodeError for a lone surrogate.
Outcome<Done> append_str(PyObject* str, std::string& out) {
  const Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
  if (!bytes) return Error::fetch();
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return Error::fetch();
  out.append(data, static_cast<std::size_t>(size));
  return Done{};
}

// Appends the cell text of one value to `out`. `ran_python` is set when
// converting the value ran Python code (an int subclass's __str__), which may
// have changed the list.
Outcome<Done> append_text(PyObject* value, std::string& out, bool& ran_python) {
  if (value == Py_None) return Done{};
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return append_str(value, out);
  if (type == &PyLong_Type) {
    // An exact int prints as str() would print it; only huge ones go the slow way.
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (number == -1 && PyErr_Occurred() != nullptr) return Error::fetch();
      char digits[24];
      const auto result = std::to_chars(std::begin(digits), std::end(digits), number);
      out.append(digits, result.ptr);
      return Done{};
    }
  } else if (type == &PyFloat_Type) {
    char text[float_text_capacity];
    out.append(text, float_text(PyFloat_AsDouble(value), text));
    return Done{};
  } else if (PyUnicode_Check(value)) {
    return append_str(value, out);  // a str subclass: its characters, not its __str__
  }
  if (PyLong_Check(value)) {
    // Huge ints, bool and int subclasses: whatever str() gives, errors included.
    // An exact int's str() runs no Python code and allocates nothing the cycle
    // collector counts, so only the others can run code that changes the list.
    ran_python = ran_python || type != &PyLong_Type;
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return Error::fetch();
    return append_str(text.get(), out);
  }
  if (PyFloat_Check(value)) {
    // A float subclass: the stored double, no Python code runs.
    char text[float_text_capacity];
    out.append(text, float_text(PyFloat_AsDouble(value), text));
    return Done{};
  }
  auto name = type_attribute(reinterpret_cast<PyObject*>(type), "__name__");
  if (!name) return name.error();
  return Error::raise(PyExc_TypeError, "expected str, int, float or None, got " + *name);
}

// The one TypeError a column raises for an item that failed to convert.
Error item_error(Error error) {
  if (error.is_internal()) return error;
  std::move(error).restore();
  PyObject *raw_type, *raw_value, *raw_traceback;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Ref type = Ref::steal(raw_type);
  Ref value = Ref::steal(raw_value);
  Ref traceback = Ref::steal(raw_traceback);

  std::string message = "every item must be str, int, float or None: ";
  auto qualname = type_attribute(type.get(), "__qualname__");
  message += qualname ? *qualname : "<failed to extract type name>";
  Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
  auto utf8 = text ? utf8_of(text.get()) : Outcome<std::string>(Error::fetch());
  if (utf8) {
    message += ": " + *utf8;
  } else {
    message += ": <exception str() failed>";
  }
  PyErr_Clear();
  return Error::raise(PyExc_TypeError, std::move(message));
}

}  // namespace

Outcome<std::string> as_text(PyObject* value) {
  std::string text;
  bool ran_python = false;
  auto done = append_text(value, text, ran_python);
  if (!done) return done.error();
  return text;
}

Outcome<Column> collect(PyObject* list) {
  const Ref hold = Ref::borrow(list);
  const Py_ssize_t noted = PyList_Size(list);
  Column column;
  column.ends_.reserve(static_cast<std::size_t>(noted));
  column.bytes_.reserve(static_cast<std::size_t>(noted) * 14);
  // The list can change only while Python code runs (an int subclass's
  // __str__ may shrink it), so it is measured again only after that.
  Py_ssize_t limit = noted;
  for (Py_ssize_t i = 0; i < limit; ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(list, i));
    bool ran_python = false;
    auto done = append_text(item.get(), column.bytes_, ran_python);
    if (!done) return item_error(done.error());
    column.ends_.push_back(column.bytes_.size());
    if (ran_python) limit = std::min(noted, PyList_Size(list));
  }
  return column;
}

}  // namespace tallio::py
