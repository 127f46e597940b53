// The audit of one column: what its cells hold, counted at a fixed cost per distinct GTIN, in
// states that threads fill apart and merge afterwards. Pure C++: no I/O, no threads of its own.
//
// A run of the audit, whoever reads the cells:
//   1. each thread fills an AuditState of its own with `add(cell, row)`, rows rising within
//      each state (any rows: the states of other threads hold the rows in between); its GTINs
//      go to radix partitions by match key (tallio/partitions.hpp);
//   2. the states are merged into one by `merge_states`, which counts each partition on one
//      worker, finding the repeats and match-key collisions there; the merged state is then
//      `settle`d, choosing the GTINs the report shows;
//   3. when `wants_examples()`, the cells are read a second time into ExampleReadings (one per
//      thread again, merged), until one says `complete()`, and handed over by `take`.
// The report is then read out through the accessors.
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
#include "tallio/partitions.hpp"

namespace tallio {

// What was cleaned to read a cell, in this fixed order (Parsed::removed_whitespace,
// removed_separators, dropped_fraction), and the report's names for them.
enum class Cleaning : std::uint8_t { whitespace, dashes, fraction };
inline constexpr std::array<std::string_view, 3> cleaning_names = {"whitespace", "dashes",
                                                                   "fraction"};
static_assert(static_cast<std::size_t>(Cleaning::fraction) + 1 == cleaning_names.size());

// The guesses the audit names as guesses (tallio/heuristics.hpp), in this fixed order.
enum class Guess : std::uint8_t { looks_like_internal_code, measure_field_looks_zeroed };
inline constexpr std::array<std::string_view, 2> guess_names = {"looks_like_internal_code",
                                                                "measure_field_looks_zeroed"};
static_assert(static_cast<std::size_t>(Guess::measure_field_looks_zeroed) + 1 ==
              guess_names.size());

// One row shown in a report: its number and its cell text.
struct Example {
  std::uint64_t row;
  std::string raw;
  friend bool operator==(const Example&, const Example&) = default;
};

// The value of fourteen ASCII digits (below 10^14, so 47 bits).
[[nodiscard]] std::uint64_t gtin_value(const Gtin14& gtin) noexcept;

// How many cells of one kind, and those on the `limit` lowest rows (with the GTIN's value
// when they hold one). Rows must rise from one `add` to the next.
class Tally {
 public:
  void add(std::uint64_t row, std::string_view raw, std::size_t limit, std::uint64_t gtin = 0);
  // Adds the counts of `other` and keeps the `limit` lowest rows of both.
  void merge(Tally&& other, std::size_t limit);
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
  [[nodiscard]] const std::vector<Example>& examples() const noexcept { return examples_; }
  // The GTIN value of each example, in the same order (0 for a tally without GTINs).
  [[nodiscard]] const std::vector<std::uint64_t>& gtins() const noexcept { return gtins_; }
  friend bool operator==(const Tally&, const Tally&) = default;

 private:
  friend struct AuditCodec;
  std::uint64_t count_ = 0;
  std::vector<Example> examples_;
  std::vector<std::uint64_t> gtins_;
};

// A GTIN shown among the repeats or collisions: its value, how often it occurs, and its
// cells on its `limit` lowest rows (found by the second reading).
struct Shown {
  std::uint64_t value;
  std::uint64_t count;
  std::uint64_t first_row;
  std::vector<Example> examples;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// A match key shared by several GTINs: the key (the GTIN's value without its check digit,
// times ten) and its GTINs in the order first seen.
struct KeyGroup {
  std::uint64_t key;
  std::vector<Shown> members;
  friend bool operator==(const KeyGroup&, const KeyGroup&) = default;
};

// How many GTINs (or keys) occur more than once, on how many rows altogether.
struct Spread {
  std::uint64_t items = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const Spread&, const Spread&) = default;
};

class ExampleReading;
class AuditState;
class Workers;

// Merges `states` into the first one, which then holds the whole run's counts, the others
// none; counts the partitions of the distinct GTINs on `workers` (at most `threads` of them,
// 0: all). Each state flushed or not. Throws bad_alloc, system_error (a spill file).
void merge_states(std::vector<AuditState>& states, Workers& workers, unsigned threads = 0);

// The match keys of the first cells of a column (at most `capacity`, in the order first
// seen), shared read-only by the states that watch them. Never fails once made.
class WatchedKeys {
 public:
  static constexpr std::size_t capacity = 8192;
  static constexpr std::uint32_t none = 0xFFFFFFFFu;
  // The keys of `values`, the first `capacity` distinct ones.
  explicit WatchedKeys(const std::vector<std::uint64_t>& values);
  // The index of `value`'s key, or `none`. Asked of every GTIN cell: the filter inline.
  [[nodiscard]] std::uint32_t find(std::uint64_t value) const noexcept {
    const std::uint64_t key = value / 10;
    const std::size_t bit = filter_bit(key);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return none;
    return find_slot(key);
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  static constexpr unsigned filter_bits = 17;
  // The filter's bit for `key`: the top bits of a multiplicative hash (another than the
  // slots').
  static std::size_t filter_bit(std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0xC2B2AE3D27D4EB4Fu) >> (64 - filter_bits));
  }
  [[nodiscard]] std::uint32_t find_slot(std::uint64_t key) const noexcept;
  // One bit per hash of a key, set for the keys held: 16 KiB, so that the many cells whose
  // key is not watched are turned away from the first cache, without a look at the slots.
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint64_t> slots_;  // key + 1, 0 for empty
  std::vector<std::uint32_t> index_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

// The audit counts of one column, or of the part of it one thread read. Cells come as UTF-8
// text with their row numbers; the report's examples are the `limit` lowest rows of each
// kind, and of each GTIN shown among the repeats and collisions.
class AuditState {
 public:
  // The distinct GTINs are split by match key into this many parts, each taken apart.
  static constexpr std::size_t table_parts = 16;

