// The join of two GTIN columns: building the table in parts, streaming the other side.
#include "tallio/match.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tallio/parse.hpp"

namespace tallio {
namespace {

// The largest number whose fourteen digits can be a variable-measure number: digit 1 is
// "0" and digits 2 and 3 below 30 (GTIN-13 prefixes 20 to 29, GTIN-12 number system 2).
constexpr std::uint64_t last_measure_candidate = 2'999'999'999'999;

// Rows whose slots are fetched together before they are probed.
constexpr std::size_t prefetch_block = 32;
// A key no GTIN has: join keys are below 10^13.
constexpr std::uint64_t no_key = ~std::uint64_t{0};

// Fewer rows than this per thread are not worth a thread of their own.
constexpr std::size_t min_rows_per_thread = 32 * 1024;

// The Gtin14 of a GTIN number.
Gtin14 gtin_of(std::uint64_t number) noexcept {
  char digits[14];
  for (int i = 13; i >= 0; --i, number /= 10) {
    digits[i] = static_cast<char>('0' + number % 10);
  }
  return *parse(std::string_view(digits, 14)).gtin();  // fourteen digits are always a GTIN
}

// Rows [begin, end) of `count` split into `workers` runs of about the same length.
struct Run {
  std::size_t begin;
  std::size_t end;
};
Run run_of(std::size_t count, std::size_t workers, std::size_t w) noexcept {
  const std::size_t share = (count + workers - 1) / workers;
  return {std::min(count, w * share), std::min(count, (w + 1) * share)};
}
std::size_t workers_for(std::size_t rows, unsigned threads) noexcept {
  return std::clamp<std::size_t>(rows / min_rows_per_thread, 1, std::max(1u, threads));
}

// Runs `task(w)` for w in [0, count) on the workers, `count` at once where there are as
// many. Throws what the first failing task threw, once all have ended.
template <class Task>
void on_workers(Workers& workers, std::size_t count, Task&& task) {
  workers.run(count, [&](std::size_t w, unsigned) { task(w); });
}

}  // namespace

void* allocate_huge(std::size_t bytes) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  if (bytes < 2 * huge) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t size = (bytes + huge - 1) / huge * huge;
  void* p = std::aligned_alloc(huge, size);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
  return p;
}

std::uint64_t gtin_number(std::string_view cell) noexcept {
  const auto gtin = parse(cell).gtin();
  return gtin ? gtin_number(*gtin) : no_gtin;
}

std::uint64_t whole_gtin_number(std::string_view cell) noexcept {
  const Parsed parsed = parse(cell);
  const std::optional<Gtin14> gtin = parsed.gtin();
  return gtin && !lost_information(parsed) ? gtin_number(*gtin) : no_gtin;
}

std::uint64_t join_key(std::uint64_t gtin, std::optional<Region> region) noexcept {
  if (region && gtin <= last_measure_candidate) {
    if (const auto zeroed = without_measure(gtin_of(gtin), *region)) {
      return gtin_number(*zeroed) / 10;
    }
  }
  return gtin / 10;
}

