// The radix partitions of the audit's GTINs: the front table, the write-combining buffers,
// the chunks of each partition, spilling them to a temporary file, and counting one partition.
#include "tallio/partitions.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallio {

namespace {

// Up to `size - 1` bytes of the small system file at `path`, ended by a NUL (empty when it
// cannot be read). Plain POSIX reads: the C++ file streams would tie the portable modules to
// a newer glibc (their fstat64), and these files are a few KiB at most.
std::string_view read_small_file(const char* path, char* buffer, std::size_t size) noexcept {
  std::size_t filled = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (filled + 1 < size) {
      const ssize_t got = read(fd, buffer + filled, size - 1 - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    close(fd);
  }
  buffer[filled] = '\0';
  return {buffer, filled};
}

// The decimal number at the start of `text` (after spaces), or 0 when there is none.
std::size_t leading_number(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::size_t n = 0;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), n);
  return error == std::errc() && end != first ? n : 0;
}

// The first number in the file at `path`, or 0 (no such file, or "max").
std::size_t number_in(const char* path) noexcept {
  char buffer[64];
  return leading_number(read_small_file(path, buffer, sizeof buffer));
}

// MemAvailable of /proc/meminfo in bytes, or 0.
std::size_t mem_available() noexcept {
  char buffer[8192];
  std::string_view text = read_small_file("/proc/meminfo", buffer, sizeof buffer);
  constexpr std::string_view name = "MemAvailable:";
  const std::size_t at = text.find(name);
  if (at == std::string_view::npos) return 0;
  return leading_number(text.substr(at + name.size())) * 1024;
}

}  // namespace

std::size_t MemoryBudget::default_bytes() noexcept {
  constexpr std::size_t floor = std::size_t{64} << 20;
  // MemAvailable counts the page cache the system would give up; the free pages alone would
  // make the budget small on a machine that has read a lot.
  std::size_t available = mem_available();
  if (available == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) {
      available = static_cast<std::size_t>(pages) * static_cast<std::size_t>(size);
    }
  }
  // In a container the cgroup's limit is what counts (cgroup v2).
  const std::size_t limit = number_in("/sys/fs/cgroup/memory.max");
  if (limit != 0) {
    const std::size_t used = number_in("/sys/fs/cgroup/memory.current");
    const std::size_t left = limit > used ? limit - used : 0;
    available = available == 0 ? left : std::min(available, left);
  }
  return std::max(floor, available / 4);
}

bool MemoryBudget::take(std::size_t bytes) noexcept {
  const std::size_t now = used_.fetch_add(bytes) + bytes;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return now > limit_;
}

namespace {

// A record: the value in the low 47 bits, a count above it, then the first row.
constexpr unsigned count_shift = 47;
constexpr std::uint64_t value_mask = (std::uint64_t{1} << count_shift) - 1;
constexpr std::uint64_t most_per_record = (std::uint64_t{1} << (64 - count_shift)) - 1;

using Record = GtinPartitions::Record;
static_assert(sizeof(Record) == 16);

// Records of one partition in memory, in chunks that grow with it, cut from an Arena.
struct Chunk {
  Record* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t size = 0;
};
constexpr std::uint32_t first_chunk = 64;   // 1 KiB
constexpr std::uint32_t last_chunk = 4096;  // 64 KiB

// The memory the chunks of a run are cut from, in a few mappings that double in size (huge
// pages from 2 MiB on, where the system gives them) and are unmapped together when the last
// partitions holding chunks in it go: a heap allocation per chunk would fault its pages in
// one by one, and free them one by one at the end, on one thread. Used by one thread at a
// time; `reset` makes its blocks free to cut again once no chunk is left in them.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Block& block : blocks_) munmap(block.data, block.size);
  }

  // `records` records, aligned to a cache line. Throws bad_alloc.
  Record* take(std::size_t records) {
    const std::size_t bytes = records * sizeof(Record);
    while (at_ == blocks_.size() || blocks_[at_].size - used_ < bytes) {
      if (at_ == blocks_.size()) map(bytes);
      if (blocks_[at_].size - used_ >= bytes) break;
      ++at_;
      used_ = 0;
    }
    char* out = static_cast<char*>(blocks_[at_].data) + used_;
    used_ += bytes;
    return reinterpret_cast<Record*>(out);
  }
  // Every block free to cut again (the chunks cut from them are gone).
  void reset() noexcept { at_ = used_ = 0; }

 private:
  static constexpr std::size_t first_block = std::size_t{256} << 10;
  static constexpr std::size_t last_block = std::size_t{32} << 20;
  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  struct Block {
    void* data;
    std::size_t size;
  };
  void map(std::size_t bytes) {
    std::size_t size =
        blocks_.empty() ? first_block : std::min(last_block, blocks_.back().size * 2);
    while (size < bytes) size *= 2;
    // Room for the block before it is mapped, so that a failure leaks no mapping.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    if (size >= huge_page) (void)madvise(data, size, MADV_HUGEPAGE);
#endif
    blocks_.push_back({data, size});
    at_ = blocks_.size() - 1;
    used_ = 0;
  }
  std::vector<Block> blocks_;
  std::size_t at_ = 0;    // the block chunks are cut from
  std::size_t used_ = 0;  // bytes of it cut
};

