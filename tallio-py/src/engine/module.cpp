// The extension module tallio._engine: the engine beside _tallio (whose interface stays as it
// is): the Arrow column kernels, the CSV reader and writer, the audit, the join, the GS1 tables.
#include "../frame.hpp"
#include "engine.hpp"

namespace tallio::py::engine {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tallio._engine",
    "The engine of tallio: Arrow column kernels, CSV files, the audit, the join, GS1 tables.\n\n"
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
    auto join = add_join_type(module.get());
    if (!join) return join.error();
    auto audit = add_audit_type(module.get());
    if (!audit) return audit.error();
    return module;
  });
}

}  // namespace
}  // namespace tallio::py::engine

// Exported whatever the Python headers say: CPython 3.8's PyMODINIT_FUNC carries no visibility
// attribute, and everything in this module is built with hidden visibility.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit__engine() {
  return tallio::py::engine::init_module();
}
