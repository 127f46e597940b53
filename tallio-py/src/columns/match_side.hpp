// One side of the command's match as tallio._columns holds it: the GTIN number of each row,
// in the order its input hands the rows over, with the row numbers the input gives them.
// Filled from lists and Arrow columns (match.cpp) and from CSV windows (csv.cpp). The side
// held in the join's table keeps them all; the side read through the table hands each
// window on to the join as it comes (`take_window`) and keeps none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "../frame.hpp"

namespace tallio::py::columns {

struct MatchRun;

struct MatchSide {
  std::vector<std::uint64_t> gtins;
  std::vector<std::uint64_t> rows;
  MatchRun* run = nullptr;        // the join this side streams through, if any
  PyObject* run_owner = nullptr;  // its capsule, owned, so it outlives the side
};

// After rows were added to `side`: a side that streams through a join hands them to it,
// then forgets them. Called with the GIL released. Throws std::bad_alloc.
void take_window(MatchSide& side);

// The capsule name of a side, the one place it is spelled.
inline constexpr const char* match_side_capsule = "tallio._columns.MatchSide";

// The side inside a capsule, or the interpreter's error for anything else.
inline Outcome<MatchSide*> match_side_of(PyObject* capsule) noexcept {
  auto* side = static_cast<MatchSide*>(PyCapsule_GetPointer(capsule, match_side_capsule));
  if (side == nullptr) return Error::fetch();
  return side;
}

}  // namespace tallio::py::columns
