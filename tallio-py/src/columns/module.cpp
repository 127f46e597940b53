// The extension module tallio._columns: whole columns over the core (Arrow data, CSV
// buffers) and the GS1 extras, beside _tallio, whose interface stays as it is.
#include "../frame.hpp"
#include "columns.hpp"

namespace tallio::py::columns {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tallio._columns",
    "Column kernels of tallio: Arrow columns, the CSV scanner and GS1 extras.\n\n"
    "Private: use tallio.arrow, tallio.gs1 and the tallio command.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() noexcept {
  claim_thread_state();
  return frame([&]() -> Outcome<Ref> {
    Ref module = Ref::steal(PyModule_Create2(&module_def, 3));
    if (!module) return Error::fetch();
    // Made now, so that the package holds tallio.InternalFailure for the command's `except`.
    static_cast<void>(internal_failure());
    for (PyMethodDef* table : {arrow_functions, csv_functions, csv_dialect_functions,
                               audit_functions, gs1_functions, match_functions}) {
      if (PyModule_AddFunctions(module.get(), table) != 0) return Error::fetch();
    }
    auto types = add_csv_dialect_types(module.get());
    if (!types) return types.error();
    auto audit = add_audit_type(module.get());
    if (!audit) return audit.error();
    return module;
  });
}

}  // namespace
}  // namespace tallio::py::columns

// Exported whatever the Python headers say: CPython 3.8's PyMODINIT_FUNC carries no visibility
// attribute, and everything in this module is built with hidden visibility.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit__columns() {
  return tallio::py::columns::init_module();
}
