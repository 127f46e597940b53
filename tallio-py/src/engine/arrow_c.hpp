// The Arrow C data interface: the three C structs every Arrow library exchanges, and
// owners that call an imported struct's release callback exactly once.
//
// Release rules. Whoever fills a struct sets its release callback; whoever receives it
// calls that callback once, when done, and never frees the struct's memory otherwise.
// A struct whose release is null has been released or moved. Moving a struct means
// copying its bytes and setting the source's release to null.
#pragma once

#include <cstdint>
#include <utility>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace tallio::arrow {

// Owns one imported struct (ArrowSchema, ArrowArray or ArrowArrayStream): takes it
// over by moving it out of the producer's memory, and calls its release callback
// exactly once, when the owner dies, unless the struct was released already.
template <class Struct>
class Imported {
 public:
  Imported() noexcept { raw_.release = nullptr; }
  // Moves `*source` in; `source` is left released (its release set to null).
  static Imported take(Struct* source) noexcept {
    Imported owned;
    owned.raw_ = *source;
    source->release = nullptr;
    return owned;
  }
  Imported(Imported&& other) noexcept : raw_(other.raw_) { other.raw_.release = nullptr; }
  Imported& operator=(Imported&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = other.raw_;
      other.raw_.release = nullptr;
    }
    return *this;
  }
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;
  ~Imported() { reset(); }

  // An empty struct for a producer to fill (get_schema, get_next); must be released before.
  Struct* fill() noexcept {
    reset();
    return &raw_;
  }
  [[nodiscard]] bool released() const noexcept { return raw_.release == nullptr; }
  [[nodiscard]] Struct* get() noexcept { return &raw_; }
  [[nodiscard]] const Struct* get() const noexcept { return &raw_; }
  const Struct* operator->() const noexcept { return &raw_; }
  void reset() noexcept {
    if (raw_.release != nullptr) raw_.release(&raw_);  // the callback nulls release
    raw_.release = nullptr;
  }

 private:
  Struct raw_{};
};

using ImportedSchema = Imported<ArrowSchema>;
using ImportedArray = Imported<ArrowArray>;
using ImportedStream = Imported<ArrowArrayStream>;

}  // namespace tallio::arrow
