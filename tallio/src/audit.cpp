// The audit counts: the tallies, the table of distinct GTINs, merging, and the rows shown.
#include "tallio/audit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tallio/heuristics.hpp"

namespace tallio {

std::uint64_t gtin_value(const Gtin14& gtin) noexcept {
  std::uint64_t value = 0;
  for (const char c : gtin.as_str()) value = value * 10 + static_cast<std::uint64_t>(c - '0');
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

template <class T>
LargeArray<T>::LargeArray(std::size_t count) : bytes_(count * sizeof(T)) {
#if defined(__linux__)
  // Arrays of a huge page or more start on a huge page's boundary, so that the system can
  // back them with huge pages from the first byte: a little more is mapped, the ends given
  // back.
  constexpr std::size_t huge = std::size_t{2} << 20;
  const std::size_t extra = bytes_ >= huge ? huge : 0;
  void* memory =
      mmap(nullptr, bytes_ + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<char*>(memory);
  if (extra != 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (huge - address % huge) % huge;
    if (head != 0) munmap(start, head);
    if (extra - head != 0) munmap(start + head + bytes_, extra - head);
    start += head;
  }
  madvise(start, bytes_, MADV_HUGEPAGE);  // a request: without it the pages are small
  data_ = reinterpret_cast<T*>(start);
#else
  data_ = static_cast<T*>(::operator new(bytes_));
  std::memset(data_, 0, bytes_);
#endif
}

template <class T>
void LargeArray<T>::release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  munmap(data_, bytes_);
#else
  ::operator delete(data_);
#endif
  data_ = nullptr;
  bytes_ = 0;
}

template class LargeArray<GtinTable::Entry>;
template class LargeArray<std::uint32_t>;
template class LargeArray<std::uint8_t>;

std::pair<std::size_t, std::size_t> GtinTable::locate(std::size_t i) noexcept {
  const std::size_t shifted = i + (std::size_t{1} << first_block_bits);
  const auto width = static_cast<std::size_t>(std::bit_width(shifted));
  const std::size_t block = width - first_block_bits - 1;
  return {block, shifted - (std::size_t{1} << (width - 1))};
}

std::size_t GtinTable::home(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits_));
}

std::uint8_t GtinTable::fingerprint(std::uint64_t key) noexcept {
  return static_cast<std::uint8_t>((key * 0xC2B2AE3D27D4EB4Fu) >> 56);
}

void GtinTable::grow() {
  const std::size_t bits = bits_ == 0 ? 10 : bits_ + 1;
  const std::size_t capacity = std::size_t{1} << bits;
  // The old index goes before the new one is made: less at the peak, and the entries alone
  // say where everything goes.
  slots_.release();
  prints_.release();
  slots_ = LargeArray<std::uint32_t>(capacity);
  prints_ = LargeArray<std::uint8_t>(capacity);
  bits_ = bits;
  const std::size_t mask = capacity - 1;
  // In insertion order, so each key's run keeps its GTINs in that order; the slots a few
  // entries ahead are asked for early, as in AuditState::flush.
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < size_; ++i) {
    if (i + ahead < size_) __builtin_prefetch(&slots_[home((*this)[i + ahead].value() / 10)]);
    const std::uint64_t key = (*this)[i].value() / 10;
    std::size_t slot = home(key);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
    prints_[slot] = fingerprint(key);
  }
}

bool GtinTable::add(std::uint64_t value, std::uint64_t row, std::uint64_t count) {
  // At most 65% full: a longer run would cost more probes than the memory saves.
  if (bits_ == 0 || (size_ + 1) * 100 > (std::size_t{65} << bits_)) grow();
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  bool shares_key = false;
  std::size_t slot = home(key);
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (prints_[slot] != print) continue;
    Entry& entry = at(slots_[slot] - 1);
    const std::uint64_t other = entry.value();
    if (other == value) {
      entry.count += count;
      entry.first_row = std::min(entry.first_row, row);
      return false;
    }
    // Flagged before the run is known to lack `value`: had it been there, the two would
    // have been flagged when the later of them came.
    if (other / 10 == key) {
      entry.word |= collides_bit;
      shares_key = true;
    }
  }
  if (size_ >= none - 1) throw std::length_error("more than 4294967294 distinct GTINs");
  const std::size_t index = size_;
  if (locate(index).second == 0) {
    blocks_.emplace_back(std::size_t{1} << (first_block_bits + blocks_.size()));
  }
  ++size_;
  at(index) = {value | (shares_key ? collides_bit : 0), count, row};
  slots_[slot] = static_cast<std::uint32_t>(index + 1);
  prints_[slot] = print;
  return true;
}

