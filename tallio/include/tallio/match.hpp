// Joining two columns of GTINs on their match key: the rows of the smaller side in a hash
// table of 64-bit keys, the larger side streamed through it on several threads, and the
// kind of every pair (the same GTIN, a different check digit, a measure taken out).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallio/gtin14.hpp"
#include "tallio/variable_measure.hpp"
#include "tallio/workers.hpp"

namespace tallio {

// How a row takes part in a join, in this fixed order: a pair of rows holding the same
// GTIN; the same match key with different check digits; the same key only once the
// measure of a variable-measure number is zeroed (a scale label and its product); a row of
// one side that matches nothing on the other.
enum class MatchKind : std::uint8_t { same_gtin, check_digit, measure, left_only, right_only };

// The names of the kinds, in enumerator order.
inline constexpr std::array<std::string_view, 5> match_kind_names = {
    "same_gtin", "check_digit", "measure", "left_only", "right_only"};
static_assert(match_kind_names.size() == static_cast<std::size_t>(MatchKind::right_only) + 1);

// "same_gtin", "check_digit", ... Static text.
[[nodiscard]] constexpr std::string_view name(MatchKind kind) noexcept {
  return match_kind_names[static_cast<std::size_t>(kind)];
}

// A GTIN as the join holds it: its fourteen digits read as one number (below 10^14),
// or no_gtin for a row that holds none.
inline constexpr std::uint64_t no_gtin = ~std::uint64_t{0};
// The absent row of a left_only or right_only result.
inline constexpr std::uint64_t no_row = ~std::uint64_t{0};

// The number of a GTIN's fourteen digits.
[[nodiscard]] constexpr std::uint64_t gtin_number(const Gtin14& gtin) noexcept {
  std::uint64_t n = 0;
  for (const char c : gtin.as_str()) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// The GTIN number of one cell, read as `parse` reads it; no_gtin when it holds none.
// Never allocates.
[[nodiscard]] std::uint64_t gtin_number(std::string_view cell) noexcept;
// As gtin_number, but no_gtin for a cell whose reading threw information away
// (lost_information: a fraction other than .0, a sign): what a bulk join matches on, so that
// "4006381333931.5" never meets 4006381333931. Never allocates.
[[nodiscard]] std::uint64_t whole_gtin_number(std::string_view cell) noexcept;

// The join key of a GTIN number: its first thirteen digits as a number (the match key
// without its trailing "0"). With a region, a variable-measure number of that region is
// keyed by its form without the measure (without_measure), so a scale label meets its
// product. Never allocates.
[[nodiscard]] std::uint64_t join_key(std::uint64_t gtin, std::optional<Region> region) noexcept;

// The kind of a pair of GTIN numbers that share a join key: same_gtin, check_digit or
// measure.
[[nodiscard]] constexpr MatchKind pair_kind(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == b) return MatchKind::same_gtin;
  return a / 10 == b / 10 ? MatchKind::check_digit : MatchKind::measure;
}

// Whether the check digit a GTIN number carries is the GS1 Mod-10 check digit of its
// first thirteen digits.
[[nodiscard]] constexpr bool check_digit_is_valid(std::uint64_t gtin) noexcept {
  std::uint64_t rest = gtin / 10;
  std::uint64_t sum = 0;
  for (int position = 13; position >= 1; --position, rest /= 10) {
    sum += rest % 10 * (position % 2 == 1 ? 3 : 1);
  }
  return gtin % 10 == (10 - sum % 10) % 10;
}

// `bytes` bytes from the heap, aligned to and advised for huge pages when they are many.
// Freed with std::free. Throws std::bad_alloc.
[[nodiscard]] void* allocate_huge(std::size_t bytes);

// An allocator that asks the kernel for transparent huge pages for large blocks: a table
// probed at random addresses otherwise waits on a page walk for most probes (on a virtual
// machine, two of them), and the processor drops prefetches that miss the TLB.
template <class T>
struct HugePages {
  using value_type = T;
  HugePages() noexcept = default;
  template <class U>
  explicit HugePages(const HugePages<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(allocate_huge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  friend bool operator==(const HugePages&, const HugePages&) noexcept { return true; }
};

// The smaller side of a join: for each distinct join key, the rows that hold it, in row
// order. Built from one GTIN number per row; a row without a GTIN enters no key.
//
// Memory: 16-byte slots at most half full over the rows holding a GTIN, and 8 bytes per
// row for the rows of keys that several rows share; with the caller's 8 bytes per row of
// GTIN numbers, at most 48 bytes per row holding a GTIN. While it is built, 8 bytes more
// per such row (the rows gathered by part).
class JoinTable {
 public:
  // Builds the table over `gtins` (one GTIN number per row, no_gtin where a row holds
  // none) on up to `threads` of `workers`. The table reads `gtins` while it lives. Throws
  // std::bad_alloc when memory runs out.
  JoinTable(std::span<const std::uint64_t> gtins, std::optional<Region> region, Workers& workers,
            unsigned threads);

  // A key on more than this many built rows is wide: the join counts its pairs from its
  // GTINs rather than making them one by one.
  static constexpr std::uint64_t wide_rows = 32;
  // What probe returns, with `narrow_only`, for a wide key.
  static constexpr std::uint64_t wide = ~std::uint64_t{0};

  // Calls `f(row)` for each built row whose join key is `key`, in row order, and marks the
  // key as matched; returns how many rows there were. With `narrow_only`, a wide key is
  // neither handed on nor marked, and `wide` is returned: the one lookup tells both. Safe on
  // many threads at once. Throws what `f` throws (a key's rows already handed on stay
  // marked).
  template <class F>
  std::uint64_t probe(std::uint64_t key, F&& f, bool narrow_only = false) const
      noexcept(noexcept(f(std::uint64_t{}))) {
    const std::uint64_t h = hash(key);
    const Part& part = parts_[part_of(h)];
    std::size_t at = slot_of(h, part.slots.size());
    for (;;) {
      Slot& slot = part.slots[at];
      // Other threads may be marking the slot matched meanwhile.
      const std::atomic_ref<std::uint64_t> shared(slot.word);
      const std::uint64_t word = shared.load(std::memory_order_relaxed);
      if (word == 0) return 0;
      if ((word & key_mask) == (key | used_bit)) {
        if (narrow_only && (word & wide_bit) != 0) return wide;
        if ((word & matched_bit) == 0) shared.fetch_or(matched_bit, std::memory_order_relaxed);
        if ((word & single_bit) != 0) {
          f(slot.rows);
          return 1;
        }
        std::uint64_t count = 0;
        for (std::uint64_t i = slot.rows;; ++i) {
          const std::uint64_t entry = part.rows[i];
          f(entry & ~last_bit);
          ++count;
          if ((entry & last_bit) != 0) return count;
        }
      }
      if (++at == part.slots.size()) at = 0;
    }
  }

  // Asks the processor to bring in the slot where a probe for `key` starts: probes of
  // many keys then wait for memory together rather than one after the other.
  void prefetch(std::uint64_t key) const noexcept {
    const std::uint64_t h = hash(key);
    const Part& part = parts_[part_of(h)];
    __builtin_prefetch(part.slots.data() + slot_of(h, part.slots.size()));
  }

  // Calls `f(row)`, in row order, for each built row without a GTIN or whose key no probe
  // found, over rows [begin, end). After the probes have ended.
  template <class F>
  void for_each_unmatched(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t row = begin; row < end; ++row) {
      if ((unmatched_[row / 64] >> (row % 64) & 1) != 0 || gtins_[row] == no_gtin) f(row);
    }
  }
  // Finds the rows of the keys no probe found (for for_each_unmatched) on up to
  // `threads` of `workers`. After the probes have ended. Throws std::bad_alloc.
  void collect_unmatched(Workers& workers, unsigned threads);

  // How many built rows hold `key`; marks nothing. Never allocates.
  [[nodiscard]] std::uint64_t count(std::uint64_t key) const noexcept;
  // Whether some probe found the key of built row `row`; false for a row without a GTIN.
  // After the probes have ended.
  [[nodiscard]] bool matched(std::uint64_t row) const noexcept;

  [[nodiscard]] std::span<const std::uint64_t> gtins() const noexcept { return gtins_; }
  [[nodiscard]] std::optional<Region> region() const noexcept { return region_; }
  // The bytes the table holds (not the caller's GTIN numbers).
  [[nodiscard]] std::size_t memory() const noexcept;

 private:
  // A key (below 2^44) with its flags, or 0 for an empty slot; and either the one row of
  // its key (single_bit) or where its rows start in the part's row list.
  struct Slot {
    std::uint64_t word;
    std::uint64_t rows;
  };
  // The table is split into parts by the top bits of the hash, each built by one thread.
  struct Part {
    mutable std::vector<Slot, HugePages<Slot>> slots;
    // Rows of keys with several, each key's last marked.
    std::vector<std::uint64_t, HugePages<std::uint64_t>> rows;
  };

  static constexpr std::uint64_t used_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t matched_bit = std::uint64_t{1} << 62;
  static constexpr std::uint64_t single_bit = std::uint64_t{1} << 61;
  static constexpr std::uint64_t filled_bit = std::uint64_t{1} << 60;  // while building
  static constexpr std::uint64_t wide_bit = std::uint64_t{1} << 59;    // over wide_rows rows
  static constexpr std::uint64_t key_mask = used_bit | ((std::uint64_t{1} << 44) - 1);
  static constexpr std::uint64_t last_bit = std::uint64_t{1} << 63;

  [[nodiscard]] static constexpr std::uint64_t hash(std::uint64_t key) noexcept {
    std::uint64_t h = key * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 32);
  }
  // The part of hash `h`: its top bits.
  [[nodiscard]] std::size_t part_of(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(h >> (64 - max_part_bits)) & part_mask_;
  }
  // The slot of hash `h` among `size` slots (fewer than 2^32): the 32 bits under the
  // part's, scaled to the size.
  [[nodiscard]] static std::size_t slot_of(std::uint64_t h, std::size_t size) noexcept {
    const std::uint64_t low = (h << max_part_bits) >> 32;
    return static_cast<std::size_t>((low * size) >> 32);
  }
  [[nodiscard]] const Slot* find(std::uint64_t key) const noexcept;
  // Builds part `index` from its rows, rising.
  void build_part(std::size_t index, std::span<const std::uint64_t> rows);

