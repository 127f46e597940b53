// An audit's counts leaving the process and coming back (tallio/audit_codec.hpp), and the
// GTINs whose rows a merged audit still wants: the audit_bytes_functions table of
// tallio._columns.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../frame.hpp"
#include "audit_run.hpp"
#include "columns.hpp"
#include "tallio/audit_codec.hpp"

namespace tallio::py::columns {
namespace {

// The run behind `capsule`, its counting ended (the parts merged, repeats found).
Outcome<AuditRun*> settled_run(PyObject* capsule) noexcept {
  auto run = audit_run_of(capsule);
  if (!run) return run.error();
  if (!(*run)->settled()) {
    Workers& workers = shared_workers();
    const GilReleased released;
    (*run)->settle(workers);
  }
  return run;
}

// audit_to_bytes(state) -> bytes
PyObject* audit_to_bytes(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto run = settled_run(capsule);
    if (!run) return run.error();
    std::string bytes;
    {
      const GilReleased released;
      bytes = AuditCodec::encode((*run)->result());
    }
    Ref out =
        Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!out) return Error::fetch();
    return out;
  });
}

// audit_load(state, data, row_offset) -> None
PyObject* audit_load(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *capsule = nullptr, *data = nullptr;
    unsigned long long offset = 0;
    if (!PyArg_ParseTuple(args, "OO!K:audit_load", &capsule, &PyBytes_Type, &data, &offset)) {
      return Error::fetch();
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &bytes, &size) != 0) return Error::fetch();
    auto run = audit_run_of(capsule);
    if (!run) return run.error();
    if ((*run)->settled()) {
      return Error::raise(PyExc_ValueError,
                          "the audit has ended its counting: merge into a new one");
    }
    std::optional<std::string_view> refused;
    {
      const GilReleased released;
      AuditState& into = (*run)->part(0);
      into.flush();
      refused =
          AuditCodec::decode(std::string_view(bytes, static_cast<std::size_t>(size)), offset, into);
    }
    if (refused) return Error::raise(PyExc_ValueError, std::string(*refused));
    return new_none();
  });
}

Outcome<Ref> gtin_str(std::uint64_t value) noexcept {
  char digits[14];
  for (int i = 13; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return new_str(std::string_view(digits, 14));
}

// audit_wanted(state) -> the GTINs shown without all their rows ([] when none are wanted)
PyObject* audit_wanted(PyObject*, PyObject* capsule) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto run = settled_run(capsule);
    if (!run) return run.error();
    if (!(*run)->wants_examples()) return new_list(0, [](std::size_t) { return new_none(); });
    const AuditState& state = (*run)->result();
    std::vector<std::uint64_t> values;
    for (const Shown& shown : state.repeats()) values.push_back(shown.value);
    for (const KeyGroup& group : state.groups()) {
      for (const Shown& shown : group.members) values.push_back(shown.value);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return new_list(values.size(), [&](std::size_t i) { return gtin_str(values[i]); });
  });
}

}  // namespace

PyMethodDef audit_bytes_functions[] = {
    {"audit_to_bytes", function_cast<PyCFunction>(audit_to_bytes), METH_O,
     "audit_to_bytes($module, state, /)\n--\n\nThe audit's counts as checked bytes (its "
     "counting ended first)."},
    {"audit_load", function_cast<PyCFunction>(audit_load), METH_VARARGS,
     "audit_load($module, state, data, row_offset, /)\n--\n\nMerges the counts `data` holds "
     "into an audit still counting, every row moved on by row_offset; ValueError for bytes "
     "that are not a whole audit state."},
    {"audit_wanted", function_cast<PyCFunction>(audit_wanted), METH_O,
     "audit_wanted($module, state, /)\n--\n\nThe GTINs shown whose rows a second reading must "
     "still find, as fourteen-digit str."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns
