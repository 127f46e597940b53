// Distinct GTINs counted by radix partitions: each reader appends its GTINs with their rows to
// buffers chosen by the match key, and each partition is then counted on its own in a table
// small enough for the caches. Within a memory budget, past which the buffers spill to
// temporary files. Pure C++: no threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tallio {

// The bytes the partition buffers of one run may hold at once, shared by its readers (any
// thread). Past it, the reader that asks for more writes its buffers to a temporary file.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) noexcept : limit_(bytes) {}
  // A quarter of the memory the system has available (at least 64 MiB). Never fails.
  [[nodiscard]] static std::size_t default_bytes() noexcept;

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t used() const noexcept { return used_.load(); }
  // The most held at once since the budget was made.
  [[nodiscard]] std::size_t peak() const noexcept { return peak_.load(); }
  // Takes `bytes`; whether the budget is now passed.
  bool take(std::size_t bytes) noexcept;
  void give(std::size_t bytes) noexcept { used_.fetch_sub(bytes); }
  // The partitions that draw on the budget join it, and leave when they go.
  void join() noexcept { ++users_; }
  void leave() noexcept { --users_; }
  // What one user may hold before it spills, once the budget is passed: half an even share,
  // so that no reader spills a few bytes at a time and all together stay near the limit.
  [[nodiscard]] std::size_t share() const noexcept {
    return limit_ / (2 * std::max<std::size_t>(1, users_.load()));
  }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0}, peak_{0}, users_{0};
};

// One reader's GTINs as records in 1,024 partitions by the hash of their match key, counted
// partition by partition (`count`). A record is 16 bytes: the value (below 2^47) with a
// count, and the first row.
class GtinPartitions {
 public:
  static constexpr unsigned partition_bits = 10;
  static constexpr std::size_t partition_count = std::size_t{1} << partition_bits;

  // No budget: the buffers never spill.
  GtinPartitions() noexcept;
  explicit GtinPartitions(std::shared_ptr<MemoryBudget> budget) noexcept;
  GtinPartitions(GtinPartitions&&) noexcept;
  GtinPartitions& operator=(GtinPartitions&&) noexcept;
  ~GtinPartitions();

  // Counts `value` once on `row` (rows rising from one call to the next): through a small
  // table in front while it finds repeats, straight to the partitions otherwise. Throws
  // bad_alloc, system_error (a spill file).
  void add(std::uint64_t value, std::uint64_t row);
  // Counts `value` `count` times, first seen on `first_row`. Throws as `add`.
  void add(std::uint64_t value, std::uint64_t count, std::uint64_t first_row);
  // Empties the front table and the write-combining buffers into the partitions.
  void flush();
  // Takes over the records of `other` in the partitions [first, last), which then holds none
  // there. Both flushed.
  void absorb(GtinPartitions& other, std::size_t first, std::size_t last);
  // The partition of a value (by its match key).
  [[nodiscard]] static std::size_t partition_of(std::uint64_t value) noexcept;

  // A GTIN as a partition holds it: the value in the low 47 bits with a count above them,
  // and the first row.
  struct Record {
    std::uint64_t word;
    std::uint64_t row;
  };

  class Counter;
  // Counts partition `part` into `counter` (reset first). Flushed. Throws bad_alloc,
  // system_error (reading a spill file back).
  void count(std::size_t part, Counter& counter) const;

  // The table one worker counts partitions in, kept from partition to partition: a GTIN's
  // count and first row, and whether another GTIN shares its match key. GTINs of one key sit
  // in one probe run, so a new GTIN meets every other of its key as it is inserted.
  class Counter {
   public:
    // Calls f(value, count, first_row, collides) for each distinct GTIN counted.
    template <class F>
    void for_each(F&& f) const {
      if (size_ == 0) return;  // most partitions of a small file: no slots to look at
      for (const Slot& slot : slots_) {
        if (slot.word != 0) {
          f((slot.word & ~collides_bit) - 1, slot.count, slot.first_row,
            (slot.word & collides_bit) != 0);
        }
      }
    }
    // Calls f(value, count, first_row, collides) for each distinct GTIN counted more than once
    // or sharing its match key, and returns how many GTINs were counted more than once, on
    // how many rows. The slots are walked without a branch on each: most hold a GTIN seen
    // once, or nothing.
    template <class F>
    std::pair<std::uint64_t, std::uint64_t> for_each_notable(F&& f) const {
      std::uint64_t items = 0, rows = 0;
      if (size_ == 0) return {0, 0};
      for (const Slot& slot : slots_) {
        // An empty slot has a count of 0 and no collides_bit.
        const bool repeated = slot.count > 1;
        items += repeated ? 1 : 0;
        rows += repeated ? slot.count : 0;
        if (repeated || (slot.word & collides_bit) != 0) {
          f((slot.word & ~collides_bit) - 1, slot.count, slot.first_row,
            (slot.word & collides_bit) != 0);
        }
      }
      return {items, rows};
    }
    // Calls f(value, count, first_row) for each GTIN counted that shares `value`'s match key,
    // `value` among them.
    template <class F>
    void for_key(std::uint64_t value, F&& f) const {
      const std::uint64_t key = value / 10;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t at = home(value); slots_[at].word != 0; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        const std::uint64_t other = (slot.word & ~collides_bit) - 1;
        if (other / 10 == key) f(other, slot.count, slot.first_row);
      }
    }
    // How many distinct GTINs were counted.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Counts `value` `count` times more, first seen on `row` if earlier. Throws bad_alloc.
    void add(std::uint64_t value, std::uint64_t count, std::uint64_t row);
    // Empties the table, sized for about `expected` distinct GTINs. Throws bad_alloc.
    void reset(std::uint64_t expected);

   private:
    friend class GtinPartitions;
    // Counts each of `n` records in turn, fetching the slots of those ahead early.
    void add_records(const Record* records, std::size_t n);
    static constexpr std::uint64_t collides_bit = std::uint64_t{1} << 63;
    struct Slot {
      std::uint64_t word;  // value + 1, with collides_bit; 0 for empty
      std::uint64_t count;
      std::uint64_t first_row;
    };
    void allocate(std::size_t bits);
    void grow();
    // Counts `value` with room in the table for one more GTIN.
    void insert(std::uint64_t value, std::uint64_t count, std::uint64_t row) noexcept;
    // The bits of the key's hash below those that chose the partition.
    [[nodiscard]] std::size_t home(std::uint64_t value) const noexcept {
      return static_cast<std::size_t>((key_hash(value) << partition_bits) >> (64 - bits_));
    }
    std::vector<Slot> slots_;
    std::size_t bits_ = 0, size_ = 0, last_size_ = 0;
    std::vector<Record> read_;  // records read back from a spill file
  };

 private:
  // Spreads the match keys (value / 10) over the partitions and the slots of their tables.
  static std::uint64_t key_hash(std::uint64_t value) noexcept {
    return (value / 10) * 0x9E3779B97F4A7C15u;
  }
  struct Impl;
  Impl& impl();
  // One record into partition `part`'s write-combining buffer.
  void put(std::size_t part, std::uint64_t word, std::uint64_t row);
  // Records straight into partition `part`'s chunks.
  void write(std::size_t part, const void* records, std::size_t n);
  void empty_front();
  // Writes every chunk to the temporary file and frees it.
  void spill();
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<MemoryBudget> budget_;
};

}  // namespace tallio
