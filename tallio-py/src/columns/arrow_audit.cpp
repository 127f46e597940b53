// Audit counts fed straight from Arrow columns: the cells of a Parquet or Arrow IPC column
// counted where the reader left them, with no Python object per cell. The
// arrow_audit_functions table of tallio._columns.
#include <cstdint>
#include <string>
#include <string_view>

#include "../frame.hpp"
#include "arrow_import.hpp"
#include "arrow_input.hpp"
#include "audit_state.hpp"
#include "columns.hpp"

namespace tallio::py::columns {
namespace {

namespace ar = tallio::arrow;

// The capsule that audit_counts() makes (csv.cpp).
constexpr const char* counts_capsule = "tallio._columns.AuditCounts";
constexpr const char* audit_add_arrow_doc =
    "audit_add_arrow($module, counts, source, first_row, recall, /)\n--\n\n"
    "Counts the cells of an Arrow column (a stream capsule or a schema and array capsule\n"
    "pair), the first on row first_row and the others after it, as audit_add counts a list;\n"
    "a null cell is an empty one. Returns True while a second reading still needs rows.";

// audit_add_arrow(counts, source, first_row, recall) -> True while a second reading needs rows
PyObject* audit_add_arrow(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    PyObject* counts = nullptr;
    PyObject* source = nullptr;
    unsigned long long first_row = 0;
    int recall = 0;
    if (!PyArg_ParseTuple(args, "OOKp:audit_add_arrow", &counts, &source, &first_row, &recall)) {
      return Error::fetch();
    }
    auto* state = static_cast<AuditState*>(PyCapsule_GetPointer(counts, counts_capsule));
    if (state == nullptr) return Error::fetch();
    Imported in;
    auto imported = import_source(source, in);
    if (!imported) return imported.error();
    std::string malformed;
    bool more = true;
    {
      const GilReleased released;  // the counts and the buffers are ours alone meanwhile
      std::uint64_t row = first_row;
      for (const ar::Column& chunk : in.chunks) {
        if (auto error = ar::check_column(chunk)) {
          malformed = "malformed Arrow array: " + *error;
          break;
        }
        if (auto error = ar::check_cells(chunk, 0, chunk.length)) {
          malformed = "malformed Arrow array: " + *error;
          break;
        }
        const bool read = ar::for_each_cell(chunk, 0, chunk.length,
                                            [&](std::int64_t, std::string_view text, bool) {
                                              if (!more) return;
                                              if (recall != 0) {
                                                more = state->recall(text, row);
                                              } else {
                                                state->add(text, row);
                                              }
                                              ++row;
                                            });
        if (!read) {
          malformed = "malformed Arrow array: " + std::string(ar::changed_index_message);
          break;
        }
        if (!more) break;
      }
      state->flush();
    }
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    return new_bool(more);
  });
}

}  // namespace

PyMethodDef arrow_audit_functions[] = {
    {"audit_add_arrow", function_cast<PyCFunction>(audit_add_arrow), METH_VARARGS,
     audit_add_arrow_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns
