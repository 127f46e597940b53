// The DuckDB extension: gtin_store_form, gtin_key, gtin_is_gtin, gtin_reason and gtin_parse
// as native scalar functions over DuckDB's C extension API, on every DuckDB thread, no Python.
//
// DuckDB hands a function one flat vector of up to 2,048 cells at a time, from whichever of
// its threads runs that part of the query; nothing here is shared between calls. A cell is
// read as the Arrow kernels read the same column exported to Arrow: VARCHAR as its text,
// integers in decimal, FLOAT and DOUBLE by the float text, DECIMAL (and HUGEINT, which DuckDB
// exports as DECIMAL(38, 0)) as its digits, BOOLEAN as "True" or "False", ENUM as its value's
// text. NULL in gives NULL out. Other types (DATE, TIMESTAMP, BLOB, ...) are refused with an
// error naming the type.
// The entry point is named after DUCKDB_EXTENSION_NAME, which the header reads.
#define DUCKDB_EXTENSION_NAME tallio
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow_input.hpp"
#include "duckdb_extension.h"
#include "kernels.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"

DUCKDB_EXTENSION_EXTERN

namespace tallio::duckdb_ext {
namespace {

using arrow::CellType;
using arrow::Column;
using arrow::FieldKind;
using arrow::ParseField;

// Fixed texts: the errors a query may end with.
constexpr const char* out_of_memory = "tallio: out of memory";
constexpr std::string_view fields_not_constant =
    "gtin_parse: the field names must be the same for every row";
constexpr std::string_view unknown_field_prefix = "gtin_parse: unknown field ";
constexpr std::string_view type_refused_prefix = "tallio: cannot read cells of type ";
constexpr std::string_view type_refused_suffix = " (cast the column to VARCHAR or BIGINT)";

// The names DuckDB gives the types a cell may not have, for the refusal.
std::string_view type_name(duckdb_type type) noexcept {
  switch (type) {
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_VARINT: return "VARINT";
    default: return "unknown";
  }
}

// A logical type handle, destroyed with its owner.
class LogicalType {
 public:
  explicit LogicalType(duckdb_logical_type type) noexcept : type_(type) {}
  explicit LogicalType(duckdb_type id) noexcept : type_(duckdb_create_logical_type(id)) {}
  LogicalType(LogicalType&& other) noexcept : type_(other.type_) { other.type_ = nullptr; }
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  LogicalType& operator=(LogicalType&&) = delete;
  ~LogicalType() {
    if (type_ != nullptr) duckdb_destroy_logical_type(&type_);
  }
  [[nodiscard]] duckdb_logical_type get() const noexcept { return type_; }