  // Partition buffers without a budget: they never spill.
  explicit AuditState(std::size_t limit) noexcept : limit_(limit) {}
  // Partition buffers within `budget`, shared by the states of one run.
  AuditState(std::size_t limit, std::shared_ptr<MemoryBudget> budget) noexcept
      : limit_(limit), distinct_(std::move(budget)) {}

  // Counts one cell. Its GTIN goes to the partitions through small buffers; `flush` empties
  // them, and must run before a merge or a read. Throws bad_alloc, system_error (spilling).
  void add(std::string_view cell, std::uint64_t row);
  void flush();

  // Takes over part `part` of `other`'s distinct GTINs (counted later, by `settle` or
  // `merge_states`). Not on several threads at once.
  void merge_table_part(AuditState& other, std::size_t part);
  // Merges `other` (its table parts taken already or not) into this state.
  void merge(AuditState&& other);

  // Calls f(value, count, first_row) for each distinct GTIN counted so far (flushed).
  // Throws bad_alloc, system_error.
  template <class F>
  void for_each_distinct(F&& f) const {
    GtinPartitions::Counter counter;
    for (std::size_t part = 0; part < GtinPartitions::partition_count; ++part) {
      distinct_.count(part, counter);
      counter.for_each([&](std::uint64_t value, std::uint64_t count, std::uint64_t first_row,
                           bool) { f(value, count, first_row); });
    }
  }
  // Counts the GTIN `value` `count` times, first seen on `first_row`, as a merge would (the
  // rows and the tallies are not touched). Throws as `add`.
  void add_distinct(std::uint64_t value, std::uint64_t count, std::uint64_t first_row);

  // A second reading can often be spared: one state keeps the cells it counts first (the
  // head: `keep_head()` before its first `add`); once they are counted, `head_keys()` ends
  // the head and gives their match keys, and every state (that one included) `watch`es them
  // from then on, keeping the rows of the GTINs of those keys. When every GTIN the report
  // shows has a watched key, `settle` finds all its rows there. A head of more than
  // `head_capacity` GTIN cells, or a state that counted cells before it watched, spares
  // nothing (the result is the same either way).
  static constexpr std::size_t head_capacity = 65536;
  void keep_head() noexcept;
  [[nodiscard]] std::shared_ptr<const WatchedKeys> head_keys();
  void watch(std::shared_ptr<const WatchedKeys> keys);

  // Finds the repeats and collisions in the partitions and chooses the GTINs shown:
  // the `limit` repeated GTINs first seen on the lowest rows, the `limit` keys likewise; and
  // their rows, when the watched keys hold them. Runs once, after the last merge; counts the
  // partitions on this thread unless `merge_states` did.
  void settle();
  // Whether a second reading must find the rows of the GTINs shown.
  [[nodiscard]] bool wants_examples() const noexcept;
  // Takes in the rows a (merged) second reading found.
  void take(ExampleReading&& reading);

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::uint64_t gtins() const noexcept { return gtins_; }
  [[nodiscard]] const Tally& refused(Reason reason) const noexcept {
    return refused_[static_cast<std::size_t>(reason)];
  }
  [[nodiscard]] const Tally& cleaned() const noexcept { return cleaned_; }
  [[nodiscard]] const Tally& cleaning(Cleaning kind) const noexcept {
    return cleaning_[static_cast<std::size_t>(kind)];
  }
  [[nodiscard]] std::uint64_t encoding(Encoding encoding) const noexcept {
    return encodings_[static_cast<std::size_t>(encoding)];
  }
  // The allocations that occurred, in the order first seen, with their counts.
  [[nodiscard]] std::vector<std::pair<Allocation, std::uint64_t>> allocations() const;
  [[nodiscard]] const Tally& wrong_check_digits() const noexcept { return wrong_check_digits_; }
  [[nodiscard]] const Tally& guess(Guess guess) const noexcept {
    return guesses_[static_cast<std::size_t>(guess)];
  }
  // The GTIN cells whose reading threw information away (lost_information), by what it lost.
  [[nodiscard]] const Tally& lost(Loss loss) const noexcept {
    return lost_[static_cast<std::size_t>(loss)];
  }
  // The refused cells, and those that lost information, that a hint names.
  [[nodiscard]] const Tally& hinted(Hint hint) const noexcept {
    return hints_[static_cast<std::size_t>(hint)];
  }
  // After `settle`:
  [[nodiscard]] std::uint64_t distinct_gtins() const noexcept { return distinct_count_; }
  [[nodiscard]] Spread repeated() const noexcept { return repeated_; }
  [[nodiscard]] Spread colliding() const noexcept { return colliding_; }
  [[nodiscard]] const std::vector<Shown>& repeats() const noexcept { return repeats_; }
  [[nodiscard]] const std::vector<KeyGroup>& groups() const noexcept { return groups_; }

