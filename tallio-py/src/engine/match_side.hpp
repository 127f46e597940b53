// One side of the command's match as tallio._engine holds it: the GTIN number of each row,
// in the order its input hands the rows over, with the row numbers the input gives them.
// Filled from lists and Arrow columns (match.cpp, the Join type) and from CSV windows
// (csv.cpp). The side held in the join's table keeps them all; the side read through the
// table hands each window on to the join as it comes (`take_window`) and keeps none. Once
// the join has ended, a side read again picks the cells of the rows the report shows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../frame.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/match.hpp"

namespace tallio::py::engine {

struct JoinState;

struct MatchSide {
  std::vector<std::uint64_t> gtins;
  std::vector<std::uint64_t> rows;
  JoinState* join = nullptr;  // the join this side streams through, if any
  // Read again: the rows whose cells the report shows, rising, and each one's text once
  // met (one byte a row for `found`, so that workers may set distinct rows at once).
  bool picking = false;
  std::vector<std::uint64_t> wanted;
  std::vector<std::string> raws;
  std::vector<std::uint8_t> found;

  // Keeps the text of `cell` when `row` is a wanted one. Safe on several threads at once
  // for distinct rows. Throws std::bad_alloc.
  void pick(std::string_view cell, std::uint64_t row);
  // Whether some wanted row has not been met.
  [[nodiscard]] bool wants() const noexcept;
};

// After rows were added to `side`: a side that streams through a join hands them to it,
// then forgets them; a side read again keeps nothing but its picks. Called with the GIL
// released. Throws std::bad_alloc (and the join is then failed).
void take_window(MatchSide& side);

// The side a Join takes cells for now (the built side, then the streamed one, then the side
// read again), or TypeError for anything but a Join and RuntimeError for a join that takes
// none now. Needs the GIL.
Outcome<MatchSide*> match_side_of(PyObject* join);

// The cells of one piece of a CSV window for a side of the command's match, beside the
// audit's own counts (an AuditState, or an ExampleReading on a second reading): on the first
// reading each row's GTIN number, kept in `gtins` as (row, number) for the join; on a second
// reading the text of the rows the report shows.
template <class Counts>
class SideCells final : public CellTarget {
 public:
  SideCells(Counts& counts, MatchSide& side,
            std::vector<std::pair<std::uint64_t, std::uint64_t>>& gtins)
      : counts_(counts), side_(side), gtins_(gtins) {}
  void add(std::string_view cell, std::uint64_t row) override {
    counts_.add(cell, row);
    if (side_.picking) {
      side_.pick(cell, row);
    } else {
      gtins_.emplace_back(row, tallio::whole_gtin_number(cell));
    }
  }
  void flush() override {
    if constexpr (requires { counts_.flush(); }) counts_.flush();
  }

 private:
  Counts& counts_;
  MatchSide& side_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& gtins_;
};

}  // namespace tallio::py::engine