 private:
  duckdb_logical_type type_;
};

bool row_valid(const std::uint64_t* validity, idx_t row) noexcept {
  return validity == nullptr || (validity[row >> 6] >> (row & 63) & 1) != 0;
}

std::string_view string_of(const duckdb_string_t& s) noexcept {
  const std::uint32_t length = s.value.inlined.length;
  if (length <= 12) return {s.value.inlined.inlined, length};
  return {s.value.pointer.ptr, length};
}

// The cells of one input vector, as text. Numbers go through the Arrow kernels' own
// number text, over a Column that points at DuckDB's values where their layout is Arrow's
// (integers, floats, HUGEINT as a 128-bit decimal) and at a widened copy where it is not
// (BOOLEAN bytes as bits, the narrower DECIMAL storages as 128 bits, UHUGEINT as 256).
class Cells {
 public:
  // Reads the type of `vector` of `rows` cells; error() is set when it is refused.
  Cells(duckdb_vector vector, idx_t rows) : validity_(duckdb_vector_get_validity(vector)) {
    const LogicalType type(duckdb_vector_get_column_type(vector));
    const duckdb_type id = duckdb_get_type_id(type.get());
    void* data = duckdb_vector_get_data(vector);
    column_.length = static_cast<std::int64_t>(rows);
    column_.values = data;
    switch (id) {
      case DUCKDB_TYPE_VARCHAR: {
        column_.type = CellType::string;  // read from `strings_`, not through the Column
        strings_ = static_cast<const duckdb_string_t*>(data);
        return;
      }
      case DUCKDB_TYPE_SQLNULL: column_.type = CellType::null; return;
      case DUCKDB_TYPE_TINYINT: column_.type = CellType::int8; return;
      case DUCKDB_TYPE_SMALLINT: column_.type = CellType::int16; return;
      case DUCKDB_TYPE_INTEGER: column_.type = CellType::int32; return;
      case DUCKDB_TYPE_BIGINT: column_.type = CellType::int64; return;
      case DUCKDB_TYPE_UTINYINT: column_.type = CellType::uint8; return;
      case DUCKDB_TYPE_USMALLINT: column_.type = CellType::uint16; return;
      case DUCKDB_TYPE_UINTEGER: column_.type = CellType::uint32; return;
      case DUCKDB_TYPE_UBIGINT: column_.type = CellType::uint64; return;
      case DUCKDB_TYPE_FLOAT: column_.type = CellType::float32; return;
      case DUCKDB_TYPE_DOUBLE: column_.type = CellType::float64; return;
      case DUCKDB_TYPE_HUGEINT: column_.type = CellType::decimal128; return;
      case DUCKDB_TYPE_UHUGEINT: {
        // Zero-extended to 256 bits: a 128-bit decimal would read the top bit as a sign.
        column_.type = CellType::decimal256;
        widened_.assign(4 * rows, 0);
        const auto* in = static_cast<const std::uint64_t*>(data);
        for (idx_t i = 0; i < rows; ++i) {
          widened_[4 * i] = in[2 * i];
          widened_[4 * i + 1] = in[2 * i + 1];
        }
        column_.values = widened_.data();
        return;
      }
      case DUCKDB_TYPE_BOOLEAN: {
        column_.type = CellType::boolean;
        widened_.assign((rows + 63) / 64, 0);
        // Bytes, not bool: a NULL row's byte may hold anything.
        const auto* in = static_cast<const std::uint8_t*>(data);
        for (idx_t i = 0; i < rows; ++i) {
          widened_[i >> 6] |= static_cast<std::uint64_t>(in[i] != 0) << (i & 63);
        }
        column_.values = widened_.data();
        return;
      }
      case DUCKDB_TYPE_ENUM: {
        // Each cell is read as its value's text, as the Arrow kernels read a dictionary.
        column_.type = CellType::string;
        switch (duckdb_enum_internal_type(type.get())) {
          case DUCKDB_TYPE_UTINYINT: enum_texts<std::uint8_t>(type.get(), data, rows); return;
          case DUCKDB_TYPE_USMALLINT: enum_texts<std::uint16_t>(type.get(), data, rows); return;
          default: enum_texts<std::uint32_t>(type.get(), data, rows); return;
        }
      }
      case DUCKDB_TYPE_DECIMAL: {
        column_.type = CellType::decimal128;
        column_.decimal_scale = duckdb_decimal_scale(type.get());
        switch (duckdb_decimal_internal_type(type.get())) {
          case DUCKDB_TYPE_SMALLINT: widen<std::int16_t>(data, rows); return;
          case DUCKDB_TYPE_INTEGER: widen<std::int32_t>(data, rows); return;
          case DUCKDB_TYPE_BIGINT: widen<std::int64_t>(data, rows); return;
          default: return;  // HUGEINT storage: already 128 bits
        }
      }
      default: {
        error_ = std::string(type_refused_prefix) + std::string(type_name(id)) +
                 std::string(type_refused_suffix);
        return;
      }
    }
  }

  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  [[nodiscard]] bool valid(idx_t row) const noexcept {
    return column_.type != CellType::null && row_valid(validity_, row);
  }
  // The text of valid cell `row`; a number's is written into `scratch`
  // (arrow::cell_scratch_capacity bytes).
  [[nodiscard]] std::string_view text(idx_t row, char* scratch) const noexcept {
    if (strings_ != nullptr) return string_of(strings_[row]);
    if (!enum_texts_.empty()) return enum_texts_[row];
    return arrow::number_text(column_, static_cast<std::int64_t>(row), scratch);
  }
  // Whether text() outlives the next call's scratch.
  [[nodiscard]] bool stable() const noexcept { return column_.type == CellType::string; }

 private:
  // The ENUM values of the valid cells, each asked of DuckDB once.
  template <class T>
  void enum_texts(duckdb_logical_type type, const void* data, idx_t rows) {
    const T* indices = static_cast<const T*>(data);
    std::unordered_map<std::uint32_t, std::string> values;
    enum_texts_.resize(rows);
    for (idx_t i = 0; i < rows; ++i) {
      if (!row_valid(validity_, i)) continue;
      const auto index = static_cast<std::uint32_t>(indices[i]);
      auto found = values.find(index);
      if (found == values.end()) {
        char* value = duckdb_enum_dictionary_value(type, index);
        found = values.emplace(index, value == nullptr ? "" : value).first;
        duckdb_free(value);
      }
      enum_texts_[i] = found->second;
    }
    enum_values_ = std::move(values);
  }

