// An audit's counts leaving the process and coming back (tallio/audit_codec.hpp): the
// to_bytes, load and merge methods of the Audit type of tallio._engine.
#include <optional>
#include <string>
#include <string_view>

#include "../frame.hpp"
#include "audit_run.hpp"
#include "tallio/audit_codec.hpp"

namespace tallio::py::engine {
namespace {

// ValueError unless `run` still counts: counts merged after the repeats were found would
// never be looked at.
Outcome<Done> check_counting(const AuditRun& run) {
  if (run.settled()) {
    return Error::raise(PyExc_ValueError, "the audit has ended its counting: merge into a new one");
  }
  return Done{};
}

// Merges the counts `bytes` hold into the first part of `run`; ValueError for bytes that are
// not a whole audit state (the run is then as it was).
Outcome<Done> decode_into(AuditRun& run, std::string_view bytes, std::uint64_t offset) {
  std::optional<std::string_view> refused;
  {
    const GilReleased released;
    AuditState& into = run.part(0);
    into.flush();
    refused = AuditCodec::decode(bytes, offset, into);
  }
  if (refused) return Error::raise(PyExc_ValueError, std::string(*refused));
  return Done{};
}

}  // namespace

// to_bytes() -> bytes
PyObject* audit_to_bytes(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto settled = check_settled(**run);
    if (!settled) return settled.error();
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

// load(data, row_offset) -> None
PyObject* audit_load(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *data = nullptr, *offset = nullptr;
    if (!PyArg_ParseTuple(args, "O!O:load", &PyBytes_Type, &data, &offset)) return Error::fetch();
    auto moved = whole_number_of(offset, "row_offset");
    if (!moved) return moved.error();
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &bytes, &size) != 0) return Error::fetch();
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto counting = check_counting(**run);
    if (!counting) return counting.error();
    auto loaded =
        decode_into(**run, std::string_view(bytes, static_cast<std::size_t>(size)), *moved);
    if (!loaded) return loaded.error();
    return new_none();
  });
}

// merge(other, row_offset) -> None
PyObject* audit_merge(PyObject* self, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject *other = nullptr, *offset = nullptr;
    if (!PyArg_ParseTuple(args, "OO:merge", &other, &offset)) return Error::fetch();
    auto moved = whole_number_of(offset, "row_offset");
    if (!moved) return moved.error();
    if (other == self) return Error::raise(PyExc_ValueError, "an audit cannot merge itself");
    auto from = audit_run_of(other);
    if (!from) return from.error();
    auto settled = check_settled(**from);
    if (!settled) return settled.error();
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto counting = check_counting(**run);
    if (!counting) return counting.error();
    std::string bytes;
    {
      const GilReleased released;
      bytes = AuditCodec::encode((*from)->result());
    }
    auto loaded = decode_into(**run, bytes, *moved);
    if (!loaded) return loaded.error();
    return new_none();
  });
}

}  // namespace tallio::py::engine
