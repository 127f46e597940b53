// The call frame: owned references, outcomes, argument binding and the failure boundary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tallio::py {

// An owned (strong) reference. A raw PyObject* elsewhere is borrowed.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  // Hands the reference over to the caller (usually the interpreter).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Why a call did not produce its result: an exception of our own (type and
// message), an exception the interpreter raised (fetched as it was), or a
// broken invariant, raised as the internal-failure exception.
class Error {
 public:
  // A TypeError, ImportError... that the binding raises with `message` as its one argument.
  static Error raise(PyObject* type, std::string message) noexcept;
  // Takes the interpreter's pending exception, type, value and traceback.
  static Error fetch() noexcept;
  // A broken invariant.
  static Error internal(std::string message) noexcept;
  // The interpreter could not make an object the frame needs: its pending
  // error is printed, then the internal failure "Python API call failed" raised.
  static Error api_failed() noexcept;

  [[nodiscard]] bool is_internal() const noexcept { return kind_ == Kind::internal; }

  // Makes this error the interpreter's current exception. Ends the process if
  // even that is impossible.
  void restore() && noexcept;

 private:
  enum class Kind { own, fetched, internal };
  Error() noexcept = default;

  Kind kind_ = Kind::internal;
  PyObject* own_type_ = nullptr;  // a built-in exception type, never freed
  std::string message_;
  bool print_pending_ = false;
  Ref type_, value_, traceback_;
};

// A result or an error, the return type of every body that can fail.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT: implicit on purpose
      : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Error error) noexcept : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  explicit operator bool() const noexcept { return state_.index() == 0; }
  T& operator*() noexcept { return *std::get_if<0>(&state_); }
  T* operator->() noexcept { return std::get_if<0>(&state_); }
  // Moves the error out, to be returned or restored.
  Error error() noexcept { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, Error> state_;
};

// For bodies that produce nothing but can fail.
struct Done {};

// The internal-failure exception class, one for the process: made on first need, or found
// on the package `tallio` (as `InternalFailure`) when the other extension module made it,
// and kept there. Called with no exception pending; ends the process if it cannot be made.
PyObject* internal_failure() noexcept;

// Makes the C++ runtime's per-thread exception state of this module exist on the calling
// thread. glibc allocates a module's thread-local block on the thread's first use of it and
// ends the process when it cannot; without this the first use could be the throw of a
// std::bad_alloc, when memory has already run out. Called where a module starts.
inline void claim_thread_state() noexcept {
  // volatile: the call is pure, and its result would otherwise be dropped with it.
  [[maybe_unused]] const volatile int touched = std::uncaught_exceptions();
}

// Runs `body`, which returns Outcome<Ref>, as an entry point that returns a new
// reference or NULL with the exception set. Nothing unwinds past it.
template <class Body>
PyObject* frame(Body&& body) noexcept {
  try {
    Outcome<Ref> outcome = body();
    if (outcome) return outcome->release();
    std::move(outcome.error()).restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // running out of memory is the caller's MemoryError, as in Python
  } catch (const std::system_error& e) {
    // A file of our own (the audit's temporary files) failed: OSError, as Python's own I/O.
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what());
    if (error != nullptr) {
      PyErr_SetObject(PyExc_OSError, error);
      Py_DECREF(error);
    }
  } catch (const std::exception& e) {
    Error::internal(e.what()).restore();
  } catch (...) {
    Error::internal("unexpected C++ exception").restore();
  }
  return nullptr;
}

// The frame of a hash slot: -1 with the exception set on failure.
template <class Body>
Py_hash_t hash_frame(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    Error::internal("unexpected C++ exception").restore();
  }
  return -1;
}

// The frame of a deallocation slot: a failure is reported as unraisable and
// the deallocation goes on.
template <class Body>
void dealloc_frame(PyObject* self, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    Error::internal("unexpected C++ exception in deallocation").restore();
    PyErr_WriteUnraisable(self);
  }
}

// A new str from UTF-8 bytes; failing to make one is an API failure.
Outcome<Ref> new_str(std::string_view utf8) noexcept;
// A new str from bytes that should be UTF-8, as a report shows a cell: a byte that is not
// UTF-8 replaced (U+FFFD).
Outcome<Ref> new_str_replacing(std::string_view utf8) noexcept;
// A new int; failing to make one is an API failure.
template <class Integer>
Outcome<Ref> new_int(Integer value) noexcept {
  static_assert(std::is_integral_v<Integer>);
  Ref number;
  if constexpr (std::is_signed_v<Integer>) {
    number = Ref::steal(PyLong_FromLongLong(static_cast<long long>(value)));
  } else {
    number = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  }
  if (!number) return Error::api_failed();
  return number;
}
// A new reference to True or False.
Ref new_bool(bool value) noexcept;
// A new reference to None.
Ref new_none() noexcept;

// Binds the argument tuple and keyword dict of a one-parameter module function.
// Returns the bound argument, borrowed.
Outcome<PyObject*> bind_one(const char* function, const char* parameter, PyObject* args,
                            PyObject* kwargs);
// As bind_one, and the argument must be a list or an instance of a list subclass.
Outcome<PyObject*> bind_list(const char* function, const char* parameter, PyObject* args,
                             PyObject* kwargs);

// The UTF-8 text of a str (UnicodeEncodeError for a lone surrogate).
Outcome<std::string> utf8_of(PyObject* str);
// A type's `__qualname__` or `__name__`, read with getattr, as UTF-8.
Outcome<std::string> type_attribute(PyObject* type, const char* attribute);

// A new list of `count` items, item i made by `make(i)`, created at its final
// length and filled by position. The first item that cannot be made ends it,
// and the list so far is released. Throws what `make` throws.
template <class Make>
Outcome<Ref> new_list(std::size_t count, Make&& make) noexcept(noexcept(make(std::size_t{}))) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return Error::api_failed();
  for (std::size_t i = 0; i < count; ++i) {
    Outcome<Ref> item = make(i);
    if (!item) return item.error();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// Releases the GIL for its lifetime and takes it back when it ends, however it ends.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Casts a function pointer for PyMethodDef, PyGetSetDef and PyType_Slot tables
// through void (*)() so that -Wcast-function-type stays quiet.
template <class To, class From>
To function_cast(From function) noexcept {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}
template <class From>
void* slot_cast(From function) noexcept {
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tallio::py
