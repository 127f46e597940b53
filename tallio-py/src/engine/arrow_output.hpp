// Arrow arrays out: buffers tallio made, the arrays and types that hold them, and
// their export as C structs whose release callbacks free exactly what was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arrow_c.hpp"

namespace tallio::arrow {

// The memory of large output buffers: blocks mapped whole, in huge pages where the system
// gives them, and kept for the next call once their column is released.
//
// A fresh page costs a fault and the kernel's zeroing every time it is first touched,
// which for a column's output is as slow as computing it. A released block is therefore
// cached (up to `cache_limit()` bytes in all, the oldest handed back first) with its pages
// marked free to the kernel (MADV_FREE): reused before the kernel needs the memory, they
// cost nothing; under memory pressure the kernel takes them, as it would have after
// munmap. Blocks unused for `cache_seconds` are unmapped at the next take or give.
namespace output_memory {
// Blocks of at least this many bytes come from here; smaller ones from malloc. Under
// AddressSanitizer every buffer comes from malloc, where it sees each byte past the end.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t min_block = SIZE_MAX;
#else
inline constexpr std::size_t min_block = std::size_t{1} << 20;
#endif
inline constexpr std::size_t cache_seconds = 2;
// How many bytes of released blocks may be kept: 2 GiB, or an eighth of the machine's
// memory where that is less.
std::size_t cache_limit() noexcept;
// A block of at least `bytes` (rounded up to whole pages; `bytes` is set to its size).
// Its contents are unspecified. Throws std::bad_alloc.
char* take(std::size_t& bytes);
// Hands back a block from take(), of the size take() set (or trim() left).
void give(char* data, std::size_t bytes) noexcept;
// Gives back the whole pages of a block past `keep` bytes; returns its new size.
std::size_t trim(char* data, std::size_t bytes, std::size_t keep) noexcept;
// The bytes now cached, for tests and benchmarks.
std::size_t cached_bytes() noexcept;
}  // namespace output_memory

// A block of memory of our own, freed when its owner dies: from malloc, or for large
// buffers a block of output_memory.
class Buffer {
 public:
  Buffer() noexcept = default;
  // `bytes` bytes, zeroed when `zeroed` (calloc: fresh pages cost nothing until touched).
  static Buffer allocate(std::size_t bytes, bool zeroed) {
    Buffer b;
    const std::size_t size = bytes == 0 ? 1 : bytes;
    if (!zeroed && size >= output_memory::min_block) {
      b.capacity_ = size;
      b.data_ = output_memory::take(b.capacity_);
      b.mapped_ = true;
    } else {
      b.data_ = static_cast<char*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
      if (b.data_ == nullptr) throw std::bad_alloc();
      b.capacity_ = size;
    }
    b.size_ = bytes;
    return b;
  }
  // An empty buffer with room for `bytes` bytes.
  static Buffer with_capacity(std::size_t bytes) {
    Buffer b = allocate(bytes, false);
    b.size_ = 0;
    return b;
  }
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Gives back the capacity past size() (a block's whole pages past it).
  void shrink_to_fit() {
    if (data_ == nullptr || capacity_ <= size_ + 4096) return;
    if (mapped_) {
      capacity_ = output_memory::trim(data_, capacity_, size_);
      return;
    }
    void* shrunk = std::realloc(data_, size_ == 0 ? 1 : size_);
    if (shrunk == nullptr) return;  // the larger block stays, which is fine
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_ == 0 ? 1 : size_;
  }
  // Room for `more` bytes past size(), growing by at least half.
  void reserve_more(std::size_t more) {
    if (size_ + more <= capacity_) return;
    std::size_t wanted = capacity_ + capacity_ / 2;
    if (wanted < size_ + more) wanted = size_ + more;
    Buffer grown = allocate(wanted, false);
    if (size_ > 0) std::memcpy(grown.data_, data_, size_);
    grown.size_ = size_;
    *this = std::move(grown);
  }
  void append(const char* bytes, std::size_t count) {
    if (size_ + count > capacity_) reserve_more(count);
    copy_small(data_ + size_, bytes, count);
    size_ += count;
  }
  // Copies `count` bytes; cells are short, so up to 16 bytes go as two overlapping
  // word moves inside both ranges, without a call.
  static void copy_small(char* to, const char* from, std::size_t count) noexcept {
    if (count >= 8 && count <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + count - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + count - 8, &tail, 8);
    } else {
      std::memcpy(to, from, count);
    }
  }
  // Appends without checking for room: after reserve_more.
  void append_unchecked(const char* bytes, std::size_t count) noexcept {
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  // Hands the whole pages inside [offset, offset + bytes) to the kernel: their bytes are
  // no longer needed (they were copied elsewhere) and the block is released soon. With
  // `keep`, a block of output_memory keeps them, free to the kernel (MADV_FREE) but still
  // counted as resident until it takes them, for the next call to reuse.
  void drop_pages(std::size_t offset, std::size_t bytes, bool keep) noexcept;
  // Sets the size after bytes were written into the capacity directly.
  void resize_within(std::size_t bytes) noexcept { size_ = bytes; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  void release() noexcept {
    if (mapped_) {
      output_memory::give(data_, capacity_);
    } else {
      std::free(data_);
    }
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// The type of an output column: an Arrow format string, a field name, whether it may
// hold nulls, its children (a struct) and the type of its dictionary's values.
struct Field {
  std::string format;
  std::string name;
  bool nullable = true;
  std::vector<std::shared_ptr<const Field>> children;
  std::shared_ptr<const Field> dictionary;
};

// One output array: its buffers in the order its format lays them out (an absent
// validity buffer is a null Buffer), its children and its dictionary. Immutable once
// made; exports share it.
struct Node {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<std::shared_ptr<const Node>> children;
  std::shared_ptr<const Node> dictionary;
};

// Fills `out` with an array that shares `node`; its release callback (and those of its
// children, which it calls unless a consumer moved them out) frees only what the export
// made and drops the share.
void export_array(std::shared_ptr<const Node> node, ArrowArray* out);
// Fills `out` with a schema for `field`.
void export_schema(const Field& field, ArrowSchema* out);
// Fills `out` with a stream over `chunks`, each of type `field`.
void export_stream(std::shared_ptr<const Field> field,
                   std::vector<std::shared_ptr<const Node>> chunks, ArrowArrayStream* out);

// An array of no cells of type `field`. The dictionary of a dictionary type is empty too.
std::shared_ptr<const Node> empty_node(const Field& field);

// One array holding the cells of all `chunks` in order (a copy); the chunks must have
// been made by tallio with type `field`.
std::shared_ptr<const Node> concatenate(const Field& field,
                                        const std::vector<std::shared_ptr<const Node>>& chunks);

}  // namespace tallio::arrow