  std::span<const std::uint64_t> gtins_;
  std::optional<Region> region_;
  static constexpr unsigned max_part_bits = 8;
  std::size_t part_mask_ = 0;
  std::vector<Part> parts_;
  std::vector<std::uint64_t> unmatched_;  // one bit per row, set by collect_unmatched
};

// A join's result row: a row of each side (no_row for the side that has none) and the kind.
struct MatchRow {
  std::uint64_t left;
  std::uint64_t right;
  MatchKind kind;
};

// The rows of a join's result in slices, each written by one thread, in order.
struct MatchSlices {
  std::vector<std::vector<MatchRow>> slices;
  [[nodiscard]] std::size_t size() const noexcept;
};

// Joins the GTIN numbers of two sides on their join keys, the smaller side (the right
// when both are as long) built into a JoinTable and the other streamed through it on up
// to `threads` of `workers`. Gives every pair of rows with equal keys with its kind, and every
// row that matches nothing as left_only or right_only. Rows come in the order of the
// streamed side, each followed by its matches in row order; the built side's rows that
// match nothing follow, in row order. Throws std::bad_alloc when memory runs out.
MatchSlices match(std::span<const std::uint64_t> left, std::span<const std::uint64_t> right,
                  std::optional<Region> region, Workers& workers, unsigned threads);

// The rows of `match` in the order the joined rows are written: the pairs by left row, then
// right row; then the left rows that match nothing, in row order; then the right ones.
// Throws std::bad_alloc.
[[nodiscard]] std::vector<MatchRow> joined_order(const MatchSlices& rows);

// What a join found, without its rows: the count of each kind (indexed by MatchKind), and
// the first rows of each kind in the order `match` gives them.
struct MatchSummary {
  std::array<std::uint64_t, match_kind_names.size()> counts{};
  std::array<std::vector<MatchRow>, match_kind_names.size()> examples;
  // Of the keys on many built rows (more than 32), the one that gives the most pairs: its
  // join key (no_gtin when there is none), its rows on the built side and the streamed one.
  std::uint64_t widest_key = no_gtin;
  std::uint64_t widest_built = 0;
  std::uint64_t widest_streamed = 0;
};

// A join whose other side comes a window at a time: `built` held in a table, each window
// of the other side's GTIN numbers read through it on the threads as it is added and
// counted, with the first `examples` rows of each kind kept; nothing else of the windows is
// kept. The rows of the other side are numbered from 0 across the windows. `built` and
// `workers` are used while the stream lives. Throws std::bad_alloc when memory runs out.
class MatchStream {
 public:
  MatchStream(std::span<const std::uint64_t> built, bool built_is_left,
              std::optional<Region> region, Workers& workers, unsigned threads,
              std::size_t examples);
  // The next rows of the other side.
  void add(std::span<const std::uint64_t> gtins);
  // How many rows of the other side were added.
  [[nodiscard]] std::uint64_t rows() const noexcept { return seen_; }
  // What was found so far; the first rows of each kind among them.
  [[nodiscard]] const MatchSummary& summary() const noexcept { return summary_; }
  // Adds the built side's rows that matched nothing and gives the summary. Once, last.
  MatchSummary finish();

 private:
  JoinTable table_;
  bool built_is_left_;
  Workers& workers_;
  unsigned threads_;
  std::size_t examples_;
  std::uint64_t seen_ = 0;
  MatchSummary summary_;
  // The keys on many built rows met so far: their built and streamed rows.
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> wide_;
};

}  // namespace tallio