// A temporary file, gone from its directory from the start: it disappears with its
// descriptor on every path, a crash included.
class SpillFile {
 public:
  SpillFile() {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    std::string path = folder + "/tallio-audit-XXXXXX";
    fd_ = mkstemp(path.data());
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot make a temporary file for the audit in " + folder);
    }
    unlink(path.c_str());
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { close(fd_); }

  // Appends `bytes`, gathered into large writes until `finish`; the offset they start at.
  std::uint64_t append(const void* data, std::size_t bytes) {
    const std::uint64_t at = size_ + staged_.size();
    const char* from = static_cast<const char*>(data);
    staged_.insert(staged_.end(), from, from + bytes);
    if (staged_.size() >= staging) finish();
    return at;
  }
  // Writes what `append` gathered.
  void finish() {
    const char* from = staged_.data();
    std::size_t bytes = staged_.size();
    while (bytes > 0) {
      const ssize_t n = pwrite(fd_, from, bytes, static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category(),
                                "cannot write the audit's temporary file");
      }
      from += n;
      bytes -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
    staged_.clear();
  }
  void read(void* data, std::size_t bytes, std::uint64_t at) const {
    char* to = static_cast<char*>(data);
    while (bytes > 0) {
      const ssize_t n = pread(fd_, to, bytes, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                "cannot read the audit's temporary file");
      }
      to += n;
      bytes -= static_cast<std::size_t>(n);
      at += static_cast<std::uint64_t>(n);
    }
  }

 private:
  static constexpr std::size_t staging = std::size_t{1} << 20;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // written
  std::vector<char> staged_;
};

struct Extent {
  std::shared_ptr<SpillFile> file;
  std::uint64_t offset;
  std::uint64_t records;
};

struct Partition {
  std::vector<Chunk> chunks;
  std::vector<Extent> spilled;
  std::uint32_t next_capacity = first_chunk;
};

// Writes the four records at `from` to `to` (16-byte aligned) past the caches where the
// processor can: the chunks are read again only when the partition is counted, long after,
// and a plain store would first read each line it fills. Ordered for other threads by
// `store_fence`.
inline void stream_line(Record* to, const Record* from) noexcept {
#if defined(__SSE2__)
  const auto* in = reinterpret_cast<const __m128i*>(from);
  auto* out = reinterpret_cast<__m128i*>(to);
  _mm_stream_si128(out, _mm_load_si128(in));
  _mm_stream_si128(out + 1, _mm_load_si128(in + 1));
  _mm_stream_si128(out + 2, _mm_load_si128(in + 2));
  _mm_stream_si128(out + 3, _mm_load_si128(in + 3));
#else
  std::memcpy(to, from, 4 * sizeof(Record));
#endif
}

inline void store_fence() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// The front table: 2^13 slots, kept at most 65% full, 192 KiB.
constexpr unsigned front_bits = 13;
constexpr std::size_t front_slots = std::size_t{1} << front_bits;
constexpr std::size_t front_most = front_slots * 65 / 100;

struct FrontSlot {
  std::uint64_t word;  // value + 1; 0 for empty
  std::uint64_t count;
  std::uint64_t first_row;
};

}  // namespace