void GtinTable::prefetch(std::uint64_t value) const noexcept {
  if (bits_ == 0) return;
  const std::size_t slot = home(value / 10);
  __builtin_prefetch(&slots_[slot]);
  __builtin_prefetch(&prints_[slot]);
}

void GtinTable::prefetch_entry(std::uint64_t value) const noexcept {
  if (bits_ == 0) return;
  const std::uint64_t key = value / 10;
  const std::size_t slot = home(key);
  if (slots_[slot] != 0 && prints_[slot] == fingerprint(key)) {
    __builtin_prefetch(&(*this)[slots_[slot] - 1]);
  }
}

std::uint32_t GtinTable::find(std::uint64_t value) const noexcept {
  if (bits_ == 0) return none;
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  for (std::size_t slot = home(key); slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (prints_[slot] == print && (*this)[slots_[slot] - 1].value() == value) {
      return slots_[slot] - 1;
    }
  }
  return none;
}

void GtinTable::key_members(std::uint64_t value, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (bits_ == 0) return;
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  for (std::size_t slot = home(key); slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (prints_[slot] == print && (*this)[slots_[slot] - 1].value() / 10 == key) {
      out.push_back(slots_[slot] - 1);
    }
  }
  std::sort(out.begin(), out.end());
}

void GtinTable::clear() noexcept {
  blocks_.clear();
  blocks_.shrink_to_fit();
  slots_.release();
  prints_.release();
  size_ = 0;
  bits_ = 0;
}

namespace {

std::size_t key_slot(std::uint64_t key, std::size_t mask) noexcept {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> 40) & mask;
}

}  // namespace

WatchedKeys::WatchedKeys(const std::vector<std::uint64_t>& values) {
  slots_.assign(capacity * 2, 0);
  index_.assign(capacity * 2, none);
  mask_ = capacity * 2 - 1;
  for (const std::uint64_t value : values) {
    if (size_ == capacity) break;
    const std::uint64_t key = value / 10;
    std::size_t slot = key_slot(key, mask_);
    while (slots_[slot] != 0 && slots_[slot] != key + 1) slot = (slot + 1) & mask_;
    if (slots_[slot] != 0) continue;
    slots_[slot] = key + 1;
    index_[slot] = static_cast<std::uint32_t>(size_++);
  }
}

std::uint32_t WatchedKeys::find(std::uint64_t value) const noexcept {
  const std::uint64_t key = value / 10;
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

std::size_t AuditState::part_of(std::uint64_t value) noexcept {
  static_assert(std::has_single_bit(table_parts));
  constexpr int bits = std::countr_zero(table_parts);
  return static_cast<std::size_t>(((value / 10) * 0xD6E8FEB86659FD93u) >> (64 - bits));
}

void AuditState::add(std::string_view cell, std::uint64_t row) {
  batch_text_.append(cell);
  batch_ends_.push_back(batch_text_.size());
  batch_rows_.push_back(row);
  if (batch_ends_.size() == batch) flush();
}

void AuditState::flush() {
  const std::size_t n = batch_ends_.size();
  const std::string_view text = batch_text_;
  batch_values_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = i == 0 ? 0 : batch_ends_[i - 1];
    batch_values_[i] = tally(text.substr(begin, batch_ends_[i] - begin), batch_rows_[i]);
  }
  // The table of a large file is far bigger than the caches: each lookup would wait on
  // memory. Asking a few cells ahead hides most of that wait.
  // Two steps: the slots `ahead` cells on, then the entry their home slot names half as far.
  constexpr std::size_t ahead = 32;
  auto prefetch = [&](std::size_t i) {
    const std::uint64_t value = batch_values_[i];
    if (value != no_gtin) table_[part_of(value)].prefetch(value);
  };
  auto prefetch_entry = [&](std::size_t i) {
    const std::uint64_t value = batch_values_[i];
    if (value != no_gtin) table_[part_of(value)].prefetch_entry(value);
  };
  for (std::size_t i = 0; i < n && i < ahead; ++i) prefetch(i);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + ahead < n) prefetch(i + ahead);
    if (i + ahead / 2 < n) prefetch_entry(i + ahead / 2);
    const std::uint64_t value = batch_values_[i];
    if (value == no_gtin) continue;
    table_[part_of(value)].add(value, batch_rows_[i]);
    if (limit_ != 0) {
      const std::size_t begin = i == 0 ? 0 : batch_ends_[i - 1];
      keep(value, batch_rows_[i], text.substr(begin, batch_ends_[i] - begin));
    }
  }
  batch_text_.clear();
  batch_ends_.clear();
  batch_rows_.clear();
}

