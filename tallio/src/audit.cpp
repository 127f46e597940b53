// The audit counts: the tallies, the distinct GTINs counted by partition, merging, and the
// rows shown.
#include "tallio/audit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tallio/heuristics.hpp"
#include "tallio/workers.hpp"

namespace tallio {

namespace {

// The value of eight ASCII digits as a little-endian word holds them (the first digit in the
// low byte): pairs, then fours, then all eight, each step one multiply over every lane.
std::uint64_t eight_digit_value(std::uint64_t word) noexcept {
  word -= 0x3030303030303030;
  word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FF;
  word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFF;
  return (word * 10000 + (word >> 32)) & 0xFFFFFFFF;
}

}  // namespace

std::uint64_t gtin_value(const Gtin14& gtin) noexcept {
  const std::string_view digits = gtin.as_str();
  if constexpr (std::endian::native == std::endian::little) {
    // Digits 1-6 behind two zeros, and digits 7-14.
    const auto [head, tail] = gtin.digit_words();
    return eight_digit_value((head << 16) | 0x3030) * 100000000 + eight_digit_value(tail);
  }
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

void Tally::add(std::uint64_t row, std::string_view raw, std::size_t limit, std::uint64_t gtin) {
  if (examples_.size() < limit) {
    examples_.push_back({row, std::string(raw)});
    gtins_.push_back(gtin);
  }
  ++count_;
}

void Tally::merge(Tally&& other, std::size_t limit) {
  count_ += other.count_;
  if (other.examples_.empty()) return;
  std::vector<Example> examples;
  std::vector<std::uint64_t> gtins;
  examples.reserve(std::min(limit, examples_.size() + other.examples_.size()));
  std::size_t a = 0, b = 0;
  while (examples.size() < limit && (a < examples_.size() || b < other.examples_.size())) {
    const bool mine = b == other.examples_.size() ||
                      (a < examples_.size() && examples_[a].row <= other.examples_[b].row);
    if (mine) {
      examples.push_back(std::move(examples_[a]));
      gtins.push_back(gtins_[a++]);
    } else {
      examples.push_back(std::move(other.examples_[b]));
      gtins.push_back(other.gtins_[b++]);
    }
  }
  examples_ = std::move(examples);
  gtins_ = std::move(gtins);
}

namespace {

std::size_t key_slot(std::uint64_t key, std::size_t mask) noexcept {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> 40) & mask;
}

}  // namespace

WatchedKeys::WatchedKeys(const std::vector<std::uint64_t>& values) {
  filter_.assign((std::size_t{1} << filter_bits) / 64, 0);
  slots_.assign(capacity * 2, 0);
  index_.assign(capacity * 2, none);
  mask_ = capacity * 2 - 1;
  for (const std::uint64_t value : values) {
    if (size_ == capacity) break;
    const std::uint64_t key = value / 10;
    std::size_t slot = key_slot(key, mask_);
    while (slots_[slot] != 0 && slots_[slot] != key + 1) slot = (slot + 1) & mask_;
    if (slots_[slot] != 0) continue;
    const std::size_t bit = filter_bit(key);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    slots_[slot] = key + 1;
    index_[slot] = static_cast<std::uint32_t>(size_++);
  }
}

std::uint32_t WatchedKeys::find_slot(std::uint64_t key) const noexcept {
  for (std::size_t slot = key_slot(key, mask_); slots_[slot] != 0; slot = (slot + 1) & mask_) {
    if (slots_[slot] == key + 1) return index_[slot];
  }
  return none;
}

void AuditState::keep_head() noexcept {
  if (limit_ != 0 && rows_ == 0) watching_ = Watching::head;
}

std::shared_ptr<const WatchedKeys> AuditState::head_keys() {
  if (watching_ != Watching::head) return nullptr;
  flush();
  std::vector<std::uint64_t> values;
  values.reserve(head_.size());
  for (const Seen& seen : head_) values.push_back(seen.value);
  auto keys = std::make_shared<const WatchedKeys>(values);
  watch(keys);
  return keys;
}

void AuditState::watch(std::shared_ptr<const WatchedKeys> keys) {
  if (keys == nullptr) return;
  watched_.resize(keys->size());
  keys_ = std::move(keys);
  watching_ = Watching::keys;
}

void AuditState::keep(std::uint64_t value, std::uint64_t row, std::string_view raw) {
  switch (watching_) {
    case Watching::nothing: spares_ = false; return;
    case Watching::head:
      if (head_.size() < head_capacity) {
        head_.push_back({value, {row, std::string(raw)}});
      } else {
        spares_ = false;
      }
      return;
    case Watching::keys: {
      const std::uint32_t index = keys_->find(value);
      if (index == WatchedKeys::none) return;
      std::vector<Seen>& seen = watched_[index];
      std::size_t same = 0;
      for (const Seen& s : seen) same += s.value == value ? 1 : 0;
      if (same < limit_) seen.push_back({value, {row, std::string(raw)}});
      return;
    }
  }
}

std::vector<Example> AuditState::kept_rows(std::uint64_t value) const {
  std::vector<Example> rows;
  for (const Seen& seen : head_) {
    if (seen.value == value) rows.push_back(seen.example);
  }
  const std::uint32_t index = keys_->find(value);
  if (index != WatchedKeys::none) {
    for (const Seen& seen : watched_[index]) {
      if (seen.value == value) rows.push_back(seen.example);
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const Example& a, const Example& b) { return a.row < b.row; });
  if (rows.size() > limit_) rows.resize(limit_);
  return rows;
}

void AuditState::add(std::string_view cell, std::uint64_t row) {
  const std::uint64_t value = tally(cell, row);
  if (value == no_gtin) return;
  counted_ = false;
  distinct_.add(value, row);
  if (limit_ != 0) keep(value, row, cell);
}

void AuditState::flush() { distinct_.flush(); }

void AuditState::add_distinct(std::uint64_t value, std::uint64_t count, std::uint64_t first_row) {
  counted_ = false;
  distinct_.add(value, count, first_row);
}

std::uint64_t AuditState::tally(std::string_view cell, std::uint64_t row) {
  ++rows_;
  // Most cells are 8 to 14 plain digits: nothing cleaned, nothing lost, no hint to look for.
  if (const std::optional<Gtin14> clean = clean_gtin(cell)) return count_gtin(*clean, cell, row);
  const Parsed parsed = parse(cell);
  const std::optional<Gtin14> gtin = parsed.gtin();
  if (!gtin) {
    refused_[static_cast<std::size_t>(*parsed.reason())].add(row, cell, limit_);
    if (const std::optional<Hint> named = hint(cell)) {
      hints_[static_cast<std::size_t>(*named)].add(row, cell, limit_);
    }
    return no_gtin;
  }
  if (parsed.was_cleaned()) {
    cleaned_.add(row, cell, limit_);
    if (parsed.removed_whitespace()) cleaning_[0].add(row, cell, limit_);
    if (parsed.removed_separators()) cleaning_[1].add(row, cell, limit_);
    if (parsed.dropped_fraction()) cleaning_[2].add(row, cell, limit_);
  }
  if (const std::optional<Loss> loss = lost_information(parsed)) {
    lost_[static_cast<std::size_t>(*loss)].add(row, cell, limit_, gtin_value(*gtin));
    if (const std::optional<Hint> named = hint(cell)) {
      hints_[static_cast<std::size_t>(*named)].add(row, cell, limit_);
    }
  }
  return count_gtin(*gtin, cell, row);
}

std::uint64_t AuditState::count_gtin(const Gtin14& gtin, std::string_view cell, std::uint64_t row) {
  ++gtins_;
  const std::uint64_t value = gtin_value(gtin);
  ++encodings_[static_cast<std::size_t>(gtin.encoding())];
  const Allocation allocation = gtin.allocation();
  const auto at = static_cast<std::size_t>(allocation);
  if (allocations_[at]++ == 0) allocation_first_rows_[at] = row;
  if (!gtin.check_digit_is_valid()) {
    wrong_check_digits_.add(row, cell, limit_, value);
    if (measure_field_looks_zeroed(gtin, allocation)) guesses_[1].add(row, cell, limit_, value);
  }
  if (looks_like_internal_code(gtin)) guesses_[0].add(row, cell, limit_, value);
  return value;
}

void AuditState::merge_table_part(AuditState& other, std::size_t part) {
  constexpr std::size_t per_part = GtinPartitions::partition_count / table_parts;
  flush();
  other.flush();
  counted_ = false;
  distinct_.absorb(other.distinct_, part * per_part, (part + 1) * per_part);
}

void AuditState::merge(AuditState&& other) {
  flush();
  other.flush();
  counted_ = false;
  distinct_.absorb(other.distinct_, 0, GtinPartitions::partition_count);
  rows_ += other.rows_;
  gtins_ += other.gtins_;
  for (std::size_t i = 0; i < refused_.size(); ++i) {
    refused_[i].merge(std::move(other.refused_[i]), limit_);
  }
  cleaned_.merge(std::move(other.cleaned_), limit_);
  for (std::size_t i = 0; i < cleaning_.size(); ++i) {
    cleaning_[i].merge(std::move(other.cleaning_[i]), limit_);
  }
  for (std::size_t i = 0; i < encodings_.size(); ++i) encodings_[i] += other.encodings_[i];
  for (std::size_t i = 0; i < allocations_.size(); ++i) {
    if (other.allocations_[i] == 0) continue;
    allocation_first_rows_[i] =
        allocations_[i] == 0 ? other.allocation_first_rows_[i]
                             : std::min(allocation_first_rows_[i], other.allocation_first_rows_[i]);
    allocations_[i] += other.allocations_[i];
  }
  wrong_check_digits_.merge(std::move(other.wrong_check_digits_), limit_);
  for (std::size_t i = 0; i < guesses_.size(); ++i) {
    guesses_[i].merge(std::move(other.guesses_[i]), limit_);
  }
  for (std::size_t i = 0; i < lost_.size(); ++i) lost_[i].merge(std::move(other.lost_[i]), limit_);
  for (std::size_t i = 0; i < hints_.size(); ++i) {
    hints_[i].merge(std::move(other.hints_[i]), limit_);
  }
  // The kept rows: one head among the states, every state watching the same keys.
  spares_ = spares_ && other.spares_ && (keys_ == other.keys_ || other.rows_ == 0 || rows_ == 0);
  if (keys_ == nullptr) {
    keys_ = other.keys_;
    watched_.resize(other.watched_.size());
  }
  for (Seen& seen : other.head_) head_.push_back(std::move(seen));
  if (keys_ == other.keys_) {
    for (std::size_t i = 0; i < other.watched_.size(); ++i) {
      for (Seen& seen : other.watched_[i]) watched_[i].push_back(std::move(seen));
    }
  }
  other.head_.clear();
  other.watched_.clear();
}

std::vector<std::pair<Allocation, std::uint64_t>> AuditState::allocations() const {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < allocations_.size(); ++i) {
    if (allocations_[i] != 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return allocation_first_rows_[a] < allocation_first_rows_[b];
  });
  std::vector<std::pair<Allocation, std::uint64_t>> out;
  for (const std::size_t i : order) out.emplace_back(static_cast<Allocation>(i), allocations_[i]);
  return out;
}