struct GtinPartitions::Impl {
  // Four records (64 bytes, a cache line) per partition gathered before they are written
  // out together: the writes to 1,024 places then stay in cache.
  alignas(64) Record combine[partition_count][4];
  std::uint8_t combined[partition_count] = {};
  // Where the next record of each partition goes in its last chunk, and that chunk's end:
  // kept apart from the chunks so that appending touches no chunk list. The last chunk's
  // `size` is brought up to date by `sync`.
  Record* tail[partition_count] = {};
  Record* end[partition_count] = {};
  void sync() noexcept {
    for (std::size_t part = 0; part < partition_count; ++part) {
      if (!parts[part].chunks.empty()) {
        Chunk& back = parts[part].chunks.back();
        back.size = static_cast<std::uint32_t>(tail[part] - back.data);
      }
    }
  }
  // Points the cursor of `part` past the records of its last chunk.
  void resume(std::size_t part) noexcept {
    if (parts[part].chunks.empty()) {
      tail[part] = end[part] = nullptr;
      return;
    }
    Chunk& back = parts[part].chunks.back();
    tail[part] = back.data + back.size;
    end[part] = back.data + back.capacity;
  }
  std::vector<Partition> parts = std::vector<Partition>(partition_count);
  std::unique_ptr<FrontSlot[]> front;
  std::size_t front_size = 0;
  std::uint64_t front_rows = 0;  // rows through the front since it was last emptied
  bool direct = false;           // the front found too few repeats and is gone
  std::size_t held = 0;          // bytes in chunks
  std::shared_ptr<SpillFile> file;
  // The chunks are cut from `arena`; those taken over from other partitions live in theirs,
  // kept here as long as this holds them.
  std::shared_ptr<Arena> arena;
  std::vector<std::shared_ptr<Arena>> kept;
  void keep(const std::shared_ptr<Arena>& other) {
    if (other && other != arena && std::find(kept.begin(), kept.end(), other) == kept.end()) {
      kept.push_back(other);
    }
  }
};

GtinPartitions::GtinPartitions() noexcept = default;
GtinPartitions::GtinPartitions(std::shared_ptr<MemoryBudget> budget) noexcept
    : budget_(std::move(budget)) {
  if (budget_) budget_->join();
}
GtinPartitions::GtinPartitions(GtinPartitions&&) noexcept = default;
GtinPartitions& GtinPartitions::operator=(GtinPartitions&& other) noexcept {
  if (this != &other) {
    if (impl_ && budget_) budget_->give(impl_->held);
    if (budget_) budget_->leave();
    impl_ = std::move(other.impl_);
    budget_ = std::move(other.budget_);
  }
  return *this;
}
GtinPartitions::~GtinPartitions() {
  if (!budget_) return;
  if (impl_) budget_->give(impl_->held);
  budget_->leave();
}

std::size_t GtinPartitions::partition_of(std::uint64_t value) noexcept {
  return static_cast<std::size_t>(key_hash(value) >> (64 - partition_bits));
}

GtinPartitions::Impl& GtinPartitions::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

void GtinPartitions::put(std::size_t part, std::uint64_t word, std::uint64_t row) {
  Impl& in = *impl_;
  std::uint8_t& n = in.combined[part];
#if defined(__SSE2__)
  // One 16-byte store, which the 16-byte loads of `stream_line` read back from the store
  // buffer: two 8-byte stores would stall the first of them.
  _mm_store_si128(reinterpret_cast<__m128i*>(&in.combine[part][n]),
                  _mm_set_epi64x(static_cast<long long>(row), static_cast<long long>(word)));
#else
  in.combine[part][n] = {word, row};
#endif
  if (++n == 4) {
    n = 0;
    if (in.end[part] - in.tail[part] >= 4) {
      stream_line(in.tail[part], in.combine[part]);
      in.tail[part] += 4;
    } else {
      write(part, in.combine[part], 4);
    }
  }
}

void GtinPartitions::write(std::size_t part, const void* records, std::size_t n) {
  const auto* from = static_cast<const Record*>(records);
  Impl& in = *impl_;
  for (std::size_t i = 0; i < n; ++i) {
    if (in.tail[part] == in.end[part]) {
      if (!in.parts[part].chunks.empty()) {
        in.parts[part].chunks.back().size = in.parts[part].chunks.back().capacity;
      }
      const std::uint32_t capacity = in.parts[part].next_capacity;
      const std::size_t bytes = std::size_t{capacity} * sizeof(Record);
      // Once the run as a whole is past the budget, each reader spills its own chunks when
      // they are worth a write.
      if (budget_ && budget_->take(bytes) && in.held >= budget_->share()) {
        try {
          spill();
        } catch (...) {
          budget_->give(bytes);
          throw;
        }
      }
      Chunk chunk;
      Partition& p = in.parts[part];
      try {
        if (!in.arena) in.arena = std::make_shared<Arena>();
        chunk.data = in.arena->take(capacity);
        if (p.chunks.size() == p.chunks.capacity()) p.chunks.reserve(p.chunks.size() * 2 + 4);
      } catch (...) {
        if (budget_) budget_->give(bytes);
        throw;
      }
      chunk.capacity = capacity;
      in.held += bytes;
      in.tail[part] = chunk.data;
      in.end[part] = chunk.data + capacity;
      p.chunks.push_back(chunk);
      p.next_capacity = std::min(last_chunk, capacity * 2);
    }
    *in.tail[part]++ = from[i];
  }
}

