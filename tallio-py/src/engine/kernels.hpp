// The column kernels: store_form, key and parse over Arrow columns, split over
// threads, each slice writing its own part of the output, then stitched.
// Pure C++ over the core; no Python.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "arrow_input.hpp"
#include "arrow_output.hpp"
#include "tallio/parse.hpp"
#include "tallio/workers.hpp"

namespace tallio::arrow {

// One cell as the parse fields see it: its text (empty when null) and its reading.
// The GTIN is copied out of the reading by read_gtin(), once a whole block of cells is
// parsed: copied at once, its bytes would be read back while the parser's stores of them
// are still on their way to memory, a stall of a dozen cycles per cell.
struct Cell {
  Cell(std::string_view cell_text, bool is_valid) noexcept
      : text(cell_text), valid(is_valid), parsed(tallio::parse(cell_text)) {}
  // A copy points at its own GTIN.
  Cell(const Cell& other) noexcept
      : text(other.text), valid(other.valid), parsed(other.parsed), value_(other.value_) {
    if (other.gtin != nullptr) gtin = &value_;
  }
  Cell& operator=(const Cell&) = delete;

  void read_gtin() noexcept {
    if (!parsed.is_gtin()) return;
    // A GTIN's store form is its fourteen digits, the whole of a Gtin14's value (a
    // trivially copyable one): copied as two words into it, where a copy of the optional
    // parsed.gtin() goes through three temporaries, each read back at once.
    static_assert(std::is_trivially_copyable_v<Gtin14> && sizeof(Gtin14) == 14);
    const std::string_view form = parsed.store_form();
    auto* bytes = reinterpret_cast<char*>(&value_);
    std::memcpy(bytes, form.data(), 8);
    std::memcpy(bytes + 6, form.data() + 6, 8);
    gtin = &value_;
  }
  // The GTIN's GS1 allocation, looked up once for the fields that need it.
  [[nodiscard]] Allocation allocation() const noexcept {
    if (!allocation_) allocation_ = gtin->allocation();
    return *allocation_;
  }
  std::string_view text;
  bool valid;
  Parsed parsed;
  const Gtin14* gtin = nullptr;  // this cell's GTIN (after read_gtin), or null

 private:
  Gtin14 value_ = std::bit_cast<Gtin14>(std::array<char, 14>{});
  mutable std::optional<Allocation> allocation_;
};

// How a field is stored: Arrow bool, int8, int64, large_string, or a dictionary of
// fixed texts with int8 indices.
enum class FieldKind : std::uint8_t { boolean, small_int, big_int, text, code, view };
// (`view`, Arrow string_view, is what store_form and key give for a string_view column.)

// Writes one output column's cells for one slice of a chunk: into the chunk's own
// validity and value buffers at the slice's position (slices start at multiples of
// 64 cells, so no two share a byte), and text bytes into a buffer of the slice's own.
class FieldWriter {
 public:
  FieldWriter(std::uint8_t* validity, char* values, std::int64_t begin) noexcept
      : validity_(validity), values_(values), at_(begin) {}
  FieldWriter(FieldWriter&&) noexcept = default;
  FieldWriter& operator=(FieldWriter&&) noexcept = default;

  // Runs `body(writer)` on a copy of this writer held in a local, whose state the
  // compiler can keep in registers (stores through the value buffers may alias any
  // object whose address escapes), then takes the state back.
  template <class Body>
  void run_local(Body&& body) {
    FieldWriter local(std::move(*this));
    body(local);
    *this = std::move(local);
  }