  template <class T>
  void widen(const void* data, idx_t rows) {
    widened_.resize(2 * rows);
    const T* in = static_cast<const T*>(data);
    for (idx_t i = 0; i < rows; ++i) {
      const auto value = static_cast<std::int64_t>(in[i]);
      widened_[2 * i] = static_cast<std::uint64_t>(value);
      widened_[2 * i + 1] = value < 0 ? ~std::uint64_t{0} : 0;
    }
    column_.values = widened_.data();
  }

  const std::uint64_t* validity_;
  const duckdb_string_t* strings_ = nullptr;
  Column column_;
  std::vector<std::uint64_t> widened_;
  std::unordered_map<std::uint32_t, std::string> enum_values_;
  std::vector<std::string_view> enum_texts_;  // into enum_values_
  std::string error_;
};

// The output vector's validity, writable, with its first `rows` rows set valid: a result
// vector may come back for the next chunk with the NULLs of the last one.
std::uint64_t* writable_validity(duckdb_vector out, idx_t rows) {
  duckdb_vector_ensure_validity_writable(out);
  std::uint64_t* validity = duckdb_vector_get_validity(out);
  std::memset(validity, 0xFF, 8 * ((rows + 63) / 64));
  return validity;
}

void set_null(std::uint64_t* validity, idx_t row) noexcept {
  validity[row >> 6] &= ~(std::uint64_t{1} << (row & 63));
}

void fail(duckdb_function_info info, const std::string& message) {
  duckdb_scalar_function_set_error(info, message.c_str());
}

// Runs one function's body over a chunk; a refused type and any exception (out of memory,
// or one DuckDB raised while a string was added) end the query with an error.
template <class Body>
void run(duckdb_function_info info, duckdb_data_chunk input, Body&& body) noexcept {
  try {
    const idx_t rows = duckdb_data_chunk_get_size(input);
    const Cells cells(duckdb_data_chunk_get_vector(input, 0), rows);
    if (!cells.error().empty()) return fail(info, cells.error());
    body(cells, rows);
  } catch (const std::exception& e) {
    duckdb_scalar_function_set_error(info, e.what());
  } catch (...) {
    duckdb_scalar_function_set_error(info, out_of_memory);
  }
}

// The last word of a GTIN's fourteen digits (digits 7-14) made the last word of its key:
// the check digit, the word's last byte in memory, replaced by '0'.
constexpr std::uint64_t key_tail(std::uint64_t tail) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (tail & 0x00FFFFFFFFFFFFFF) | (std::uint64_t{'0'} << 56);
  } else {
    return (tail & ~std::uint64_t{0xFF}) | std::uint64_t{'0'};
  }
}

void assign_digits(duckdb_vector out, idx_t row, std::uint64_t head, std::uint64_t tail) {
  char digits[14];
  std::memcpy(digits, &head, 8);
  std::memcpy(digits + 6, &tail, 8);
  duckdb_vector_assign_string_element_len(out, row, digits, sizeof digits);
}

void assign(duckdb_vector out, idx_t row, std::string_view text) {
  duckdb_vector_assign_string_element_len(out, row, text.data(), text.size());
}

void store_form_function(duckdb_function_info info, duckdb_data_chunk input,
                         duckdb_vector out) noexcept {
  run(info, input, [&](const Cells& cells, idx_t rows) {
    std::uint64_t* validity = writable_validity(out, rows);
    char scratch[arrow::cell_scratch_capacity];
    for (idx_t i = 0; i < rows; ++i) {
      if (!cells.valid(i)) {
        set_null(validity, i);
        continue;
      }
      const std::string_view text = cells.text(i, scratch);
      std::uint64_t head, tail;
      if (clean_digits(text, head, tail)) {
        assign_digits(out, i, head, tail);
      } else {
        assign(out, i, tallio::store_form(text).text());
      }
    }
  });
}

