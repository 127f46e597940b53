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

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tallio::arrow {

// A block of memory from malloc, freed when its owner dies. Grows with realloc, which
// moves pages rather than bytes for large blocks.
class Buffer {
 public:
  // Large output buffers ask the kernel for transparent huge pages: where it gives them
  // only on request, a column's fresh memory otherwise costs a page fault every 4 KiB,
  // which on a virtual machine takes longer than reading the cells that fill it.
  static void advise_huge_pages(char* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t page = 4096;
    if (bytes < (std::size_t{4} << 20)) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
  }

  Buffer() noexcept = default;
  // `bytes` bytes, zeroed when `zeroed` (calloc: fresh pages cost nothing until touched).
  static Buffer allocate(std::size_t bytes, bool zeroed) {
    Buffer b;
    const std::size_t size = bytes == 0 ? 1 : bytes;
    b.data_ = static_cast<char*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
    if (b.data_ == nullptr) throw std::bad_alloc();
    advise_huge_pages(b.data_, size);
    b.capacity_ = size;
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
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }

  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Gives back the capacity past size().
  void shrink_to_fit() {
    if (data_ == nullptr || capacity_ <= size_ + 4096) return;
    void* shrunk = std::realloc(data_, size_ == 0 ? 1 : size_);
    if (shrunk == nullptr) return;  // the larger block stays, which is fine
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_ == 0 ? 1 : size_;
  }
  // Hands the whole pages inside [offset, offset + bytes) back to the kernel: their
  // bytes are no longer needed (they were copied elsewhere) and the block is freed soon.
  void drop_pages(std::size_t offset, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    constexpr std::size_t page = 4096;
    const auto from = reinterpret_cast<std::uintptr_t>(data_ + offset);
    const auto start = (from + page - 1) / page * page;
    const auto end = (from + bytes) / page * page;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
#else
    static_cast<void>(offset);
    static_cast<void>(bytes);
#endif
  }
  // Room for `more` bytes past size(), growing by at least half.
  void reserve_more(std::size_t more) {
    if (size_ + more <= capacity_) return;
    std::size_t wanted = capacity_ + capacity_ / 2;
    if (wanted < size_ + more) wanted = size_ + more;
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    advise_huge_pages(data_, wanted);
    capacity_ = wanted;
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

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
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
