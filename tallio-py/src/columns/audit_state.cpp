// The counts of a column audit: the tallies, the table of distinct GTINs and the rows shown.
#include "audit_state.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tallio/heuristics.hpp"

namespace tallio::py::columns {

void Tally::add(std::uint64_t row, std::string_view raw, std::size_t limit, std::uint64_t gtin) {
  if (examples.size() < limit) {
    examples.push_back({row, std::string(raw)});
    gtins.push_back(gtin);
  }
  ++count;
}

template <class T>
LargeArray<T>::LargeArray(std::size_t count) : bytes_(count * sizeof(T)) {
#if defined(__linux__)
  void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  madvise(memory, bytes_, MADV_HUGEPAGE);  // a request: without it the pages are small
  data_ = static_cast<T*>(memory);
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
}

template class LargeArray<GtinTable::Entry>;
template class LargeArray<std::uint32_t>;
template class LargeArray<std::uint8_t>;

std::uint64_t gtin_value(const Gtin14& gtin) noexcept {
  std::uint64_t value = 0;
  for (const char c : gtin.as_str()) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::size_t GtinTable::home(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits_));
}

std::uint8_t GtinTable::fingerprint(std::uint64_t key) noexcept {
  return static_cast<std::uint8_t>((key * 0xC2B2AE3D27D4EB4Fu) >> 56);
}

void GtinTable::grow() {
  const std::size_t bits = bits_ == 0 ? 12 : bits_ + 1;
  const std::size_t capacity = std::size_t{1} << bits;
  // The old index goes before the new one is made: less at the peak, and the entries alone
  // say where everything goes.
  slots_.release();
  prints_.release();
  slots_ = LargeArray<std::uint32_t>(capacity);
  prints_ = LargeArray<std::uint8_t>(capacity);
  bits_ = bits;
  const std::size_t mask = capacity - 1;
  // In insertion order, so each key's run keeps its GTINs in the order first seen; the
  // slots a few entries ahead are asked for early, as in AuditState::flush.
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < size_; ++i) {
    if (i + ahead < size_) {
      __builtin_prefetch(&slots_[home(((*this)[i + ahead].word & kValue) / 10)]);
    }
    const std::uint64_t key = ((*this)[i].word & kValue) / 10;
    std::size_t at = home(key);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
    prints_[at] = fingerprint(key);
  }
}

std::uint32_t GtinTable::add(std::uint64_t value, std::uint64_t row, bool& made,
                             std::vector<std::uint32_t>& same_key) {
  // At most 65% full: a longer run would cost more probes than the memory saves.
  if (bits_ == 0 || (size_ + 1) * 100 > (std::size_t{65} << bits_)) grow();
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  same_key.clear();
  std::size_t at = home(key);
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    if (prints_[at] != print) continue;
    const std::uint32_t index = slots_[at] - 1;
    Entry& entry = (*this)[index];
    const std::uint64_t other = entry.word & kValue;
    if (other == value) {
      ++entry.count;
      made = false;
      return index;
    }
    if (other / 10 == key) same_key.push_back(index);
  }
  if (size_ >= kNone) throw std::length_error("more than 4294967294 distinct GTINs");
  if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(kBlock);
  const auto index = static_cast<std::uint32_t>(size_);
  ++size_;
  (*this)[index] = {value | (same_key.empty() ? 0 : kCollides), 1, row};
  for (const std::uint32_t other : same_key) (*this)[other].word |= kCollides;
  slots_[at] = index + 1;
  prints_[at] = print;
  made = true;
  return index;
}

void GtinTable::prefetch(std::uint64_t value) const noexcept {
  if (bits_ == 0) return;
  const std::size_t at = home(value / 10);
  __builtin_prefetch(&slots_[at]);
  __builtin_prefetch(&prints_[at]);
}

void GtinTable::prefetch_entry(std::uint64_t value) const noexcept {
  if (bits_ == 0) return;
  const std::uint64_t key = value / 10;
  const std::size_t at = home(key);
  if (slots_[at] != 0 && prints_[at] == fingerprint(key))
    __builtin_prefetch(&(*this)[slots_[at] - 1]);
}