JoinTable::JoinTable(std::span<const std::uint64_t> gtins, std::optional<Region> region,
                     Workers& pool, unsigned threads)
    : gtins_(gtins), region_(region) {
  // Parts: at least one per thread, and few enough slots in each for 32-bit scaling.
  const std::size_t workers = workers_for(gtins.size(), threads);
  const std::size_t most_slots = 2 * gtins.size() + 1;
  const std::size_t by_size = most_slots / (std::size_t{1} << 31) + 1;
  const std::size_t parts = std::min<std::size_t>(std::bit_ceil(std::max(workers, by_size)),
                                                  std::size_t{1} << max_part_bits);
  part_mask_ = parts - 1;
  parts_.resize(parts);

  // How many rows holding a GTIN fall in each part, counted over runs of rows.
  std::vector<std::vector<std::size_t>> counts(workers, std::vector<std::size_t>(parts));
  on_workers(pool, workers, [&](std::size_t w) {
    const Run run = run_of(gtins.size(), workers, w);
    for (std::size_t row = run.begin; row < run.end; ++row) {
      if (gtins[row] == no_gtin) continue;
      ++counts[w][part_of(hash(join_key(gtins[row], region_)))];
    }
  });
  // The rows of each part, gathered part by part (each run's in row order after the runs
  // before), so that each part is built from its own rows rather than by every worker
  // looking at every row: where each run's rows of each part go.
  std::vector<std::size_t> first(parts + 1);
  for (std::size_t p = 0; p < parts; ++p) {
    first[p + 1] = first[p];
    for (const auto& c : counts) first[p + 1] += c[p];
  }
  for (std::size_t p = 0, at = 0; p < parts; ++p, at = 0) {
    for (auto& c : counts) {
      const std::size_t n = c[p];
      c[p] = first[p] + at;
      at += n;
    }
  }
  std::vector<std::uint64_t> by_part(first[parts]);
  on_workers(pool, workers, [&](std::size_t w) {
    const Run run = run_of(gtins.size(), workers, w);
    std::vector<std::size_t>& next = counts[w];
    for (std::size_t row = run.begin; row < run.end; ++row) {
      if (gtins[row] == no_gtin) continue;
      by_part[next[part_of(hash(join_key(gtins[row], region_)))]++] = row;
    }
  });
  // Each worker builds the parts p with p % workers == w, so no part is shared.
  on_workers(pool, std::min(workers, parts), [&](std::size_t w) {
    for (std::size_t p = w; p < parts; p += std::min(workers, parts)) {
      build_part(
          p, std::span<const std::uint64_t>(by_part).subspan(first[p], first[p + 1] - first[p]));
    }
  });
}

void JoinTable::build_part(std::size_t index, std::span<const std::uint64_t> rows_of_part) {
  Part& part = parts_[index];
  // At most half full: a miss then probes about two and a half slots.
  part.slots.assign(std::max<std::size_t>(2 * rows_of_part.size(), 4), Slot{0, 0});
  auto& slots = part.slots;
  const auto slot_for = [&](std::uint64_t key) -> Slot& {
    const std::uint64_t h = hash(key);
    std::size_t at = slot_of(h, slots.size());
    for (;;) {
      Slot& slot = slots[at];
      if (slot.word == 0 || (slot.word & key_mask) == (key | used_bit)) return slot;
      if (++at == slots.size()) at = 0;
    }
  };
  // Calls `f(row, key)` for the rows of this part, forwards or backwards, fetching the
  // slots of a block of rows together.
  const auto for_each_row = [&](bool backwards, auto&& f) {
    std::array<std::uint64_t, prefetch_block> rows, keys;
    std::size_t n = 0;
    const auto flush = [&] {
      for (std::size_t i = 0; i < n; ++i) f(rows[i], keys[i]);
      n = 0;
    };
    for (std::size_t i = 0; i < rows_of_part.size(); ++i) {
      const std::uint64_t row = rows_of_part[backwards ? rows_of_part.size() - 1 - i : i];
      const std::uint64_t key = join_key(gtins_[row], region_);
      const std::uint64_t h = hash(key);
      __builtin_prefetch(slots.data() + slot_of(h, slots.size()));
      rows[n] = row;
      keys[n] = key;
      if (++n == prefetch_block) flush();
    }
    flush();
  };
  // Each key's row count, held in `rows` for now.
  for_each_row(false, [&](std::uint64_t, std::uint64_t key) {
    Slot& slot = slot_for(key);
    if (slot.word == 0) slot.word = key | used_bit;
    ++slot.rows;
  });
  // A key of one row keeps it in its slot; the others get a run of the row list, and
  // `rows` points past its end until the run is filled from the back.
  std::size_t listed = 0;
  for (Slot& slot : slots) {
    if (slot.word == 0) continue;
    if (slot.rows == 1) {
      slot.word |= single_bit;
    } else {
      if (slot.rows > wide_rows) slot.word |= wide_bit;
      listed += slot.rows;
      slot.rows = listed;
    }
  }
  part.rows.resize(listed);
  for_each_row(true, [&](std::uint64_t row, std::uint64_t key) {
    Slot& slot = slot_for(key);
    if ((slot.word & single_bit) != 0) {
      slot.rows = row;
      return;
    }
    // Filled from the back, so the first row met is the run's last.
    const bool last = (slot.word & filled_bit) == 0;
    slot.word |= filled_bit;
    part.rows[--slot.rows] = row | (last ? last_bit : 0);
  });
}

