// Arrow arrays in: the cell types tallio reads, the checks that keep every read
// inside the producer's buffers, and the cell text of each cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "arrow_c.hpp"

namespace tallio::arrow {

// The Arrow types whose cells have a text.
enum class CellType : std::uint8_t {
  null,
  boolean,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  int64,
  uint64,
  float32,
  float64,
  decimal128,
  decimal256,
  string,
  large_string,
  string_view,
};

// Why an array cannot be read: an Arrow type tallio does not read (a TypeError for
// the caller) or an array that breaks the format's rules (a ValueError).
struct InputError {
  enum class Kind : std::uint8_t { unsupported_type, malformed };
  Kind kind;
  std::string message;
};

// Longest cell text of a non-text cell: a decimal256 of 76 digits, its sign, its
// point and up to 100 zeros of a scale.
inline constexpr std::size_t cell_scratch_capacity = 192;

// One Arrow array of cells, checked for its shape, read in place: it points into
// the producer's buffers and lives no longer than the imported struct it came from.
struct Column {
  CellType type = CellType::null;
  int decimal_scale = 0;
  std::int64_t length = 0;
  std::int64_t offset = 0;                 // of the buffers, in cells
  const std::uint8_t* validity = nullptr;  // null: every cell is valid
  const void* values = nullptr;            // offsets, views or fixed-width values
  const char* data = nullptr;              // string bytes
  // string_view: the data buffers and their sizes.
  const char* const* variadic = nullptr;
  const std::int64_t* variadic_sizes = nullptr;
  std::int64_t variadic_count = 0;
  // Dictionary-encoded cells: `type` is the index type, the cells are read from here.
  std::shared_ptr<const Column> dictionary;

  [[nodiscard]] bool valid(std::int64_t i) const noexcept {
    if (type == CellType::null) return false;
    if (validity == nullptr) return true;
    const std::int64_t bit = offset + i;
    return (validity[bit >> 3] >> (bit & 7) & 1) != 0;
  }
};

// Reads the type of a schema (a dictionary's index and value types included) into
// `out`, filling its type fields only. A struct of exactly one field (a table of one
// column, as DuckDB and record batches export) stands for that field; `column_path`
// then says so, and the array is read the same way.
std::optional<InputError> read_type(const ArrowSchema& schema, Column& out, bool& one_field_table);

// Checks the array's shape against the type already in `out` (buffer count, null
// buffers, offset and length) and fills in the buffer pointers. Reads no buffer.
std::optional<InputError> read_array(const ArrowArray& array, const ArrowSchema& schema,
                                     Column& out);

// Checks the cells [begin, end) against their buffers: offsets that start negative or
// decrease, string views outside their data buffers, dictionary indices outside the
// dictionary. After this and a check of the whole column, every read stays inside.
std::optional<std::string> check_cells(const Column& column, std::int64_t begin, std::int64_t end);
// Checks the parts that span the whole column: a string column's data buffer and
// the dictionary's own cells.
std::optional<std::string> check_column(const Column& column);

// The text of a non-text cell `i` (integer, float, bool, decimal), written into
// `scratch` (cell_scratch_capacity bytes).
std::string_view number_text(const Column& column, std::int64_t i, char* scratch) noexcept;

// The text of valid cell `i` of a column that is not dictionary-encoded; a non-text
// cell's text is written into `scratch` (cell_scratch_capacity bytes).
std::string_view cell_text(const Column& column, std::int64_t i, char* scratch) noexcept;

// What a run says when for_each_cell stops at an index outside its dictionary.
inline constexpr std::string_view changed_index_message =
    "a dictionary index outside the dictionary (the index buffer changed while it was read)";

// Dictionary index `i` of `c`, read once: the buffer is the producer's, and another
// thread may write it while the GIL is released, so the value compared is the value used.
template <class T>
std::int64_t read_index(const Column& c, std::int64_t i) noexcept {
  const volatile T* indices = static_cast<const volatile T*>(c.values);
  return static_cast<std::int64_t>(indices[c.offset + i]);
}

// Calls `f(i, text, valid)` for each cell i in [begin, end), in order; `text` is
// empty for a null cell. Choosing the reader once per call keeps the loop tight.
// Returns false, having stopped at that cell, when a dictionary index lies outside its
// dictionary: each index is compared where it is read, so a buffer changed after
// check_cells cannot lead a read astray.
template <class F>
[[nodiscard]] bool for_each_cell(const Column& c, std::int64_t begin, std::int64_t end, F&& f) {
  const std::int64_t at = c.offset;
  if (c.dictionary) {
    const Column& values = *c.dictionary;
    const auto size = static_cast<std::uint64_t>(values.length);
    char scratch[cell_scratch_capacity];
    for (std::int64_t i = begin; i < end; ++i) {
      if (!c.valid(i)) {
        f(i, std::string_view(), false);
        continue;
      }
      std::int64_t index = 0;
      switch (c.type) {
        case CellType::int8: index = read_index<std::int8_t>(c, i); break;
        case CellType::uint8: index = read_index<std::uint8_t>(c, i); break;
        case CellType::int16: index = read_index<std::int16_t>(c, i); break;
        case CellType::uint16: index = read_index<std::uint16_t>(c, i); break;
        case CellType::int32: index = read_index<std::int32_t>(c, i); break;
        case CellType::uint32: index = read_index<std::uint32_t>(c, i); break;
        case CellType::int64: index = read_index<std::int64_t>(c, i); break;
        default: index = read_index<std::uint64_t>(c, i); break;
      }
      // A uint64 index past 2^63 wraps negative here and is refused like any other.
      if (static_cast<std::uint64_t>(index) >= size) return false;
      if (!values.valid(index)) {
        f(i, std::string_view(), false);
      } else {
        f(i, cell_text(values, index, scratch), true);
      }
    }
    return true;
  }
  switch (c.type) {
    case CellType::string:
    case CellType::large_string: {
      const bool large = c.type == CellType::large_string;
      const auto* small = static_cast<const std::int32_t*>(c.values);
      const auto* wide = static_cast<const std::int64_t*>(c.values);
      for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t first = large ? wide[at + i] : small[at + i];
        const std::int64_t last = large ? wide[at + i + 1] : small[at + i + 1];
        if (!c.valid(i)) {
          f(i, std::string_view(), false);
        } else {
          f(i, std::string_view(c.data + first, static_cast<std::size_t>(last - first)), true);
        }
      }
      return true;
    }
    case CellType::string_view: {
      const auto* views = static_cast<const std::uint8_t*>(c.values);
      for (std::int64_t i = begin; i < end; ++i) {
        if (!c.valid(i)) {
          f(i, std::string_view(), false);
          continue;
        }
        const std::uint8_t* view = views + 16 * (at + i);
        std::int32_t size;
        std::memcpy(&size, view, 4);
        if (size <= 12) {
          f(i,
            std::string_view(reinterpret_cast<const char*>(view + 4),
                             static_cast<std::size_t>(size)),
            true);
        } else {
          std::int32_t buffer, start;
          std::memcpy(&buffer, view + 8, 4);
          std::memcpy(&start, view + 12, 4);
          f(i, std::string_view(c.variadic[buffer] + start, static_cast<std::size_t>(size)), true);
        }
      }
      return true;
    }
    default: {
      char scratch[cell_scratch_capacity];
      for (std::int64_t i = begin; i < end; ++i) {
        if (!c.valid(i)) {
          f(i, std::string_view(), false);
        } else {
          f(i, number_text(c, i, scratch), true);
        }
      }
      return true;
    }
  }
}

}  // namespace tallio::arrow
