// Arrow data brought in from the capsules of the Arrow PyCapsule interface, for every
// function of tallio._engine that reads Arrow columns, and the column type that gives
// tallio's own arrays back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../frame.hpp"
#include "arrow_c.hpp"
#include "arrow_input.hpp"
#include "arrow_output.hpp"

namespace tallio::py::engine {

// Everything imported from one source: the structs (released when this dies) and the
// views of their chunks, checked for their shape (check_cells and check_column read the
// buffers themselves).
struct Imported {
  ::tallio::arrow::ImportedSchema schema;
  std::vector<::tallio::arrow::ImportedArray> arrays;
  std::vector<::tallio::arrow::Column> chunks;
  // The schema's type (no buffers): what the output's type follows, chunks or none.
  ::tallio::arrow::Column type;
  std::string name;
};

// Imports `source`, an "arrow_array_stream" capsule or an ("arrow_schema", "arrow_array")
// capsule pair, into `in`; the structs are moved out of the capsules and released exactly
// once. A type tallio does not read is a TypeError, a malformed array a ValueError, a
// failing stream its producer's error. Called with the GIL held.
Outcome<Done> import_source(PyObject* source, Imported& in);

// A new tallio.arrow.ArrowColumn of type `field` over `chunks`.
Outcome<Ref> new_arrow_column(std::shared_ptr<const ::tallio::arrow::Field> field,
                              std::vector<std::shared_ptr<const ::tallio::arrow::Node>> chunks);

}  // namespace tallio::py::engine