std::uint32_t GtinTable::find(std::uint64_t value) const noexcept {
  if (bits_ == 0) return kNone;
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  for (std::size_t at = home(key); slots_[at] != 0; at = (at + 1) & mask) {
    if (prints_[at] == print && ((*this)[slots_[at] - 1].word & kValue) == value) {
      return slots_[at] - 1;
    }
  }
  return kNone;
}

std::uint32_t GtinTable::first_of_key(std::uint64_t value) const noexcept {
  std::uint32_t first = kNone;
  if (bits_ == 0) return first;
  const std::uint64_t key = value / 10;
  const std::uint8_t print = fingerprint(key);
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  for (std::size_t at = home(key); slots_[at] != 0; at = (at + 1) & mask) {
    if (prints_[at] == print && ((*this)[slots_[at] - 1].word & kValue) / 10 == key) {
      first = std::min(first, slots_[at] - 1);
    }
  }
  return first;
}

void AuditState::add(std::string_view cell, std::uint64_t row) {
  batch_text_.append(cell);
  batch_ends_.push_back(batch_text_.size());
  batch_rows_.push_back(row);
  if (batch_ends_.size() == kBatch) flush();
}

void AuditState::flush() {
  const std::size_t n = batch_ends_.size();
  const std::string_view text = batch_text_;
  auto cell = [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : batch_ends_[i - 1];
    return text.substr(begin, batch_ends_[i] - begin);
  };
  batch_values_.resize(n);
  for (std::size_t i = 0; i < n; ++i) batch_values_[i] = tally(cell(i), batch_rows_[i]);
  // The table of a large file is far bigger than the caches: each lookup would wait on
  // memory. Asking a few cells ahead hides most of that wait.
  constexpr std::size_t ahead = 32;
  for (std::size_t i = 0; i < n && i < ahead; ++i) {
    if (batch_values_[i] != kNoGtin) table_.prefetch(batch_values_[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + ahead < n && batch_values_[i + ahead] != kNoGtin) {
      table_.prefetch(batch_values_[i + ahead]);
    }
    if (i + ahead / 2 < n && batch_values_[i + ahead / 2] != kNoGtin) {
      table_.prefetch_entry(batch_values_[i + ahead / 2]);
    }
    const std::uint64_t value = batch_values_[i];
    if (value == kNoGtin) continue;
    bool made = false;
    const std::uint32_t index = table_.add(value, batch_rows_[i], made, same_key_);
    if (limit_ == 0) continue;
    if (!made) {
      seen_again(index, batch_rows_[i], cell(i));
    } else if (!same_key_.empty()) {
      collided(index, batch_rows_[i], cell(i));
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
    return kNoGtin;
  }
  ++gtins_;
  if (parsed.was_cleaned()) {
    cleaned_.add(row, cell, limit_);
    if (parsed.removed_whitespace()) cleaning_[0].add(row, cell, limit_);
    if (parsed.removed_separators()) cleaning_[1].add(row, cell, limit_);
    if (parsed.dropped_fraction()) cleaning_[2].add(row, cell, limit_);
  }
  const std::uint64_t value = gtin_value(*gtin);
  ++encodings_[static_cast<std::size_t>(gtin->encoding())];
  const Allocation allocation = gtin->allocation();
  if (allocations_[static_cast<std::size_t>(allocation)]++ == 0) {
    allocation_order_.push_back(allocation);
  }
  if (!gtin->check_digit_is_valid()) wrong_check_digits_.add(row, cell, limit_, value);
  if (looks_like_internal_code(*gtin)) guesses_[0].add(row, cell, limit_, value);
  if (measure_field_looks_zeroed(*gtin)) guesses_[1].add(row, cell, limit_, value);
  return value;
}

namespace {

auto by_index(std::vector<Shown>& shown, std::uint32_t index) {
  return std::lower_bound(shown.begin(), shown.end(), index,
                          [](const Shown& s, std::uint32_t i) { return s.index < i; });
}

}  // namespace

void AuditState::seen_again(std::uint32_t index, std::uint64_t row, std::string_view raw) {
  const GtinTable::Entry& entry = table_[index];
  if (entry.count > limit_ && entry.count != 2) return;
  // A GTIN among the first `limit` repeated ones (by first sighting) at the end is among
  // them at each of its sightings too: the set of earlier repeated GTINs only grows.
  auto at = by_index(repeats_, index);
  if (entry.count == 2) {
    if (repeats_.size() < limit_ || index < repeats_.back().index) {
      repeats_.insert(at, Shown{index, {}, {Example{row, std::string(raw)}}});
      if (repeats_.size() > limit_) repeats_.pop_back();
    }
  } else if (at != repeats_.end() && at->index == index && at->after.size() < limit_) {
    at->after.push_back({row, std::string(raw)});
  }
  if ((entry.word & GtinTable::kCollides) != 0 && entry.count <= limit_) {
    const std::uint64_t key = (entry.word & GtinTable::kValue) / 10;
    for (KeyGroup& group : groups_) {
      if (group.key != key) continue;
      for (Shown& member : group.members) {
        if (member.index == index && member.after.size() < limit_) {
          member.after.push_back({row, std::string(raw)});
        }
      }
    }
  }
}

void AuditState::collided(std::uint32_t index, std::uint64_t row, std::string_view raw) {
  const std::uint64_t key = (table_[index].word & GtinTable::kValue) / 10;
  for (KeyGroup& group : groups_) {
    if (group.key == key) {
      group.members.push_back(Shown{index, {}, {Example{row, std::string(raw)}}});
      return;
    }
  }
  // A key that collided before and was not chosen then never is: earlier keys only grow.
  if (same_key_.size() != 1) return;
  const std::uint32_t first = same_key_[0];
  if (groups_.size() >= limit_ && first > groups_.back().first_index) return;
  auto at = std::lower_bound(groups_.begin(), groups_.end(), first,
                             [](const KeyGroup& g, std::uint32_t i) { return g.first_index < i; });
  // The first GTIN's rows before this one: only its first when it was seen once so far.
  const GtinTable::Entry& earlier = table_[first];
  const std::uint64_t until = earlier.count > 1 && limit_ > 1 ? row - 1 : earlier.first_row;
  KeyGroup group{key, first, row, until, earlier.count, {}};
  group.members.push_back(Shown{first, {}, {}});
  group.members.push_back(Shown{index, {}, {Example{row, std::string(raw)}}});
  groups_.insert(at, std::move(group));
  if (groups_.size() > limit_) groups_.pop_back();
}

std::uint64_t AuditState::recall_until() const noexcept {
  std::uint64_t until = 0;
  for (const Shown& shown : repeats_) {
    if (shown.before.empty()) until = std::max(until, table_[shown.index].first_row);
  }
  for (const KeyGroup& group : groups_) until = std::max(until, group.recall_until);
  return until;
}

bool AuditState::recall(std::string_view cell, std::uint64_t row) {
  const std::uint64_t until = recall_until_cached_ ? recall_until_cached_ : recall_until();
  recall_until_cached_ = until;
  if (row > until) return false;
  if (recall_values_.empty()) {
    for (const Shown& shown : repeats_) {
      recall_values_.push_back(table_[shown.index].word & GtinTable::kValue);
    }
    for (const KeyGroup& group : groups_) {
      recall_values_.push_back(table_[group.members[0].index].word & GtinTable::kValue);
    }
  }
  const Parsed parsed = parse(cell);
  const std::optional<Gtin14> gtin = parsed.gtin();
  // Only the few GTINs shown are looked up in the table; the rest are passed over.
  const std::uint64_t value = gtin ? gtin_value(*gtin) : kNoGtin;
  if (gtin &&
      std::find(recall_values_.begin(), recall_values_.end(), value) != recall_values_.end()) {
    const std::uint32_t index = table_.find(value);
    auto at = by_index(repeats_, index);
    if (at != repeats_.end() && at->index == index && table_[index].first_row == row &&
        at->before.empty()) {
      at->before.push_back({row, std::string(cell)});
    }
    for (KeyGroup& group : groups_) {
      Shown& first = group.members[0];
      if (row < group.collided_on && first.index == index && first.before.size() < limit_) {
        first.before.push_back({row, std::string(cell)});
      }
    }
    // Done as soon as every GTIN shown has the rows it had before it was chosen.
    bool complete = true;
    for (const Shown& shown : repeats_) complete = complete && !shown.before.empty();
    for (const KeyGroup& group : groups_) {
      complete = complete && group.members[0].before.size() >=
                                 std::min<std::uint64_t>(group.first_count, limit_);
    }
    if (complete) return false;
  }
  return row < until;
}

}  // namespace tallio::py::columns