  void put_bool(std::optional<bool> value) noexcept {
    push_bit(value_word_, value.value_or(false));
    push_valid(value.has_value());
  }
  void put_small(std::optional<std::int8_t> value) noexcept {
    reinterpret_cast<std::int8_t*>(values_)[at_] = value.value_or(0);
    push_valid(value.has_value());
  }
  void put_big(std::optional<std::int64_t> value) noexcept {
    const std::int64_t v = value.value_or(0);
    std::memcpy(values_ + 8 * at_, &v, 8);
    push_valid(value.has_value());
  }
  void put_text(std::optional<std::string_view> value) {
    if (value) data.append(value->data(), value->size());
    const auto end = static_cast<std::int64_t>(data.size());
    std::memcpy(values_ + 8 * (at_ + 1), &end, 8);  // relative to the slice until stitched
    push_valid(value.has_value());
  }
  // A null cell of a text or string_view column.
  void put_missing(bool as_view) {
    if (as_view) return put_view(std::nullopt);
    put_text(std::nullopt);
  }
  // Fourteen digits given as two overlapping words (bytes 0-7 and 6-13, memory order),
  // as a text or a string_view cell: stored from registers, never read back.
  void put_digits(std::uint64_t head, std::uint64_t tail, bool as_view) {
    constexpr std::size_t width = 14;
    if (as_view && data.size() + width > max_view_buffer) {
      full_buffers.push_back(std::move(data));
      data = Buffer::with_capacity(max_view_buffer / 8);
    }
    if (data.size() + width > data.capacity()) data.reserve_more(width);
    const std::size_t at = data.size();
    std::memcpy(data.data() + at, &head, 8);
    std::memcpy(data.data() + at + 6, &tail, 8);
    data.resize_within(at + width);
    if (as_view) {
      char view[16];
      const std::int32_t size = width;
      const auto index = static_cast<std::int32_t>(full_buffers.size());
      const auto start = static_cast<std::int32_t>(at);
      std::memcpy(view, &size, 4);
      std::memcpy(view + 4, &head, 4);
      std::memcpy(view + 8, &index, 4);
      std::memcpy(view + 12, &start, 4);
      std::memcpy(values_ + 16 * at_, view, 16);
    } else {
      const auto end = static_cast<std::int64_t>(at + width);
      std::memcpy(values_ + 8 * (at_ + 1), &end, 8);
    }
    push_valid(true);
  }
  // A string_view cell: up to 12 bytes inline in its view, longer ones in the slice's
  // data buffers, which it numbers from 0 (stitching renumbers them within the chunk).
  void put_view(std::optional<std::string_view> value) {
    char view[16] = {};
    if (value) {
      const auto size = static_cast<std::int32_t>(value->size());
      std::memcpy(view, &size, 4);
      if (size <= 12) {
        std::memcpy(view + 4, value->data(), value->size());
      } else {
        if (data.size() + value->size() > max_view_buffer) {
          full_buffers.push_back(std::move(data));
          data = Buffer::with_capacity(max_view_buffer / 8);
        }
        const auto index = static_cast<std::int32_t>(full_buffers.size());
        const auto at = static_cast<std::int32_t>(data.size());
        std::memcpy(view + 4, value->data(), 4);
        std::memcpy(view + 8, &index, 4);
        std::memcpy(view + 12, &at, 4);
        data.append(value->data(), value->size());
      }
    }
    std::memcpy(values_ + 16 * at_, view, 16);
    push_valid(value.has_value());
  }
  // Writes the last, partial bit words.
  void finish() noexcept {
    if ((at_ & 63) != 0) {
      const std::int64_t word = at_ >> 6;
      std::memcpy(validity_ + 8 * word, &valid_word_, 8);
      if (has_value_bits_) std::memcpy(values_ + 8 * word, &value_word_, 8);
    }
  }

  Buffer data;                       // text bytes of this slice
  std::vector<Buffer> full_buffers;  // string_view data buffers filled before `data`
  std::int64_t nulls = 0;
  // A string_view data buffer stays below 2 GiB, so its offsets fit the view's int32.
  static constexpr std::size_t max_view_buffer = std::size_t{1} << 30;

 private:
  void push_bit(std::uint64_t& word, bool bit) noexcept {
    has_value_bits_ = true;
    word |= static_cast<std::uint64_t>(bit) << (at_ & 63);
  }
  void push_valid(bool valid) noexcept {
    nulls += valid ? 0 : 1;
    valid_word_ |= static_cast<std::uint64_t>(valid) << (at_ & 63);
    if ((at_ & 63) == 63) {
      const std::int64_t word = at_ >> 6;
      std::memcpy(validity_ + 8 * word, &valid_word_, 8);
      if (has_value_bits_) std::memcpy(values_ + 8 * word, &value_word_, 8);
      valid_word_ = 0;
      value_word_ = 0;
    }
    ++at_;
  }

  std::uint8_t* validity_;
  char* values_;
  std::int64_t at_;
  std::uint64_t valid_word_ = 0;
  std::uint64_t value_word_ = 0;
  bool has_value_bits_ = false;
};

// One field of arrow.parse: its name, how it is stored, the fixed texts of a code
// field, and how a block of cells fills it.
struct ParseField {
  std::string_view name;
  FieldKind kind;
  std::span<const std::string_view> codes;  // a code field's dictionary, in index order
  void (*fill)(std::span<const Cell> cells, FieldWriter& out);
  bool by_default;  // in the default field set; the others only by name
};

// Every field arrow.parse can compute, the default set first, in its order.
std::span<const ParseField> parse_fields() noexcept;

enum class Operation : std::uint8_t { store_form, key, parse };

// A dictionary of fixed texts: an Arrow string array of `codes`, in their order.
std::shared_ptr<const Node> code_dictionary(std::span<const std::string_view> codes);

// The output of a run: its type and one array per input chunk.
struct Output {
  std::shared_ptr<const Field> field;
  std::vector<std::shared_ptr<const Node>> chunks;
};

// Fewer cells than this per thread are not worth a thread of their own: a column of fewer
// than twice as many runs on the calling thread, whatever it asks.
inline constexpr std::int64_t min_cells_per_thread = 32 * 1024;

// Runs `operation` over `chunks`, arrays of `type` (`fields` for parse), on up to `threads` of
// `workers` (null: the calling thread alone) and names the output column `name`; the
// output's type follows `type`, so that it is one whatever the number of chunks. A column whose
// buffers do not hold what its offsets, views or indices say leaves `malformed` set and gives no
// output; no cell is read before every cell is checked. Throws std::bad_alloc when memory
// runs out.
Output run(Operation operation, std::span<const ParseField* const> fields, const Column& type,
           const std::vector<Column>& chunks, const std::string& name, Workers* workers,
           unsigned threads, std::string& malformed);

}  // namespace tallio::arrow
