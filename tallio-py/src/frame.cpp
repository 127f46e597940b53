// The failure boundary and argument binding shared by every entry point.
#include "frame.hpp"

#include <cstdio>
#include <cstdlib>

namespace tallio::py {
namespace {

// Created on first need and kept for the life of the process. Deliberately not an attribute
// of either extension module: nobody is meant to catch it.
PyObject* internal_failure_type = nullptr;

}  // namespace

PyObject* internal_failure() noexcept {
  if (internal_failure_type != nullptr) return internal_failure_type;
  // Both extension modules are built with this frame, each with a copy of the pointer above:
  // the class is kept on the package, so that whichever module makes it first makes it for
  // both, and `except` names one class.
  PyObject* package = PyDict_GetItemString(PyImport_GetModuleDict(), "tallio");  // borrowed
  if (package != nullptr) {
    Ref kept = Ref::steal(PyObject_GetAttrString(package, "InternalFailure"));
    if (kept && PyType_Check(kept.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kept.get()),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
      internal_failure_type = kept.release();
      return internal_failure_type;
    }
    PyErr_Clear();
  }
  internal_failure_type = PyErr_NewExceptionWithDoc(
      "tallio.InternalFailure",
      "An invariant broke inside tallio's extension module.\n\n"
      "Derives from BaseException, not Exception, like SystemExit: an ordinary\n"
      "`except Exception` does not catch it, so it usually propagates to the top\n"
      "of the program and ends the interpreter.",
      PyExc_BaseException, nullptr);
  if (internal_failure_type == nullptr) {
    Py_FatalError("tallio: cannot create the internal-failure exception class");
  }
  if (package != nullptr &&
      PyObject_SetAttrString(package, "InternalFailure", internal_failure_type) != 0) {
    PyErr_Clear();  // then only this module raises it
  }
  return internal_failure_type;
}

Error Error::raise(PyObject* type, std::string message) noexcept {
  Error error;
  error.kind_ = Kind::own;
  error.own_type_ = type;
  error.message_ = std::move(message);
  return error;
}

Error Error::fetch() noexcept {
  Error error;
  error.kind_ = Kind::fetched;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    // A call reported failure without setting an exception.
    return api_failed();
  }
  error.type_ = Ref::steal(type);
  error.value_ = Ref::steal(value);
  error.traceback_ = Ref::steal(traceback);
  return error;
}

Error Error::internal(std::string message) noexcept {
  Error error;
  error.kind_ = Kind::internal;
  error.message_ = std::move(message);
  return error;
}

Error Error::api_failed() noexcept {
  Error error = internal("Python API call failed");
  error.print_pending_ = true;
  return error;
}

void Error::restore() && noexcept {
  switch (kind_) {
    case Kind::fetched:
      PyErr_Restore(type_.release(), value_.release(), traceback_.release());
      return;
    case Kind::own: {
      Ref message = Ref::steal(
          PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
      if (!message) return api_failed().restore();
      PyErr_SetObject(own_type_, message.get());
      return;
    }
    case Kind::internal: {
      if (PyErr_Occurred() != nullptr) {
        if (print_pending_) {
          PyErr_Print();
        } else {
          PyErr_Clear();
        }
      }
      PyObject* type = internal_failure();
      Ref message = Ref::steal(
          PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
      if (!message) Py_FatalError("tallio: cannot report an internal failure");
      PyErr_SetObject(type, message.get());
      return;
    }
  }
}

Outcome<Ref> new_str(std::string_view utf8) noexcept {
  Ref str =
      Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
  if (!str) return Error::api_failed();
  return str;
}

Outcome<Ref> new_str_replacing(std::string_view utf8) noexcept {
  Ref str = Ref::steal(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
  if (!str) return Error::fetch();
  return str;
}

Ref new_bool(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_none() noexcept { return Ref::borrow(Py_None); }

Outcome<std::string> utf8_of(PyObject* str) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
  if (!bytes) return Error::fetch();
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return Error::fetch();
  return std::string(data, static_cast<std::size_t>(size));
}

Outcome<std::string> type_attribute(PyObject* type, const char* attribute) {
  Ref value = Ref::steal(PyObject_GetAttrString(type, attribute));
  if (!value) return Error::fetch();
  return utf8_of(value.get());
}

Outcome<PyObject*> bind_one(const char* function, const char* parameter, PyObject* args,
                            PyObject* kwargs) {
  const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
  if (positional > 1) {
    return Error::raise(PyExc_TypeError, std::string(function) +
                                             "() takes 1 positional arguments but " +
                                             std::to_string(positional) + " were given");
  }
  PyObject* bound = positional == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *keyword, *value;
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, parameter) == 0) {
        if (bound != nullptr) {
          return Error::raise(
              PyExc_TypeError,
              std::string(function) + "() got multiple values for argument '" + parameter + "'");
        }
        bound = value;
        continue;
      }
      Ref text = Ref::steal(PyObject_Str(keyword));
      if (!text) return Error::fetch();
      auto name = utf8_of(text.get());
      if (!name) return name.error();
      return Error::raise(
          PyExc_TypeError,
          std::string(function) + "() got an unexpected keyword argument '" + *name + "'");
    }
  }
  if (bound == nullptr) {
    return Error::raise(
        PyExc_TypeError,
        std::string(function) + "() missing 1 required positional argument: '" + parameter + "'");
  }
  return bound;
}

Outcome<PyObject*> bind_list(const char* function, const char* parameter, PyObject* args,
                             PyObject* kwargs) {
  auto bound = bind_one(function, parameter, args, kwargs);
  if (!bound) return bound;
  PyObject* value = *bound;
  if (PyList_CheckExact(value) || PyType_IsSubtype(Py_TYPE(value), &PyList_Type)) return bound;
  auto type_name = type_attribute(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__");
  std::string name = type_name ? std::move(*type_name) : "<failed to extract type name>";
  return Error::raise(PyExc_TypeError, std::string("argument '") + parameter + "': '" + name +
                                           "' object cannot be converted to 'PyList'");
}

}  // namespace tallio::py