void GtinPartitions::spill() {
  Impl& in = *impl_;
  if (!in.file) in.file = std::make_shared<SpillFile>();
  in.sync();
  for (std::size_t part = 0; part < partition_count; ++part) {
    Partition& p = in.parts[part];
    if (p.chunks.empty()) continue;
    std::uint64_t records = 0, offset = 0;
    for (std::size_t c = 0; c < p.chunks.size(); ++c) {
      const Chunk& chunk = p.chunks[c];
      const std::uint64_t at = in.file->append(chunk.data, chunk.size * sizeof(Record));
      if (c == 0) offset = at;
      records += chunk.size;
    }
    p.spilled.push_back({in.file, offset, records});
    std::size_t bytes = 0;
    for (const Chunk& chunk : p.chunks) bytes += std::size_t{chunk.capacity} * sizeof(Record);
    p.chunks.clear();
    in.resume(part);
    in.held -= bytes;
    if (budget_) budget_->give(bytes);
  }
  in.file->finish();
  // No chunk is left: the memory they held is cut again, unless other partitions still
  // hold chunks of the arena.
  in.kept.clear();
  if (in.arena.use_count() == 1) {
    in.arena->reset();
  } else {
    in.arena.reset();
  }
}

void GtinPartitions::add(std::uint64_t value, std::uint64_t row) {
  Impl& in = impl();
  if (in.direct) {
    put(partition_of(value), value | (std::uint64_t{1} << count_shift), row);
    return;
  }
  if (!in.front) in.front = std::make_unique<FrontSlot[]>(front_slots);
  if (in.front_size == front_most) {
    // Fewer than a third of the rows since the last emptying found their GTIN there: the
    // file is mostly distinct GTINs, and the front only costs.
    const bool few_repeats = in.front_rows < in.front_size * 3 / 2;
    empty_front();
    if (few_repeats) {
      in.direct = true;
      in.front.reset();
      add(value, row);
      return;
    }
  }
  ++in.front_rows;
  const std::size_t mask = front_slots - 1;
  std::size_t slot = static_cast<std::size_t>(key_hash(value) >> (64 - front_bits));
  for (; in.front[slot].word != 0; slot = (slot + 1) & mask) {
    if (in.front[slot].word == value + 1) {
      ++in.front[slot].count;  // rows rise: the first row stays
      return;
    }
  }
  in.front[slot] = {value + 1, 1, row};
  ++in.front_size;
}

void GtinPartitions::add(std::uint64_t value, std::uint64_t count, std::uint64_t first_row) {
  impl();
  while (count > 0) {
    const std::uint64_t here = std::min(count, most_per_record);
    put(partition_of(value), value | (here << count_shift), first_row);
    count -= here;
  }
}

void GtinPartitions::empty_front() {
  Impl& in = *impl_;
  if (in.front_size != 0) {
    for (std::size_t i = 0; i < front_slots; ++i) {
      const FrontSlot& slot = in.front[i];
      if (slot.word != 0) add(slot.word - 1, slot.count, slot.first_row);
    }
    std::memset(in.front.get(), 0, front_slots * sizeof(FrontSlot));
  }
  in.front_size = 0;
  in.front_rows = 0;
}

void GtinPartitions::flush() {
  if (!impl_) return;
  Impl& in = *impl_;
  if (in.front) empty_front();
  for (std::size_t part = 0; part < partition_count; ++part) {
    const std::uint8_t n = in.combined[part];
    in.combined[part] = 0;
    if (n != 0) write(part, in.combine[part], n);
  }
  in.sync();
  store_fence();
}

