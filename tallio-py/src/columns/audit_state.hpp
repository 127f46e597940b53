// The counts of a column audit, kept in C++ so that a file of any length costs a fixed size
// per distinct GTIN: pure C++, no Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallio/gtin14.hpp"
#include "tallio/parse.hpp"

namespace tallio::py::columns {

// One row shown in a report: its number and its cell text.
struct Example {
  std::uint64_t row;
  std::string raw;
};

// How many cells of one kind, and the first `limit` of them (with the GTIN, when they hold one).
struct Tally {
  std::uint64_t count = 0;
  std::vector<Example> examples;
  std::vector<std::uint64_t> gtins;
  void add(std::uint64_t row, std::string_view raw, std::size_t limit, std::uint64_t gtin = 0);
};

// A zeroed array of `count` T in memory of its own, backed by huge pages where the system
// gives them on request: the table is read at random, and with 4 KiB pages nearly every
// lookup in a large one would also miss the TLB. Pages are only resident once written.
template <class T>
class LargeArray {
 public:
  LargeArray() noexcept = default;
  explicit LargeArray(std::size_t count);
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~LargeArray() { release(); }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }
  void release() noexcept;

 private:
  T* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Every distinct GTIN seen, as a 64-bit integer with its count and first row: 24 bytes in
// insertion order, found through an open-addressing index of 4-byte slots and 1-byte
// fingerprints kept at most 65% full, so at most 40 bytes per distinct GTIN between growths.
// GTINs that share a match key (all but the check digit) hash alike and so sit in one probe
// run: a new GTIN sees every GTIN of its key as it is inserted, which is how collisions are
// found without a second table.
class GtinTable {
 public:
  struct Entry {
    std::uint64_t word;  // the GTIN's value, and kCollides when another GTIN shares its key
    std::uint64_t count;
    std::uint64_t first_row;
  };
  static constexpr std::uint64_t kCollides = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kValue = (std::uint64_t{1} << 48) - 1;

  // The entry of `value`, counted once more (or made, first seen on `row`). `same_key` gets
  // the indexes of the other entries of its key when the entry is new. Throws bad_alloc and
  // length_error (past 2^32 - 1 distinct GTINs).
  std::uint32_t add(std::uint64_t value, std::uint64_t row, bool& made,
                    std::vector<std::uint32_t>& same_key);
  // Asks the memory system for the slots where `value` would be looked up.
  void prefetch(std::uint64_t value) const noexcept;
  // Then, once those slots have come in, for the entry the home slot points to.
  void prefetch_entry(std::uint64_t value) const noexcept;
  // The index of the entry of `value`, or kNone.
  [[nodiscard]] std::uint32_t find(std::uint64_t value) const noexcept;
  // The lowest index among the entries of `value`'s key.
  [[nodiscard]] std::uint32_t first_of_key(std::uint64_t value) const noexcept;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] Entry& operator[](std::size_t i) noexcept {
    return blocks_[i >> kBlockBits][i & (kBlock - 1)];
  }
  [[nodiscard]] const Entry& operator[](std::size_t i) const noexcept {
    return blocks_[i >> kBlockBits][i & (kBlock - 1)];
  }

 private:
  static constexpr std::size_t kBlockBits = 20;
  static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
  void grow();
  [[nodiscard]] std::size_t home(std::uint64_t key) const noexcept;
  static std::uint8_t fingerprint(std::uint64_t key) noexcept;

  std::vector<LargeArray<Entry>> blocks_;  // never moved once made: no copy on growth
  LargeArray<std::uint32_t> slots_;        // entry index + 1, 0 for empty
  LargeArray<std::uint8_t> prints_;        // a fingerprint of each slot's key
  std::size_t size_ = 0;
  std::size_t bits_ = 0;  // capacity is 2^bits_
};

// A GTIN shown among the repeats or collisions: its entry, and its first rows as far as known.
struct Shown {
  std::uint32_t index;
  std::vector<Example> before;  // rows up to `until`, found again by a second reading
  std::vector<Example> after;   // rows seen after it was chosen
};

// A match key shared by several GTINs, shown among the collisions.
struct KeyGroup {
  std::uint64_t key;
  std::uint32_t first_index;   // the first GTIN of the key seen
  std::uint64_t collided_on;   // the row where the second GTIN of the key appeared
  std::uint64_t recall_until;  // the last row the first GTIN's earlier rows may be on
  std::uint64_t first_count;   // how many rows the first GTIN had by then
  std::vector<Shown> members;  // in the order first seen
};

// The audit of one column. Cells come as UTF-8 text with their row numbers; the report's
// examples are the first `limit` rows of each kind. The first rows of a repeated or colliding
// GTIN are only known to matter once it comes back, so they are taken from a second reading
// of the rows up to `recall_until()` (the cells of those rows given again to `recall`).
class AuditState {
 public:
  explicit AuditState(std::size_t limit) : limit_(limit) {}

  // Counts one cell. Cells are queued and counted a batch at a time, so that the lookups of
  // the next few GTINs in the table are on their way while one is counted; `flush` counts
  // what is queued, and must run before the counts are read.
  void add(std::string_view cell, std::uint64_t row);
  void flush();
  // The last row a second reading must give (0 when none is needed).
  [[nodiscard]] std::uint64_t recall_until() const noexcept;
  // One cell of the second reading; false once nothing more is needed.
  bool recall(std::string_view cell, std::uint64_t row);

  std::size_t limit_;
  std::uint64_t rows_ = 0;
  std::uint64_t gtins_ = 0;
  std::array<Tally, 4> refused_;  // by Reason
  Tally cleaned_;
  std::array<Tally, 3> cleaning_;  // whitespace, dashes, fraction
  std::array<std::uint64_t, 4> encodings_{};
  std::array<std::uint64_t, 16> allocations_{};
  std::vector<Allocation> allocation_order_;  // as first seen
  Tally wrong_check_digits_;
  std::array<Tally, 2> guesses_;  // looks_like_internal_code, measure_field_looks_zeroed
  GtinTable table_;
  std::vector<Shown> repeats_;    // the first `limit` repeated GTINs, by first sighting
  std::vector<KeyGroup> groups_;  // the first `limit` colliding keys, by first sighting

 private:
  // Counts one cell but for the table; its GTIN's value, or kNoGtin.
  std::uint64_t tally(std::string_view cell, std::uint64_t row);
  void seen_again(std::uint32_t index, std::uint64_t row, std::string_view raw);
  static constexpr std::uint64_t kNoGtin = ~std::uint64_t{0};
  static constexpr std::size_t kBatch = 256;
  std::string batch_text_;
  std::vector<std::size_t> batch_ends_;
  std::vector<std::uint64_t> batch_rows_, batch_values_;
  void collided(std::uint32_t index, std::uint64_t row, std::string_view raw);
  std::vector<std::uint32_t> same_key_;
  std::uint64_t recall_until_cached_ = 0;
  std::vector<std::uint64_t> recall_values_;  // the GTINs a second reading looks for
};

// The value of fourteen ASCII digits.
[[nodiscard]] std::uint64_t gtin_value(const Gtin14& gtin) noexcept;

}  // namespace tallio::py::columns