 private:
  friend class ExampleReading;
  friend void merge_states(std::vector<AuditState>& states, Workers& workers, unsigned threads);
  friend struct AuditCodec;  // writes and reads the counts (tallio/audit_codec.hpp)

  static constexpr std::uint64_t no_gtin = ~std::uint64_t{0};
  // Counts the partitions: the distinct GTINs, the repeats and collisions and the lowest of
  // them, the partitions on `workers` when given.
  void count_partitions(Workers* workers, unsigned threads);
  // Counts one cell but for the partitions; its GTIN's value, or no_gtin.
  std::uint64_t tally(std::string_view cell, std::uint64_t row);
  // Counts what the GTIN `gtin` of `cell` is (encoding, allocation, check digit, guesses);
  // its value.
  std::uint64_t count_gtin(const Gtin14& gtin, std::string_view cell, std::uint64_t row);

  // A GTIN cell kept by the head or the watch.
  struct Seen {
    std::uint64_t value;
    Example example;
  };
  enum class Watching : std::uint8_t { nothing, head, keys };
  void keep(std::uint64_t value, std::uint64_t row, std::string_view raw);
  // The rows of `value` the head and the watch kept, the `limit` lowest.
  [[nodiscard]] std::vector<Example> kept_rows(std::uint64_t value) const;

  std::size_t limit_;
  Watching watching_ = Watching::nothing;
  bool spares_ = true;  // no cell was counted unkept, and the head held them all
  std::vector<Seen> head_;
  std::shared_ptr<const WatchedKeys> keys_;
  std::vector<std::vector<Seen>> watched_;  // by key index
  std::uint64_t rows_ = 0;
  std::uint64_t gtins_ = 0;
  std::array<Tally, reason_codes.size()> refused_;
  Tally cleaned_;
  std::array<Tally, cleaning_names.size()> cleaning_;
  std::array<std::uint64_t, encoding_names.size()> encodings_{};
  std::array<std::uint64_t, allocation_names.size()> allocations_{};
  std::array<std::uint64_t, allocation_names.size()> allocation_first_rows_{};
  Tally wrong_check_digits_;
  std::array<Tally, guess_names.size()> guesses_;
  std::array<Tally, loss_codes.size()> lost_;
  std::array<Tally, hint_codes.size()> hints_;
  GtinPartitions distinct_;
  bool counted_ = false;  // the partitions were counted since the last GTIN came
  std::uint64_t distinct_count_ = 0;

  Spread repeated_, colliding_;
  std::vector<Shown> repeats_;
  std::vector<KeyGroup> groups_;
};

// The second reading of the audit: the cells on the lowest rows of each GTIN the report
// shows, gathered as the cells come (rows rising within one reading, as for AuditState).
class ExampleReading {
 public:
  // A reading for the GTINs `state` (settled) shows.
  explicit ExampleReading(const AuditState& state);
  // Looks at one cell; allocates only for a cell it keeps.
  void add(std::string_view cell, std::uint64_t row);
  // Keeps the lowest rows of this reading and `other` (a reading of the same state).
  void merge(ExampleReading&& other);
  // Whether every GTIN shown has all the rows it is shown with.
  [[nodiscard]] bool complete() const noexcept { return missing_ == 0; }

 private:
  friend class AuditState;
  std::size_t limit_;
  std::vector<std::uint64_t> values_;  // sorted
  std::vector<std::uint64_t> wanted_;  // rows each value is shown with: min(count, limit)
  std::vector<std::vector<Example>> found_;
  std::size_t missing_ = 0;  // values that have fewer rows than wanted
};

}  // namespace tallio
