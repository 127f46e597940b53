// Arrow arrays out: exporting tallio's arrays, types and streams as C structs, and
// joining chunks into one array.
#include "arrow_output.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

namespace tallio::arrow {
namespace output_memory {
namespace {

// 2 << 20 is 2,097,152 bytes, both the boundary each block starts on and the slack map_block adds
// to reach one.
constexpr std::size_t huge_page = std::size_t{2} << 20;

constexpr std::size_t small_page = 4096;

// Blocks are whole pages, starting on a huge-page boundary: the kernel backs their whole
// 2 MiB spans with huge pages and the rest with small ones, so no block holds more than
// a page beyond its size.
std::size_t whole_pages(std::size_t bytes) {
  // Rounds up to a multiple of 4096: 1 and 4096 give 4096, 4097 gives 8192. Zero stays zero, which
  // trim raises to one page.
  return (bytes + small_page - 1) / small_page * small_page;
}

// A block owned by the list while it is in it. `bytes` is its whole mapped size, which unmap needs
// later.
struct Cached {
  char* data;
  std::size_t bytes;
  std::chrono::steady_clock::time_point freed;
};

// The released blocks, oldest first. The mutex is held only to look at the list, never
// over a system call, and across fork() (taken before, let go after, in both processes),
// so that a child never finds it held by a thread it does not have.
std::mutex cache_mutex;
// give() appends under the lock with the current steady time, so `freed` never decreases along the
// list. take_expired relies on this to stop at the first young block, and eviction to find the
// oldest at the front.
std::vector<Cached> cache;
// The sum of `bytes` over the list, changed under the same lock as the list itself.
std::size_t cache_total = 0;
// The handlers must be registered once: a second registration would lock the mutex twice in the
// forking thread, and fork() would hang.
std::once_flag fork_handlers_once;

// Runs in the forking thread just before fork(), so the child's copy of the list is taken between
// two operations, not in the middle of one.
void lock_for_fork() noexcept { cache_mutex.lock(); }
void unlock_after_fork() noexcept { cache_mutex.unlock(); }

void unmap(char* data, std::size_t bytes) noexcept { munmap(data, bytes); }

// Takes out of the cache the blocks unused for cache_seconds, into `expired`.
void take_expired(std::vector<Cached>& expired) {
  // The caller holds cache_mutex and unmaps what lands in `expired` after letting it go.
  const auto now = std::chrono::steady_clock::now();
  const auto old = std::chrono::seconds(cache_seconds);
  // With a limit of 2 seconds and blocks freed 5, 3 and 1 seconds ago, this finds the third, and
  // the first two expire. A block exactly 2 seconds old expires too.
  auto first_kept = std::find_if(cache.begin(), cache.end(),
                                 [&](const Cached& c) { return now - c.freed < old; });
  for (auto it = cache.begin(); it != first_kept; ++it) {
    cache_total -= it->bytes;
    expired.push_back(*it);
  }
  cache.erase(cache.begin(), first_kept);
}

// `bytes` must be whole pages, so that both cuts fall on page boundaries as munmap requires. The
// caller owns the block that remains.
char* map_block(std::size_t bytes) {
  // Mapped one huge page larger and cut to a huge-page boundary, so that the kernel can
  // back the whole block with huge pages.
  void* raw =
      mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<char*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  // An address 1 MiB past a boundary gives a lead of 1 MiB. The outer remainder turns the full 2
  // MiB of an aligned address into 0.
  const std::size_t lead = (huge_page - address % huge_page) % huge_page;
  if (lead > 0) unmap(start, lead);
  // The lead is always below a huge page, so this tail is never empty, and lead, block and tail
  // add up to what was mapped.
  unmap(start + lead + bytes, huge_page - lead);
  char* block = start + lead;
#if defined(MADV_HUGEPAGE)
  // Only a hint: the result is ignored because the block works with small pages as well.
  madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

// Worked out once, on the first call; the static's initialisation is thread-safe. A machine with 8
// GiB gets 1 GiB, and from 16 GiB up the fixed 2 GiB applies.
std::size_t cache_limit() noexcept {
  static const std::size_t limit = [] {
    std::size_t most = std::size_t{2} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell, and the 2 GiB then stand.
    if (pages > 0 && page > 0) {
      most = std::min(most, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 8);
    }
    return most;
  }();
  return limit;
}

// Looks in the cache first and maps a new block only when nothing fits. A cached block may be
// larger than asked, so the caller must keep the size written to `bytes` for trim and give.
char* take(std::size_t& bytes) {
  // Blocks come only from here, so the handlers are in place before one can reach the cache.
  std::call_once(fork_handlers_once,
                 [] { pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork); });
  const std::size_t wanted = whole_pages(bytes);
  std::vector<Cached> expired;
  char* found = nullptr;
  {
    const std::lock_guard lock(cache_mutex);
    // Expired blocks leave before the search, so one of them is not reused even if it would fit.
    take_expired(expired);
    // The smallest block that fits without wasting more than a quarter of itself.
    auto best = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      // For 3 MiB wanted, a 4 MiB block passes (1 MiB spare, a quarter of it) and a 5 MiB block
      // does not (2 MiB spare against 1.25). The first test also keeps the unsigned subtraction
      // from wrapping.
      if (it->bytes >= wanted && it->bytes - wanted <= it->bytes / 4 &&
          (best == cache.end() || it->bytes < best->bytes)) {
        best = it;
      }
    }
    if (best != cache.end()) {
      found = best->data;
      bytes = best->bytes;
      // The size is read before the erase, which invalidates `best`.
      cache_total -= best->bytes;
      cache.erase(best);
    }
  }
  // Unmapped only now that the lock is released, since munmap is a system call.
  for (const Cached& c : expired) unmap(c.data, c.bytes);
  if (found != nullptr) return found;
  bytes = wanted;
  // If this throws, Buffer::allocate has not yet set mapped_, so its destructor frees a null
  // pointer and gives nothing back.
  return map_block(wanted);
}

void give(char* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  // The eviction loop below stops at an empty list, so without this test a block larger than the
  // limit would still be cached.
  if (bytes > cache_limit()) {
    unmap(data, bytes);
    return;
  }
#if defined(MADV_FREE)
  // The kernel may take the pages back when it needs memory; a later write reuses them.
  madvise(data, bytes, MADV_FREE);
#endif
  // Declared outside the try block, so that the evicted blocks are unmapped after the lock is
  // gone, and also when an exception ended the work early.
  std::vector<Cached> evicted;
  try {
    const std::lock_guard lock(cache_mutex);
    take_expired(evicted);
    // With a limit of 2 GiB, 1.8 GiB cached and 0.5 GiB coming in, the oldest blocks go until at
    // most 1.5 GiB are left.
    while (!cache.empty() && cache_total + bytes > cache_limit()) {
      evicted.push_back(cache.front());
      cache_total -= cache.front().bytes;
      cache.erase(cache.begin());
    }
    // If this throws, cache_total has not been raised yet and still matches the list.
    cache.push_back({data, bytes, std::chrono::steady_clock::now()});
    cache_total += bytes;
  } catch (...) {
    unmap(data, bytes);  // no room to note it: handed back instead
  }
  for (const Cached& c : evicted) unmap(c.data, c.bytes);
}

// Cuts the block in place: its address and the kept bytes do not change. Keeping 5,000 bytes
// leaves 8,192, and keeping 0 leaves one page, so there is still a block to give back.
std::size_t trim(char* data, std::size_t bytes, std::size_t keep) noexcept {
  const std::size_t kept = std::max(whole_pages(keep), small_page);
  if (kept >= bytes) return bytes;
  unmap(data + kept, bytes - kept);
  return kept;
}

// Expired blocks count until the next take or give sweeps them, as nothing runs on a timer.
std::size_t cached_bytes() noexcept {
  const std::lock_guard lock(cache_mutex);
  return cache_total;
}

}  // namespace output_memory

void Buffer::drop_pages(std::size_t offset, std::size_t bytes, bool keep) noexcept {
#if defined(MADV_DONTNEED)
  constexpr std::size_t page = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(data_ + offset);
  // Rounded inwards, the start up and the end down, so that neighbours sharing an edge page keep
  // their bytes. Addresses 1000 to 10000 give 4096 to 8192, one page.
  const auto start = (from + page - 1) / page * page;
  const auto end = (from + bytes) / page * page;
  // A range inside one page can end before it starts (1000 to 1100 gives 4096 and 0), and the
  // unsigned length would wrap.
  if (end <= start) return;
    // A block that goes back to the cache keeps its pages for the next call, free to the
    // kernel meanwhile; a malloc block hands them back now.
#if defined(MADV_FREE)
  if (keep && mapped_ && madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE) == 0) {
    return;
  }
#endif
  // Also reached when the kernel refuses MADV_FREE.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
#else
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

namespace {

// Everything an exported ArrowArray points to, freed by its release callback. The share in `node`
// keeps the cells alive for as long as the consumer holds the array.
struct ArrayPrivate {
  std::shared_ptr<const Node> node;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  // Points into `children`, which must therefore not be resized once these are filled.
  std::vector<ArrowArray*> child_pointers;
  // Zeroed, so its release is null when the array has no dictionary, which release_array tests.
  ArrowArray dictionary{};
};

// Drops one share of the node; the buffers go with the last share. A child that was moved out has
// its own private data and share, so it outlives this parent.
void release_array(ArrowArray* array) {
  auto* owned = static_cast<ArrayPrivate*>(array->private_data);
  // A consumer may have moved a child or the dictionary out, leaving its release null.
  for (ArrowArray& child : owned->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (owned->dictionary.release != nullptr) owned->dictionary.release(&owned->dictionary);
  delete owned;
  // A null release marks the struct as released under the Arrow C data interface. The struct's own
  // memory belongs to the consumer.
  array->release = nullptr;
  array->private_data = nullptr;
}

// Holds copies of the strings, so an exported schema does not depend on the Field it came from.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  ArrowSchema dictionary{};
};

void release_schema(ArrowSchema* schema) {
  auto* owned = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema& child : owned->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (owned->dictionary.release != nullptr) owned->dictionary.release(&owned->dictionary);
  delete owned;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

struct StreamPrivate {
  std::shared_ptr<const Field> field;
  std::vector<std::shared_ptr<const Node>> chunks;
  std::size_t next = 0;
  // Owns the text that stream_get_last_error returns. Each failure overwrites it, and a success
  // does not clear it.
  std::string last_error;
};

// Builds a new, independent schema on each call. Exceptions stop here because the caller is C
// code, and become a nonzero errno value.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* owned = static_cast<StreamPrivate*>(stream->private_data);
  try {
    export_schema(*owned->field, out);
    return 0;
  } catch (const std::exception& e) {
    owned->last_error = e.what();
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* owned = static_cast<StreamPrivate*>(stream->private_data);
  // `next` stays at the end, so further calls report the end again.
  if (owned->next == owned->chunks.size()) {
    *out = ArrowArray{};
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    export_array(owned->chunks[owned->next], out);
    // Moves on only after the export succeeded, so a call after a failure tries the same chunk
    // again.
    ++owned->next;
    return 0;
  } catch (const std::exception& e) {
    owned->last_error = e.what();
    return ENOMEM;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* owned = static_cast<StreamPrivate*>(stream->private_data);
  return owned->last_error.empty() ? nullptr : owned->last_error.c_str();
}

// Arrays already handed out hold their own shares and stay valid.
void release_stream(ArrowArrayStream* stream) {
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
  stream->private_data = nullptr;
}

// Lowest bit first, as Arrow lays bits out: cell 10 is bit 2 of byte 1. An absent buffer reads as
// all set, which suits validity but not values.
bool bit(const Buffer& bits, std::int64_t i) {
  if (!bits) return true;
  return (static_cast<unsigned char>(bits.data()[i >> 3]) >> (i & 7) & 1) != 0;
}

// Can only turn bits on, so the buffer must start zeroed, as bitmap() makes it.
void set_bit(Buffer& bits, std::int64_t i) {
  bits.data()[i >> 3] = static_cast<char>(bits.data()[i >> 3] | (1 << (i & 7)));
}

Buffer bitmap(std::int64_t length) {
  // Rounded up to 64-bit words: 1 to 64 cells take 8 bytes, 65 take 16.
  return Buffer::allocate(static_cast<std::size_t>((length + 63) / 64 * 8), true);
}

}  // namespace

// Lays out the buffers in the order concatenate reads them.
std::shared_ptr<const Node> empty_node(const Field& field) {
  auto node = std::make_shared<Node>();
  node->buffers.emplace_back();  // no validity
  if (field.format == "+s") {
    for (const auto& child : field.children) node->children.push_back(empty_node(*child));
    return node;
  }
  if (field.format == "vu") {
    node->buffers.push_back(Buffer::allocate(0, false));  // views
    node->buffers.push_back(Buffer::allocate(0, false));  // buffer sizes
    return node;
  }
  if (field.format == "U" || field.format == "u") {
    // Even an array of no cells has one offset, and it must be zero: 8 bytes wide for "U", 4 for
    // "u".
    node->buffers.push_back(Buffer::allocate(field.format == "U" ? 8 : 4, true));  // offset 0
    node->buffers.push_back(Buffer::allocate(0, false));
  } else {
    // Buffer::allocate makes a one-byte block for size 0, so the pointer exported is not null.
    node->buffers.push_back(Buffer::allocate(0, false));
  }
  if (field.dictionary) node->dictionary = empty_node(*field.dictionary);
  return node;
}

void export_array(std::shared_ptr<const Node> node, ArrowArray* out) {
  auto owned = std::make_unique<ArrayPrivate>();
  for (const Buffer& b : node->buffers) owned->buffers.push_back(b.data());
  // Sized once before any address is taken, since growing would move the structs the pointers
  // refer to.
  owned->children.resize(node->children.size());
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    export_array(node->children[i], &owned->children[i]);
    owned->child_pointers.push_back(&owned->children[i]);
  }
  if (node->dictionary) export_array(node->dictionary, &owned->dictionary);
  // `out` is written only from here on, after the allocations, so an export that throws leaves it
  // untouched.
  out->length = node->length;
  out->null_count = node->null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(owned->buffers.size());
  out->n_children = static_cast<std::int64_t>(owned->children.size());
  out->buffers = owned->buffers.empty() ? nullptr : owned->buffers.data();
  out->children = owned->child_pointers.empty() ? nullptr : owned->child_pointers.data();
  out->dictionary = node->dictionary ? &owned->dictionary : nullptr;
  out->release = release_array;
  // Moved last, because the lines above still read `node`. After the next line release_array owns
  // the private data.
  owned->node = std::move(node);
  out->private_data = owned.release();
}

void export_schema(const Field& field, ArrowSchema* out) {
  auto owned = std::make_unique<SchemaPrivate>();
  owned->format = field.format;
  owned->name = field.name;
  owned->children.resize(field.children.size());
  for (std::size_t i = 0; i < field.children.size(); ++i) {
    export_schema(*field.children[i], &owned->children[i]);
    owned->child_pointers.push_back(&owned->children[i]);
  }
  if (field.dictionary) export_schema(*field.dictionary, &owned->dictionary);
  // Taken once the strings have their final values. They sit inside the heap-allocated private
  // struct, so even short strings stored in place do not move.
  out->format = owned->format.c_str();
  out->name = owned->name.c_str();
  out->metadata = nullptr;
  out->flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  out->n_children = static_cast<std::int64_t>(owned->children.size());
  out->children = owned->child_pointers.empty() ? nullptr : owned->child_pointers.data();
  out->dictionary = field.dictionary ? &owned->dictionary : nullptr;
  out->release = release_schema;
  out->private_data = owned.release();
}

// Exports nothing yet: the schema and each chunk are turned into C structs when the consumer asks
// for them.
void export_stream(std::shared_ptr<const Field> field,
                   std::vector<std::shared_ptr<const Node>> chunks, ArrowArrayStream* out) {
  auto owned = std::make_unique<StreamPrivate>();
  owned->field = std::move(field);
  owned->chunks = std::move(chunks);
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = release_stream;
  out->private_data = owned.release();
}

std::shared_ptr<const Node> concatenate(const Field& field,
                                        const std::vector<std::shared_ptr<const Node>>& chunks) {
  if (chunks.empty()) return empty_node(field);
  // Shared without a copy, which is fine as nodes are immutable.
  if (chunks.size() == 1) return chunks.front();
  auto joined = std::make_shared<Node>();
  std::int64_t length = 0;
  std::int64_t nulls = 0;
  for (const auto& chunk : chunks) {
    length += chunk->length;
    nulls += chunk->null_count;
  }
  joined->length = length;
  joined->null_count = nulls;
  if (field.format == "+s") {
    joined->buffers.emplace_back();  // rows are never null
    // Each child column is joined on its own, by recursion over that column's part of every chunk.
    for (std::size_t c = 0; c < field.children.size(); ++c) {
      std::vector<std::shared_ptr<const Node>> parts;
      for (const auto& chunk : chunks) parts.push_back(chunk->children[c]);
      joined->children.push_back(concatenate(*field.children[c], parts));
    }
    return joined;
  }
  Buffer validity;
  // Without nulls the validity buffer stays absent.
  if (nulls > 0) {
    validity = bitmap(length);
    std::int64_t at = 0;
    for (const auto& chunk : chunks) {
      for (std::int64_t i = 0; i < chunk->length; ++i) {
        // A chunk without a validity buffer reads as all valid here. Cell 1 of a second chunk that
        // follows 3 cells sets bit 4.
        if (bit(chunk->buffers[0], i)) set_bit(validity, at + i);
      }
      at += chunk->length;
    }
  }
  joined->buffers.push_back(std::move(validity));
  if (field.format == "b") {
    Buffer values = bitmap(length);
    std::int64_t at = 0;
    for (const auto& chunk : chunks) {
      for (std::int64_t i = 0; i < chunk->length; ++i) {
        // The buffer is tested first because bit() would read an absent one as all true.
        if (chunk->buffers[1] && bit(chunk->buffers[1], i)) set_bit(values, at + i);
      }
      at += chunk->length;
    }
    joined->buffers.push_back(std::move(values));
  } else if (field.format == "U") {
    Buffer offsets = Buffer::allocate(8 * static_cast<std::size_t>(length + 1), false);
    auto* out = reinterpret_cast<std::int64_t*>(offsets.data());
    std::size_t bytes = 0;
    for (const auto& chunk : chunks) bytes += chunk->buffers[2].size();
    Buffer data = Buffer::allocate(bytes, false);
    std::int64_t at = 0;
    std::int64_t base = 0;
    out[0] = 0;
    std::size_t written = 0;
    for (const auto& chunk : chunks) {
      const auto* in = reinterpret_cast<const std::int64_t*>(chunk->buffers[1].data());
      // Starts at 1 because a chunk's leading zero equals the end of the chunk before. Offsets 0,
      // 2, 5 and then 0, 3 join as 0, 2, 5, 8, with a base of 5 for the second.
      for (std::int64_t i = 1; i <= chunk->length; ++i) out[at + i] = base + in[i];
      // Reads the last offset, so a chunk with no cells must still have its one zero offset.
      const std::size_t size = static_cast<std::size_t>(in[chunk->length]);
      if (size > 0) std::memcpy(data.data() + written, chunk->buffers[2].data(), size);
      written += size;
      at += chunk->length;
      base += in[chunk->length];
    }
    joined->buffers.push_back(std::move(offsets));
    joined->buffers.push_back(std::move(data));
  } else if (field.format == "vu") {
    // Views are copied with their buffer numbers moved past the earlier chunks' buffers.
    Buffer views = Buffer::allocate(16 * static_cast<std::size_t>(length), false);
    std::vector<Buffer> data;
    std::int64_t at = 0;
    for (const auto& chunk : chunks) {
      const auto base = static_cast<std::int32_t>(data.size());
      // All but the validity, the views and the buffer sizes: 5 buffers mean 2 of data.
      const std::size_t chunk_buffers = chunk->buffers.size() - 3;
      for (std::size_t b = 0; b < chunk_buffers; ++b) {
        const Buffer& from = chunk->buffers[2 + b];
        Buffer copy = Buffer::allocate(from.size(), false);
        if (from.size() > 0) std::memcpy(copy.data(), from.data(), from.size());
        data.push_back(std::move(copy));
      }
      char* out = views.data() + 16 * at;
      if (chunk->length > 0) {
        std::memcpy(out, chunk->buffers[1].data(), 16 * static_cast<std::size_t>(chunk->length));
      }
      for (std::int64_t i = 0; i < chunk->length; ++i) {
        std::int32_t size, index;
        std::memcpy(&size, out + 16 * i, 4);
        // Up to 12 bytes of text sit inside the view itself, so bytes 8 to 11 are then text and
        // not a buffer number.
        if (size <= 12) continue;
        std::memcpy(&index, out + 16 * i + 8, 4);
        // If the first chunk had 2 data buffers, number 0 in the second chunk becomes 2.
        index += base;
        std::memcpy(out + 16 * i + 8, &index, 4);
      }
      at += chunk->length;
    }
    joined->buffers.push_back(std::move(views));
    // Filled before the data buffers are moved out below, as a moved Buffer reports size 0.
    Buffer sizes = Buffer::allocate(8 * data.size(), false);
    for (std::size_t b = 0; b < data.size(); ++b) {
      const auto size = static_cast<std::int64_t>(data[b].size());
      std::memcpy(sizes.data() + 8 * b, &size, 8);
    }
    for (Buffer& b : data) joined->buffers.push_back(std::move(b));
    joined->buffers.push_back(std::move(sizes));
  } else {
    // Fixed-width values: int8 ("c", dictionary indices included) or int64 ("l").
    const std::size_t width = field.format == "l" ? 8 : 1;
    Buffer values = Buffer::allocate(width * static_cast<std::size_t>(length), false);
    std::size_t written = 0;
    for (const auto& chunk : chunks) {
      const std::size_t size = width * static_cast<std::size_t>(chunk->length);
      if (size > 0) std::memcpy(values.data() + written, chunk->buffers[1].data(), size);
      written += size;
    }
    joined->buffers.push_back(std::move(values));
    // The indices are copied unchanged, so the chunks' dictionaries must give the same value for
    // the same index.
    if (field.dictionary) joined->dictionary = chunks.front()->dictionary;
  }
  return joined;
}

}  // namespace tallio::arrow