std::uint64_t AuditState::tally(std::string_view cell, std::uint64_t row) {
  ++rows_;
  const Parsed parsed = parse(cell);
  const std::optional<Gtin14> gtin = parsed.gtin();
  if (!gtin) {
    refused_[static_cast<std::size_t>(*parsed.reason())].add(row, cell, limit_);
    if (const std::optional<Hint> named = hint(cell)) {
      hints_[static_cast<std::size_t>(*named)].add(row, cell, limit_);
    }
    return no_gtin;
  }
  ++gtins_;
  if (parsed.was_cleaned()) {
    cleaned_.add(row, cell, limit_);
    if (parsed.removed_whitespace()) cleaning_[0].add(row, cell, limit_);
    if (parsed.removed_separators()) cleaning_[1].add(row, cell, limit_);
    if (parsed.dropped_fraction()) cleaning_[2].add(row, cell, limit_);
  }
  const std::uint64_t value = gtin_value(*gtin);
  if (const std::optional<Loss> loss = lost_information(parsed)) {
    lost_[static_cast<std::size_t>(*loss)].add(row, cell, limit_, value);
    if (const std::optional<Hint> named = hint(cell)) {
      hints_[static_cast<std::size_t>(*named)].add(row, cell, limit_);
    }
  }
  ++encodings_[static_cast<std::size_t>(gtin->encoding())];
  const auto allocation = static_cast<std::size_t>(gtin->allocation());
  if (allocations_[allocation]++ == 0) allocation_first_rows_[allocation] = row;
  if (!gtin->check_digit_is_valid()) wrong_check_digits_.add(row, cell, limit_, value);
  if (looks_like_internal_code(*gtin)) guesses_[0].add(row, cell, limit_, value);
  if (measure_field_looks_zeroed(*gtin)) guesses_[1].add(row, cell, limit_, value);
  return value;
}

void AuditState::merge_table_part(AuditState& other, std::size_t part) {
  GtinTable& mine = table_[part];
  GtinTable& theirs = other.table_[part];
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    if (i + ahead < theirs.size()) mine.prefetch(theirs[i + ahead].value());
    const GtinTable::Entry& entry = theirs[i];
    mine.add(entry.value(), entry.first_row, entry.count);
  }
  theirs.clear();
}

void AuditState::merge(AuditState&& other) {
  for (std::size_t part = 0; part < table_parts; ++part) {
    if (other.table_[part].size() != 0) merge_table_part(other, part);
  }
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

std::uint64_t AuditState::distinct_gtins() const noexcept {
  std::uint64_t n = 0;
  for (const GtinTable& part : table_) n += part.size();
  return n;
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

void AuditState::settle() {
  repeated_ = {};
  colliding_ = {};
  Lowest<Shown> repeats(limit_);
  Lowest<KeyGroup> groups(limit_);
  std::vector<std::uint32_t> members;
  for (const GtinTable& part : table_) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      const GtinTable::Entry& entry = part[i];
      if (entry.count > 1) {
        ++repeated_.items;
        repeated_.rows += entry.count;
        if (repeats.takes(entry.first_row)) {
          repeats.offer(entry.first_row, Shown{entry.value(), entry.count, entry.first_row, {}});
        }
      }
      if (!entry.collides()) continue;
      colliding_.rows += entry.count;
      // Each key once: at its member of the lowest index.
      part.key_members(entry.value(), members);
      if (members.front() != i) continue;
      ++colliding_.items;
      std::uint64_t first_row = entry.first_row;
      for (const std::uint32_t m : members) first_row = std::min(first_row, part[m].first_row);
      if (!groups.takes(first_row)) continue;
      KeyGroup group{entry.value() / 10 * 10, {}};
      for (const std::uint32_t m : members) {
        group.members.push_back(Shown{part[m].value(), part[m].count, part[m].first_row, {}});
      }
      std::sort(group.members.begin(), group.members.end(),
                [](const Shown& a, const Shown& b) { return a.first_row < b.first_row; });
      groups.offer(first_row, std::move(group));
    }
  }
  repeats_ = repeats.take();
  groups_ = groups.take();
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