const JoinTable::Slot* JoinTable::find(std::uint64_t key) const noexcept {
  const std::uint64_t h = hash(key);
  const Part& part = parts_[part_of(h)];
  std::size_t at = slot_of(h, part.slots.size());
  for (;;) {
    const Slot& slot = part.slots[at];
    if (slot.word == 0) return nullptr;
    if ((slot.word & key_mask) == (key | used_bit)) return &slot;
    if (++at == part.slots.size()) at = 0;
  }
}

std::uint64_t JoinTable::count(std::uint64_t key) const noexcept {
  const Slot* slot = find(key);
  if (slot == nullptr) return 0;
  if ((slot->word & single_bit) != 0) return 1;
  const Part& part = parts_[part_of(hash(key))];
  std::uint64_t n = 1;
  for (std::size_t i = slot->rows; (part.rows[i] & last_bit) == 0; ++i) ++n;
  return n;
}

bool JoinTable::matched(std::uint64_t row) const noexcept {
  if (row >= gtins_.size() || gtins_[row] == no_gtin) return false;
  const Slot* slot = find(join_key(gtins_[row], region_));
  return slot != nullptr && (slot->word & matched_bit) != 0;
}

void JoinTable::collect_unmatched(Workers& pool, unsigned threads) {
  unmatched_.assign(gtins_.size() / 64 + 1, 0);
  const std::size_t workers = std::min<std::size_t>(parts_.size(), threads == 0 ? 1 : threads);
  on_workers(pool, workers, [&](std::size_t w) {
    const auto mark = [&](std::uint64_t row) {
      std::atomic_ref<std::uint64_t>(unmatched_[row / 64])
          .fetch_or(std::uint64_t{1} << (row % 64), std::memory_order_relaxed);
    };
    for (std::size_t p = w; p < parts_.size(); p += workers) {
      const Part& part = parts_[p];
      for (const Slot& slot : part.slots) {
        if (slot.word == 0 || (slot.word & matched_bit) != 0) continue;
        if ((slot.word & single_bit) != 0) {
          mark(slot.rows);
          continue;
        }
        for (std::size_t i = slot.rows;; ++i) {
          mark(part.rows[i] & ~last_bit);
          if ((part.rows[i] & last_bit) != 0) break;
        }
      }
    }
  });
}

std::size_t JoinTable::memory() const noexcept {
  std::size_t bytes = parts_.capacity() * sizeof(Part) + unmatched_.capacity() * 8;
  for (const Part& part : parts_) {
    bytes += part.slots.capacity() * sizeof(Slot) + part.rows.capacity() * sizeof(std::uint64_t);
  }
  return bytes;
}

std::size_t MatchSlices::size() const noexcept {
  std::size_t n = 0;
  for (const auto& slice : slices) n += slice.size();
  return n;
}