void key_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector out) noexcept {
  run(info, input, [&](const Cells& cells, idx_t rows) {
    std::uint64_t* validity = writable_validity(out, rows);
    char scratch[arrow::cell_scratch_capacity];
    for (idx_t i = 0; i < rows; ++i) {
      if (!cells.valid(i)) {
        set_null(validity, i);
        continue;
      }
      const std::string_view text = cells.text(i, scratch);
      std::uint64_t head, tail;
      if (clean_digits(text, head, tail)) {
        assign_digits(out, i, head, key_tail(tail));
      } else if (const std::optional<GtinKey> key = tallio::key(text)) {
        assign(out, i, key->as_key_str());
      } else {
        set_null(validity, i);
      }
    }
  });
}

void is_gtin_function(duckdb_function_info info, duckdb_data_chunk input,
                      duckdb_vector out) noexcept {
  run(info, input, [&](const Cells& cells, idx_t rows) {
    std::uint64_t* validity = writable_validity(out, rows);
    auto* values = static_cast<bool*>(duckdb_vector_get_data(out));
    char scratch[arrow::cell_scratch_capacity];
    for (idx_t i = 0; i < rows; ++i) {
      if (!cells.valid(i)) {
        set_null(validity, i);
        values[i] = false;
        continue;
      }
      values[i] = tallio::parse(cells.text(i, scratch)).is_gtin();
    }
  });
}

void reason_function(duckdb_function_info info, duckdb_data_chunk input,
                     duckdb_vector out) noexcept {
  run(info, input, [&](const Cells& cells, idx_t rows) {
    std::uint64_t* validity = writable_validity(out, rows);
    char scratch[arrow::cell_scratch_capacity];
    for (idx_t i = 0; i < rows; ++i) {
      const std::optional<Reason> reason =
          cells.valid(i) ? tallio::parse(cells.text(i, scratch)).reason() : std::nullopt;
      if (reason) {
        assign(out, i, code(*reason));
      } else {
        set_null(validity, i);
      }
    }
  });
}

// The fields of gtin_parse's STRUCT: the parse fields of the default set, in their order.
std::span<const ParseField> struct_fields() noexcept {
  const std::span<const ParseField> all = arrow::parse_fields();
  std::size_t count = 0;
  while (count < all.size() && all[count].by_default) ++count;
  return all.first(count);
}

duckdb_type sql_type(FieldKind kind) noexcept {
  switch (kind) {
    case FieldKind::boolean: return DUCKDB_TYPE_BOOLEAN;
    case FieldKind::small_int: return DUCKDB_TYPE_TINYINT;
    case FieldKind::big_int: return DUCKDB_TYPE_BIGINT;
    default: return DUCKDB_TYPE_VARCHAR;  // text, and codes as their texts
  }
}

// The buffers one field's cells are written into, in the Arrow layout the field table
// writes, then copied into the STRUCT's child vector.
struct FieldBuffers {
  FieldBuffers(const ParseField& f, idx_t rows)
      : field(&f),
        validity(arrow::Buffer::allocate(8 * ((rows + 63) / 64), true)),
        values(arrow::Buffer::allocate(8 * (rows + 1), true)),
        writer(reinterpret_cast<std::uint8_t*>(validity.data()), values.data(), 0) {
    if (f.kind == FieldKind::text) writer.data = arrow::Buffer::with_capacity(16 * rows + 64);
  }
  const ParseField* field;
  arrow::Buffer validity;
  arrow::Buffer values;
  arrow::FieldWriter writer;
};