void GtinPartitions::absorb(GtinPartitions& other, std::size_t first, std::size_t last) {
  if (!other.impl_) return;
  Impl& mine = impl();
  Impl& theirs = *other.impl_;
  mine.sync();
  theirs.sync();
  mine.keep(theirs.arena);
  for (const std::shared_ptr<Arena>& arena : theirs.kept) mine.keep(arena);
  std::size_t bytes = 0;
  for (std::size_t part = first; part < last; ++part) {
    Partition& from = theirs.parts[part];
    Partition& to = mine.parts[part];
    for (const Chunk& chunk : from.chunks) {
      bytes += std::size_t{chunk.capacity} * sizeof(Record);
      to.chunks.push_back(chunk);
    }
    for (Extent& extent : from.spilled) to.spilled.push_back(std::move(extent));
    from.chunks.clear();
    from.spilled.clear();
    theirs.resume(part);
    mine.resume(part);
  }
  theirs.held -= bytes;
  mine.held += bytes;
  if (budget_ != other.budget_) {
    if (other.budget_) other.budget_->give(bytes);
    if (budget_) (void)budget_->take(bytes);
  }
}

void GtinPartitions::count(std::size_t part, Counter& counter) const {
  if (!impl_) {
    counter.reset(0);
    return;
  }
  const Partition& p = impl_->parts[part];
  std::uint64_t n = 0;
  for (const Chunk& chunk : p.chunks) n += chunk.size;
  for (const Extent& extent : p.spilled) n += extent.records;
  // Partitions are alike in size: the last one's distinct count is a good first guess.
  counter.reset(std::min<std::uint64_t>(n, counter.last_size_ + counter.last_size_ / 4 + 16));
  for (const Extent& extent : p.spilled) {
    constexpr std::uint64_t block = 4096;
    counter.read_.resize(block);
    for (std::uint64_t done = 0; done < extent.records; done += block) {
      const std::uint64_t k = std::min(block, extent.records - done);
      extent.file->read(counter.read_.data(), k * sizeof(Record),
                        extent.offset + done * sizeof(Record));
      counter.add_records(counter.read_.data(), static_cast<std::size_t>(k));
    }
  }
  for (const Chunk& chunk : p.chunks) counter.add_records(chunk.data, chunk.size);
  counter.last_size_ = counter.size_;
}

void GtinPartitions::Counter::allocate(std::size_t bits) {
  slots_.assign(std::size_t{1} << bits, Slot{0, 0, 0});
  bits_ = bits;
  size_ = 0;
}

void GtinPartitions::Counter::reset(std::uint64_t expected) {
  std::size_t bits = 8;
  while ((std::uint64_t{1} << bits) * 65 < expected * 100) ++bits;
  if (bits == bits_ && size_ == 0) return;  // still empty: most partitions of a small file
  if (bits != bits_) {
    slots_.clear();
    slots_.shrink_to_fit();
    allocate(bits);
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0, 0});
    size_ = 0;
  }
}

void GtinPartitions::Counter::grow() {
  std::vector<Slot> old = std::move(slots_);
  const std::size_t size = size_;
  allocate(bits_ + 1);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.word == 0) continue;
    std::size_t at = home((slot.word & ~collides_bit) - 1);
    while (slots_[at].word != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
  size_ = size;
}

void GtinPartitions::Counter::add(std::uint64_t value, std::uint64_t count, std::uint64_t row) {
  if ((size_ + 1) * 100 > slots_.size() * 65) grow();
  insert(value, count, row);
}

inline void GtinPartitions::Counter::insert(std::uint64_t value, std::uint64_t count,
                                            std::uint64_t row) noexcept {
  const std::uint64_t key = value / 10;
  const std::size_t mask = slots_.size() - 1;
  bool shares_key = false;
  std::size_t at = home(value);
  for (; slots_[at].word != 0; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    const std::uint64_t other = (slot.word & ~collides_bit) - 1;
    if (other == value) {
      slot.count += count;
      slot.first_row = std::min(slot.first_row, row);
      return;
    }
    // Flagged before the run is known to lack `value`: had it been there, the two would
    // have been flagged when the later of them came.
    if (other / 10 == key) {
      slot.word |= collides_bit;
      shares_key = true;
    }
  }
  slots_[at] = {(value + 1) | (shares_key ? collides_bit : 0), count, row};
  ++size_;
}

void GtinPartitions::Counter::add_records(const Record* records, std::size_t n) {
  // The table outgrows the caches for large partitions: its slots come from further off
  // than the records, which are read in order.
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + ahead < n) __builtin_prefetch(&slots_[home(records[i + ahead].word & value_mask)], 1);
    if ((size_ + 1) * 100 > slots_.size() * 65) grow();
    insert(records[i].word & value_mask, records[i].word >> count_shift, records[i].row);
  }
}

}  // namespace tallio