namespace {

// The streamed rows [begin, end) of `streamed` (whose first row is row `offset` of its side)
// probed through `table` over the built side `built`, each result row handed to `out.add`.
template <class Sink>
void stream_rows(const JoinTable& table, std::span<const std::uint64_t> built,
                 std::span<const std::uint64_t> streamed, std::uint64_t offset, bool build_left,
                 std::optional<Region> region, std::size_t begin, std::size_t end, Sink& out) {
  const MatchKind streamed_only = build_left ? MatchKind::right_only : MatchKind::left_only;
  std::array<std::uint64_t, prefetch_block> keys;
  for (std::size_t first = begin; first < end; first += prefetch_block) {
    const std::size_t n = std::min(prefetch_block, end - first);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t gtin = streamed[first + i];
      keys[i] = gtin == no_gtin ? no_key : join_key(gtin, region);
      if (keys[i] != no_key) table.prefetch(keys[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t gtin = streamed[first + i];
      const std::uint64_t row = offset + first + i;
      const auto pair = [&](std::uint64_t other) {
        const MatchKind kind = pair_kind(gtin, built[other]);
        out.add(build_left ? MatchRow{other, row, kind} : MatchRow{row, other, kind});
      };
      std::uint64_t found = 0;
      if constexpr (requires { out.spread; }) {
        // One lookup for the rows and whether the key is wide; a wide key's pairs are
        // counted in bulk once its kinds have their examples, else made.
        if (keys[i] != no_key) found = table.probe(keys[i], pair, true);
        if (found == JoinTable::wide) {
          if (out.counted_in_bulk(table, built, keys[i], gtin)) continue;
          found = table.probe(keys[i], pair);
        }
      } else {
        if (keys[i] != no_key) found = table.probe(keys[i], pair);
      }
      if (found == 0) {
        out.add(build_left ? MatchRow{no_row, row, streamed_only}
                           : MatchRow{row, no_row, streamed_only});
      }
    }
  }
}

// The streamed side's rows of `streamed` on the threads, then (`finish`) the built side's
// unmatched rows, handed to `sinks`, one a slice, each slice a copy of `blank`, in order.
template <class Sink>
void stream_slices(const JoinTable& table, std::span<const std::uint64_t> streamed,
                   std::uint64_t offset, bool build_left, Workers& pool, unsigned threads,
                   const Sink& blank, std::vector<Sink>& sinks) {
  const std::size_t workers = workers_for(streamed.size(), threads);
  const std::size_t first = sinks.size();
  sinks.resize(first + workers, blank);
  on_workers(pool, workers, [&](std::size_t w) {
    const Run run = run_of(streamed.size(), workers, w);
    sinks[first + w].reserve(run.end - run.begin);
    stream_rows(table, table.gtins(), streamed, offset, build_left, table.region(), run.begin,
                run.end, sinks[first + w]);
  });
}

template <class Sink>
void unmatched_slices(JoinTable& table, bool build_left, Workers& pool, unsigned threads,
                      const Sink& blank, std::vector<Sink>& sinks) {
  const MatchKind built_only = build_left ? MatchKind::left_only : MatchKind::right_only;
  const std::size_t rows = table.gtins().size();
  const std::size_t workers = workers_for(rows, threads);
  const std::size_t first = sinks.size();
  sinks.resize(first + workers, blank);
  table.collect_unmatched(pool, threads);
  on_workers(pool, workers, [&](std::size_t w) {
    const Run run = run_of(rows, workers, w);
    table.for_each_unmatched(run.begin, run.end, [&](std::uint64_t row) {
      sinks[first + w].add(build_left ? MatchRow{row, no_row, built_only}
                                      : MatchRow{no_row, row, built_only});
    });
  });
}

// The join itself, its result rows handed to `sinks[slice].add(row)`, one sink per slice
// (each a copy of `blank`): the streamed side's slices, then the built side's.
template <class Sink>
void join(std::span<const std::uint64_t> left, std::span<const std::uint64_t> right,
          std::optional<Region> region, Workers& pool, unsigned threads, const Sink& blank,
          std::vector<Sink>& sinks) {
  const bool build_left = left.size() < right.size();
  JoinTable table(build_left ? left : right, region, pool, threads);
  sinks.clear();
  stream_slices(table, build_left ? right : left, 0, build_left, pool, threads, blank, sinks);
  unmatched_slices(table, build_left, pool, threads, blank, sinks);
}

// Keeps every row.
struct Rows {
  std::vector<MatchRow> rows;
  void reserve(std::size_t n) { rows.reserve(n); }
  void add(const MatchRow& row) { rows.push_back(row); }
};

// Counts the rows of each kind and keeps the first `limit` of each.
// Counts the kinds, keeping the first `limit` rows of each. The pairs of a key on many built
// rows (a placeholder code shared by both sides) are counted from the GTINs of its rows once
// the kinds they fall in have all their examples, never made one by one: a join of two sides
// that share one code on n and m rows costs n + m, not n * m.
struct Tally {
  std::size_t limit = 0;
  MatchSummary summary;
  // Each wide key met (on more than JoinTable::wide_rows built rows): its rows' GTINs, each
  // with its row count, and the streamed rows that met it.
  struct Spread {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gtins;
    std::uint64_t built = 0;
    std::uint64_t streamed = 0;
  };
  std::unordered_map<std::uint64_t, Spread> spread;

  void reserve(std::size_t) noexcept {}
  void add(const MatchRow& row) {
    const auto k = static_cast<std::size_t>(row.kind);
    ++summary.counts[k];
    if (summary.examples[k].size() < limit) summary.examples[k].push_back(row);
  }
  // Counts the pairs of streamed `gtin` of wide join key `key` when every kind they fall in
  // has its examples; false to have them made.
  bool counted_in_bulk(const JoinTable& table, std::span<const std::uint64_t> built,
                       std::uint64_t key, std::uint64_t gtin) {
    auto found = spread.find(key);
    if (found == spread.end()) {
      std::vector<std::uint64_t> gtins;
      table.probe(key, [&](std::uint64_t other) { gtins.push_back(built[other]); });
      std::sort(gtins.begin(), gtins.end());
      Spread made;
      made.built = gtins.size();
      for (const std::uint64_t g : gtins) {
        if (made.gtins.empty() || made.gtins.back().first != g) made.gtins.emplace_back(g, 0);
        ++made.gtins.back().second;
      }
      found = spread.emplace(key, std::move(made)).first;
    }
    ++found->second.streamed;
    for (const auto& [other, rows] : found->second.gtins) {
      const auto k = static_cast<std::size_t>(pair_kind(gtin, other));
      if (summary.examples[k].size() < limit) return false;
    }
    for (const auto& [other, rows] : found->second.gtins) {
      summary.counts[static_cast<std::size_t>(pair_kind(gtin, other))] += rows;
    }
    return true;
  }
};

}  // namespace

MatchSlices match(std::span<const std::uint64_t> left, std::span<const std::uint64_t> right,
                  std::optional<Region> region, Workers& workers, unsigned threads) {
  std::vector<Rows> sinks;
  join(left, right, region, workers, threads, Rows{}, sinks);
  MatchSlices out;
  for (Rows& sink : sinks) out.slices.push_back(std::move(sink.rows));
  return out;
}

std::vector<MatchRow> joined_order(const MatchSlices& rows) {
  std::vector<MatchRow> out;
  out.reserve(rows.size());
  // The three places in turn; in each, the join gives its rows nearly always in order
  // already (the streamed side's rows rising, each followed by its matches rising), so a
  // place is sorted only when it is not: the pairs when the left side was the built one.
  const auto place_of = [](MatchKind kind) {
    return kind == MatchKind::left_only ? 1 : kind == MatchKind::right_only ? 2 : 0;
  };
  const auto before = [](const MatchRow& a, const MatchRow& b) {
    return a.left != b.left ? a.left < b.left : a.right < b.right;
  };
  for (int place = 0; place < 3; ++place) {
    const std::size_t first = out.size();
    for (const auto& slice : rows.slices) {
      for (const MatchRow& row : slice) {
        if (place_of(row.kind) == place) out.push_back(row);
      }
    }
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
    if (!std::is_sorted(begin, out.end(), before)) std::sort(begin, out.end(), before);
  }
  return out;
}

namespace {

// Adds the slices' counts and first rows to `out`, in the slices' order.
void fold(std::vector<Tally>& slices, std::size_t examples, MatchSummary& out) {
  for (Tally& slice : slices) {
    for (std::size_t k = 0; k < out.counts.size(); ++k) {
      out.counts[k] += slice.summary.counts[k];
      for (const MatchRow& row : slice.summary.examples[k]) {
        if (out.examples[k].size() < examples) out.examples[k].push_back(row);
      }
    }
  }
  slices.clear();
}

}  // namespace

MatchStream::MatchStream(std::span<const std::uint64_t> built, bool built_is_left,
                         std::optional<Region> region, Workers& workers, unsigned threads,
                         std::size_t examples)
    : table_(built, region, workers, threads),
      built_is_left_(built_is_left),
      workers_(workers),
      threads_(threads),
      examples_(examples) {}

void MatchStream::add(std::span<const std::uint64_t> gtins) {
  std::vector<Tally> slices;
  stream_slices(table_, gtins, seen_, built_is_left_, workers_, threads_, Tally{examples_, {}, {}},
                slices);
  for (const Tally& slice : slices) {
    for (const auto& [key, spread] : slice.spread) {
      auto& [built, streamed] = wide_[key];
      built = spread.built;
      streamed += spread.streamed;
    }
  }
  fold(slices, examples_, summary_);
  seen_ += gtins.size();
}

MatchSummary MatchStream::finish() {
  std::vector<Tally> slices;
  unmatched_slices(table_, built_is_left_, workers_, threads_, Tally{examples_, {}, {}}, slices);
  fold(slices, examples_, summary_);
  // The widest key: the most pairs, the lowest key among equals (the map's order is none).
  for (const auto& [key, rows] : wide_) {
    const auto [built, streamed] = rows;
    const std::uint64_t best = summary_.widest_built * summary_.widest_streamed;
    if (built * streamed > best || (built * streamed == best && key < summary_.widest_key)) {
      summary_.widest_key = key;
      summary_.widest_built = built;
      summary_.widest_streamed = streamed;
    }
  }
  return std::move(summary_);
}

}  // namespace tallio
