// Python values to cell text: as_text for one value, collect for a list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "float_text.hpp"
#include "frame.hpp"

namespace tallio::py {

// The cell texts of a column: one arena of UTF-8 bytes and the end of each cell
// in it, so a column of a million cells costs two allocations, not a million.
class Column {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return ends_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

 private:
  friend Outcome<Column> collect(PyObject* list);
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

// The cell text of one value: None is empty, a str (or subclass) its UTF-8, an
// int (or subclass, bool included) the text of str(), a float its shortest
// round-trip text. Anything else raises TypeError. Needs the GIL.
Outcome<std::string> as_text(PyObject* value);

// The cell texts of a list (or list subclass), in order. The first item that
// fails to convert raises one TypeError naming its error. Needs the GIL.
Outcome<Column> collect(PyObject* list);

}  // namespace tallio::py
