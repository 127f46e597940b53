// Behaviour the module's classes share, written once.
#include "class_support.hpp"

#include <cstdint>

namespace tallio::py {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto name = type_attribute(reinterpret_cast<PyObject*>(type), "__name__");
    return Error::raise(PyExc_TypeError,
                        "No constructor defined for " + (name ? *name : std::string("<unknown>")));
  });
}

Outcome<PyTypeObject*> type_from_spec(PyType_Spec& spec, PyTypeObject*& kept) noexcept {
  if (kept == nullptr) {
    // The type's name is a static string, so it outlives the type on every
    // version (before 3.11 the type keeps a pointer to it).
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return Error::fetch();
    kept = reinterpret_cast<PyTypeObject*>(type);
  }
  return kept;
}

Py_hash_t text_hash(std::string_view text) noexcept {
  std::uint64_t h = 0;
  for (const char c : text) h = h * 31 + static_cast<unsigned char>(c);
  const auto signed_hash = static_cast<Py_hash_t>(h);
  return signed_hash == -1 ? -2 : signed_hash;
}

PyObject* compare_by_text(PyObject* self, PyObject* other, int op,
                          std::string_view (*text_of)(PyObject*)) noexcept {
  return frame([&]() -> Outcome<Ref> {
    switch (op) {
      case Py_EQ:
        if (Py_TYPE(other) != Py_TYPE(self)) return Ref::borrow(Py_NotImplemented);
        return new_bool(text_of(self) == text_of(other));
      case Py_NE: {
        Ref equal = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
        if (!equal) return Error::fetch();
        const int truth = PyObject_IsTrue(equal.get());
        if (truth < 0) return Error::fetch();
        return new_bool(truth == 0);
      }
      case Py_LT:
      case Py_LE:
      case Py_GT:
      case Py_GE: return Ref::borrow(Py_NotImplemented);
      default: return Error::internal("invalid compareop");
    }
  });
}

}  // namespace tallio::py