namespace {

// Keeps the `limit` candidates with the lowest first rows seen so far (a max-heap on the row).
template <class T>
class Lowest {
 public:
  explicit Lowest(std::size_t limit) : limit_(limit) {}
  void offer(std::uint64_t row, T&& item) {
    if (limit_ == 0) return;
    auto later = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (heap_.size() < limit_) {
      heap_.emplace_back(row, std::move(item));
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else if (row < heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.back() = {row, std::move(item)};
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
  }
  [[nodiscard]] bool takes(std::uint64_t row) const noexcept {
    return limit_ != 0 && (heap_.size() < limit_ || row < heap_.front().first);
  }
  // The candidates by rising row.
  std::vector<T> take() {
    std::sort(heap_.begin(), heap_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> out;
    for (auto& [row, item] : heap_) out.push_back(std::move(item));
    return out;
  }

 private:
  std::size_t limit_;
  std::vector<std::pair<std::uint64_t, T>> heap_;
};

}  // namespace

void AuditState::count_partitions(Workers* workers, unsigned threads) {
  flush();
  // What the workers find, each in the partitions it counts.
  struct Found {
    explicit Found(std::size_t limit) : repeats(limit), groups(limit) {}
    GtinPartitions::Counter counter;
    std::uint64_t distinct = 0;
    Spread repeated, colliding;
    Lowest<Shown> repeats;
    Lowest<KeyGroup> groups;
  };
  const std::size_t workers_used = workers == nullptr ? 1 : workers->size();
  std::vector<Found> found;
  found.reserve(workers_used);
  for (std::size_t w = 0; w < workers_used; ++w) found.emplace_back(limit_);
  auto count_part = [&](std::size_t part, unsigned worker) {
    Found& f = found[worker];
    distinct_.count(part, f.counter);
    f.distinct += f.counter.size();
    const auto [repeated, repeated_rows] = f.counter.for_each_notable(
        [&](std::uint64_t value, std::uint64_t count, std::uint64_t first_row, bool collides) {
          if (count > 1 && f.repeats.takes(first_row)) {
            f.repeats.offer(first_row, Shown{value, count, first_row, {}});
          }
          if (!collides) return;
          f.colliding.rows += count;
          // Each key once: at its lowest GTIN.
          bool lowest = true;
          f.counter.for_key(value, [&](std::uint64_t v, std::uint64_t, std::uint64_t) {
            lowest = lowest && v >= value;
          });
          if (!lowest) return;
          ++f.colliding.items;
          KeyGroup group{value / 10 * 10, {}};
          std::uint64_t group_row = first_row;
          f.counter.for_key(value, [&](std::uint64_t v, std::uint64_t c, std::uint64_t r) {
            group.members.push_back(Shown{v, c, r, {}});
            group_row = std::min(group_row, r);
          });
          if (!f.groups.takes(group_row)) return;
          std::sort(group.members.begin(), group.members.end(),
                    [](const Shown& a, const Shown& b) { return a.first_row < b.first_row; });
          f.groups.offer(group_row, std::move(group));
        });
    f.repeated.items += repeated;
    f.repeated.rows += repeated_rows;
  };
  if (workers == nullptr) {
    for (std::size_t part = 0; part < GtinPartitions::partition_count; ++part) count_part(part, 0);
  } else {
    workers->run(GtinPartitions::partition_count, count_part, threads);
  }
  distinct_count_ = 0;
  repeated_ = {};
  colliding_ = {};
  Lowest<Shown> repeats(limit_);
  Lowest<KeyGroup> groups(limit_);
  for (Found& f : found) {
    distinct_count_ += f.distinct;
    repeated_.items += f.repeated.items;
    repeated_.rows += f.repeated.rows;
    colliding_.items += f.colliding.items;
    colliding_.rows += f.colliding.rows;
    for (Shown& shown : f.repeats.take()) {
      const std::uint64_t row = shown.first_row;
      repeats.offer(row, std::move(shown));
    }
    for (KeyGroup& group : f.groups.take()) {
      const std::uint64_t row = group.members.front().first_row;
      groups.offer(row, std::move(group));
    }
  }
  repeats_ = repeats.take();
  groups_ = groups.take();
  counted_ = true;
}

void merge_states(std::vector<AuditState>& states, Workers& workers, unsigned threads) {
  if (states.empty()) return;
  workers.run(
      states.size(), [&](std::size_t i, unsigned) { states[i].flush(); }, threads);
  for (std::size_t i = 1; i < states.size(); ++i) states[0].merge(std::move(states[i]));
  states[0].count_partitions(&workers, threads);
}

void AuditState::settle() {
  if (!counted_) count_partitions(nullptr, 1);
  // The rows of the GTINs shown, when every one of them has a watched key.
  if (!spares_ || keys_ == nullptr) return;
  bool kept = true;
  for (const Shown& shown : repeats_) kept = kept && keys_->find(shown.value) != WatchedKeys::none;
  for (const KeyGroup& group : groups_) kept = kept && keys_->find(group.key) != WatchedKeys::none;
  if (!kept) return;
  for (Shown& shown : repeats_) shown.examples = kept_rows(shown.value);
  for (KeyGroup& group : groups_) {
    for (Shown& shown : group.members) shown.examples = kept_rows(shown.value);
  }
}

bool AuditState::wants_examples() const noexcept {
  auto wants = [&](const Shown& shown) {
    return shown.examples.size() < std::min<std::uint64_t>(shown.count, limit_);
  };
  for (const Shown& shown : repeats_) {
    if (wants(shown)) return true;
  }
  for (const KeyGroup& group : groups_) {
    for (const Shown& shown : group.members) {
      if (wants(shown)) return true;
    }
  }
  return false;
}

ExampleReading::ExampleReading(const AuditState& state) : limit_(state.limit_) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;  // value, rows wanted
  auto want = [&](const Shown& shown) {
    const std::uint64_t rows = std::min<std::uint64_t>(shown.count, limit_);
    if (shown.examples.size() < rows) wanted.emplace_back(shown.value, rows);
  };
  for (const Shown& shown : state.repeats_) want(shown);
  for (const KeyGroup& group : state.groups_) {
    for (const Shown& shown : group.members) want(shown);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const auto& [value, rows] : wanted) {
    values_.push_back(value);
    wanted_.push_back(rows);
    if (rows > 0) ++missing_;
  }
  found_.resize(values_.size());
}

void ExampleReading::add(std::string_view cell, std::uint64_t row) {
  if (missing_ == 0) return;
  const Parsed parsed = parse(cell);
  const std::optional<Gtin14> gtin = parsed.gtin();
  if (!gtin) return;
  const std::uint64_t value = gtin_value(*gtin);
  const auto at = std::lower_bound(values_.begin(), values_.end(), value);
  if (at == values_.end() || *at != value) return;
  const auto i = static_cast<std::size_t>(at - values_.begin());
  std::vector<Example>& found = found_[i];
  if (found.size() >= wanted_[i]) return;
  found.push_back({row, std::string(cell)});
  if (found.size() == wanted_[i]) --missing_;
}

void ExampleReading::merge(ExampleReading&& other) {
  missing_ = 0;
  for (std::size_t i = 0; i < found_.size() && i < other.found_.size(); ++i) {
    std::vector<Example>& mine = found_[i];
    std::vector<Example>& theirs = other.found_[i];
    std::vector<Example> both;
    std::merge(std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()),
               std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()),
               std::back_inserter(both),
               [](const Example& a, const Example& b) { return a.row < b.row; });
    if (both.size() > wanted_[i]) both.resize(wanted_[i]);
    mine = std::move(both);
    if (mine.size() < wanted_[i]) ++missing_;
  }
}

void AuditState::take(ExampleReading&& reading) {
  auto fill = [&](Shown& shown) {
    const auto at = std::lower_bound(reading.values_.begin(), reading.values_.end(), shown.value);
    if (at == reading.values_.end() || *at != shown.value) return;
    // A GTIN both repeated and colliding is shown twice: each gets a copy.
    shown.examples = reading.found_[static_cast<std::size_t>(at - reading.values_.begin())];
  };
  for (Shown& shown : repeats_) fill(shown);
  for (KeyGroup& group : groups_) {
    for (Shown& shown : group.members) fill(shown);
  }
}

}  // namespace tallio
