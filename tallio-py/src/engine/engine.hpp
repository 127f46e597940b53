// The function tables of the extension module tallio._engine, one per job; module.cpp
// adds each to the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "../frame.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/variable_measure.hpp"

namespace tallio::py::engine {

// Each table ends with a null sentinel.
extern PyMethodDef arrow_functions[];        // Arrow columns in and out (arrow.cpp)
extern PyMethodDef csv_functions[];          // the CSV reader (csv.cpp)
extern PyMethodDef csv_dialect_functions[];  // `sep=`, the delimiter guess (csv_dialect.cpp)
extern PyMethodDef audit_functions[];        // clean's verdicts, the worker count (audit.cpp)
extern PyMethodDef gs1_functions[];          // GS1 knowledge beyond the allocation table (gs1.cpp)
extern PyMethodDef match_functions[];        // two Arrow columns joined (match.cpp)

// The region argument of the regional functions: a code tallio knows, or ValueError naming
// the known ones (gs1.cpp).
Outcome<Region> region_of(PyObject* value);

// The decoding of a single-byte encoding from its table (256 texts, None for a byte that is
// not text), or UTF-8 for None; TypeError for anything else (csv.cpp).
Outcome<CsvDecoder> csv_decoder_of(PyObject* table) noexcept;

// Adds the Audit type to the module (audit.cpp).
Outcome<Done> add_audit_type(PyObject* module) noexcept;

struct Imported;
// Imports a list of equally long Arrow text arrays (each an "arrow_array_stream" capsule or
// an (arrow_schema, arrow_array) pair) into `imported`, every cell checked; their length.
// TypeError for a value that is not such a list or an array that is not text, ValueError for
// a malformed array or arrays of different lengths (csv_dialect.cpp).
Outcome<std::int64_t> import_text_columns(PyObject* arrays, std::vector<Imported>& imported);

// Adds the CsvReader and CsvWriter types to the module (csv_dialect.cpp).
Outcome<Done> add_csv_dialect_types(PyObject* module) noexcept;

// Adds the Join type, the command's join of two sides, to the module (match.cpp).
Outcome<Done> add_join_type(PyObject* module) noexcept;

}  // namespace tallio::py::engine