// Which struct fields a call computes: all, or those its second argument names (one name,
// or a list of them), the same in every row.
std::optional<std::string> asked_fields(duckdb_data_chunk input, idx_t rows,
                                        std::vector<bool>& asked) {
  const std::span<const ParseField> fields = struct_fields();
  asked.assign(fields.size(), duckdb_data_chunk_get_column_count(input) < 2);
  if (!asked.empty() && asked[0]) return std::nullopt;
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 1);
  const LogicalType type(duckdb_vector_get_column_type(names));
  const auto ask = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name == name) {
        asked[f] = true;
        return std::nullopt;
      }
    }
    return std::string(unknown_field_prefix) + "'" + std::string(name) + "'";
  };
  const std::uint64_t* validity = duckdb_vector_get_validity(names);
  if (duckdb_get_type_id(type.get()) == DUCKDB_TYPE_LIST) {
    const auto* lists = static_cast<const duckdb_list_entry*>(duckdb_vector_get_data(names));
    duckdb_vector child = duckdb_list_vector_get_child(names);
    const auto* strings = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(child));
    const std::uint64_t* child_validity = duckdb_vector_get_validity(child);
    const auto name_at = [&](idx_t k) {
      return row_valid(child_validity, k) ? string_of(strings[k]) : std::string_view("NULL");
    };
    const auto entry_of = [&](idx_t row) {
      return row_valid(validity, row) ? lists[row] : duckdb_list_entry{0, 0};
    };
    // A constant list, flattened, points every row at the same names.
    const duckdb_list_entry first_entry = entry_of(0);
    for (idx_t i = 1; i < rows; ++i) {
      const duckdb_list_entry entry = entry_of(i);
      if (entry.length != first_entry.length) return std::string(fields_not_constant);
      if (entry.offset == first_entry.offset) continue;
      for (idx_t k = 0; k < entry.length; ++k) {
        if (name_at(entry.offset + k) != name_at(first_entry.offset + k)) {
          return std::string(fields_not_constant);
        }
      }
    }
    for (idx_t k = 0; k < first_entry.length; ++k) {
      if (auto error = ask(name_at(first_entry.offset + k))) return error;
    }
    return std::nullopt;
  }
  const auto* strings = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(names));
  const std::string_view first = row_valid(validity, 0) ? string_of(strings[0]) : "NULL";
  for (idx_t i = 1; i < rows; ++i) {
    const std::string_view name = row_valid(validity, i) ? string_of(strings[i]) : "NULL";
    if (name != first) return std::string(fields_not_constant);
  }
  return ask(first);
}

void parse_function(duckdb_function_info info, duckdb_data_chunk input,
                    duckdb_vector out) noexcept {
  run(info, input, [&](const Cells& cells, idx_t rows) {
    if (rows == 0) return;
    std::vector<bool> asked;
    if (auto error = asked_fields(input, rows, asked)) return fail(info, *error);
    const std::span<const ParseField> fields = struct_fields();
    std::vector<FieldBuffers> buffers;
    buffers.reserve(fields.size());
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (asked[f]) buffers.emplace_back(fields[f], rows);
    }

    // Blocks of 256 cells are parsed once and every asked field written from them while
    // they are in the cache. A number's text is copied into room reserved once, so that
    // the block's views stay put.
    constexpr std::size_t block = 256;
    std::vector<arrow::Cell> block_cells;
    block_cells.reserve(block);
    std::string copies;
    if (!cells.stable()) copies.reserve(block * arrow::cell_scratch_capacity);
    const auto flush = [&] {
      for (arrow::Cell& cell : block_cells) cell.read_gtin();
      for (FieldBuffers& b : buffers) b.field->fill(block_cells, b.writer);
      block_cells.clear();
      copies.clear();
    };
    char scratch[arrow::cell_scratch_capacity];
    for (idx_t i = 0; i < rows; ++i) {
      std::string_view text;
      const bool valid = cells.valid(i);
      if (valid) {
        text = cells.text(i, scratch);
        if (!cells.stable()) {
          const std::size_t at = copies.size();
          copies.append(text);
          text = std::string_view(copies).substr(at);
        }
      }
      block_cells.emplace_back(text, valid);
      if (block_cells.size() == block) flush();
    }
    if (!block_cells.empty()) flush();

    // NULL cells give NULL rows, and NULL in every field of them.
    std::uint64_t* row_validity = writable_validity(out, rows);
    const idx_t words = (rows + 63) / 64;
    for (idx_t i = 0; i < rows; ++i) {
      if (!cells.valid(i)) set_null(row_validity, i);
    }
    std::size_t next = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      duckdb_vector child = duckdb_struct_vector_get_child(out, f);
      std::uint64_t* child_validity = writable_validity(child, rows);
      if (!asked[f]) {
        std::memset(child_validity, 0, 8 * words);
        continue;
      }
      FieldBuffers& b = buffers[next++];
      b.writer.finish();
      const auto* bits = reinterpret_cast<const std::uint64_t*>(b.validity.data());
      for (idx_t w = 0; w < words; ++w) child_validity[w] = bits[w] & row_validity[w];
      const ParseField& field = *b.field;
      void* data = duckdb_vector_get_data(child);
      switch (field.kind) {
        case FieldKind::boolean: {
          const auto* value_bits = reinterpret_cast<const std::uint64_t*>(b.values.data());
          auto* values = static_cast<bool*>(data);
          for (idx_t i = 0; i < rows; ++i) values[i] = (value_bits[i >> 6] >> (i & 63) & 1) != 0;
          break;
        }
        case FieldKind::small_int: std::memcpy(data, b.values.data(), rows); break;
        case FieldKind::big_int: std::memcpy(data, b.values.data(), 8 * rows); break;
        case FieldKind::code: {
          const auto* indices = reinterpret_cast<const std::int8_t*>(b.values.data());
          for (idx_t i = 0; i < rows; ++i) {
            if (row_valid(child_validity, i)) {
              assign(child, i, field.codes[static_cast<std::size_t>(indices[i])]);
            }
          }
          break;
        }
        default: {  // text: offsets into the writer's bytes
          const auto* offsets = reinterpret_cast<const std::int64_t*>(b.values.data());
          for (idx_t i = 0; i < rows; ++i) {
            if (row_valid(child_validity, i)) {
              const auto begin = static_cast<std::size_t>(offsets[i]);
              const auto end = static_cast<std::size_t>(offsets[i + 1]);
              assign(child, i, std::string_view(b.writer.data.data() + begin, end - begin));
            }
          }
          break;
        }
      }
    }
  });
}

// Registers `name` as a function set of one overload per parameter list in `parameters`.
bool register_set(duckdb_connection connection, const char* name, duckdb_logical_type returns,
                  std::span<const std::vector<duckdb_logical_type>> parameters,
                  duckdb_scalar_function_t function) {
  duckdb_scalar_function_set set = duckdb_create_scalar_function_set(name);
  bool ok = true;
  for (const std::vector<duckdb_logical_type>& overload : parameters) {
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, name);
    for (duckdb_logical_type p : overload) duckdb_scalar_function_add_parameter(f, p);
    duckdb_scalar_function_set_return_type(f, returns);
    duckdb_scalar_function_set_function(f, function);
    ok = ok && duckdb_add_scalar_function_to_set(set, f) == DuckDBSuccess;
    duckdb_destroy_scalar_function(&f);
  }
  ok = ok && duckdb_register_scalar_function_set(connection, set) == DuckDBSuccess;
  duckdb_destroy_scalar_function_set(&set);
  return ok;
}

bool register_functions(duckdb_connection connection) {
  // ANY: DuckDB hands the cells over in their own type, which the function reads or refuses.
  const LogicalType any(DUCKDB_TYPE_ANY);
  const LogicalType varchar(DUCKDB_TYPE_VARCHAR);
  const LogicalType boolean(DUCKDB_TYPE_BOOLEAN);
  const LogicalType names(duckdb_create_list_type(varchar.get()));
  const std::vector<std::vector<duckdb_logical_type>> one = {{any.get()}};

  std::vector<LogicalType> member_types;
  std::vector<std::string> member_names;
  for (const ParseField& f : struct_fields()) {
    member_types.emplace_back(sql_type(f.kind));
    member_names.emplace_back(f.name);
  }
  std::vector<duckdb_logical_type> types;
  std::vector<const char*> c_names;
  for (std::size_t k = 0; k < member_types.size(); ++k) {
    types.push_back(member_types[k].get());
    c_names.push_back(member_names[k].c_str());
  }
  const LogicalType parsed(duckdb_create_struct_type(types.data(), c_names.data(), types.size()));
  const std::vector<std::vector<duckdb_logical_type>> parse_overloads = {
      {any.get()}, {any.get(), varchar.get()}, {any.get(), names.get()}};

  return register_set(connection, "gtin_store_form", varchar.get(), one, store_form_function) &&
         register_set(connection, "gtin_key", varchar.get(), one, key_function) &&
         register_set(connection, "gtin_is_gtin", boolean.get(), one, is_gtin_function) &&
         register_set(connection, "gtin_reason", varchar.get(), one, reason_function) &&
         register_set(connection, "gtin_parse", parsed.get(), parse_overloads, parse_function);
}

}  // namespace
}  // namespace tallio::duckdb_ext

// The entry point DuckDB looks up by the file's name: tallio_init_c_api.
DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection connection, duckdb_extension_info info,
                            struct duckdb_extension_access* access) {
  try {
    if (tallio::duckdb_ext::register_functions(connection)) return true;
    access->set_error(info, "tallio: the GTIN functions could not be registered");
  } catch (...) {
    access->set_error(info, tallio::duckdb_ext::out_of_memory);
  }
  return false;
}
