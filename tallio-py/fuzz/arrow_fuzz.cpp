// Fuzz target: hostile Arrow arrays (random offsets, views, dictionary indices, validity
// bits and bytes) through the column kernels. Every array is either refused as malformed
// or read, cell for cell, as the core reads the same text; nothing is read outside the
// buffers, which are heap blocks of exactly the size a producer would have to give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../tallio/fuzz/check.hpp"
#include "arrow_input.hpp"
#include "kernels.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"

namespace {

namespace ar = tallio::arrow;

// Reads the fuzz input front to back; past its end every read gives zeros.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::int32_t int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  std::vector<char> bytes(std::size_t count) {
    std::vector<char> out(count, 0);
    for (char& c : out) c = static_cast<char>(byte());
    return out;
  }
};

// A heap block of exactly `bytes` bytes (at least one), so ASan sees any read past it.
struct Block {
  explicit Block(std::size_t n) : bytes(std::max<std::size_t>(n, 1)), size(n) {}
  char* data() noexcept { return bytes.data(); }
  std::vector<char> bytes;
  std::size_t size;
};

// Cell i of an output text column: large_string ("U") or string_view ("vu").
std::string cell_of(const ar::Output& output, const ar::Node& out, std::int64_t i, bool& valid) {
  const auto* validity = reinterpret_cast<const std::uint8_t*>(out.buffers[0].data());
  valid = validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
  if (&out == output.chunks[0].get() && output.field->format == "vu") {
    const char* view = out.buffers[1].data() + 16 * i;
    std::int32_t size, buffer, start;
    std::memcpy(&size, view, 4);
    if (size <= 12) return std::string(view + 4, static_cast<std::size_t>(size));
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&start, view + 12, 4);
    const ar::Buffer& data = out.buffers[2 + static_cast<std::size_t>(buffer)];
    TALLIO_FUZZ_CHECK(2 + static_cast<std::size_t>(buffer) < out.buffers.size() - 1);
    TALLIO_FUZZ_CHECK(static_cast<std::size_t>(start) + static_cast<std::size_t>(size) <=
                      data.size());
    return std::string(data.data() + start, static_cast<std::size_t>(size));
  }
  const auto* offsets = reinterpret_cast<const std::int64_t*>(out.buffers[1].data());
  return std::string(out.buffers[2].data() + offsets[i],
                     static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
}

// Two workers kept across inputs, as the module keeps its own.
tallio::Workers two_workers(2);

// Checks each output against the core over the cells as a plain reader sees them.
void check_outputs(const ar::Column& column, const std::vector<ar::Column>& chunks) {
  const std::vector<const ar::ParseField*> fields = {&ar::parse_fields()[0],
                                                     &ar::parse_fields()[5]};  // raw, store_form
  std::string malformed;
  const ar::Output stored =
      ar::run(ar::Operation::store_form, {}, column, chunks, "c", &two_workers, 2, malformed);
  TALLIO_FUZZ_CHECK(malformed.empty());
  const ar::Output keys =
      ar::run(ar::Operation::key, {}, column, chunks, "c", nullptr, 1, malformed);
  const ar::Output parsed =
      ar::run(ar::Operation::parse, fields, column, chunks, "c", nullptr, 1, malformed);
  TALLIO_FUZZ_CHECK(malformed.empty());
  const bool read = ar::for_each_cell(
      column, 0, column.length, [&](std::int64_t i, std::string_view text, bool ok) {
        bool valid = false;
        const std::string form = cell_of(stored, *stored.chunks[0], i, valid);
        TALLIO_FUZZ_CHECK(valid == ok);
        if (ok) TALLIO_FUZZ_CHECK(form == tallio::store_form(text).text());
        const std::string key = cell_of(keys, *keys.chunks[0], i, valid);
        const auto expected = ok ? tallio::key(text) : std::nullopt;
        TALLIO_FUZZ_CHECK(valid == expected.has_value());
        if (expected) TALLIO_FUZZ_CHECK(key == expected->as_key_str());
        const std::string raw = cell_of(parsed, *parsed.chunks[0]->children[0], i, valid);
        TALLIO_FUZZ_CHECK(valid == ok);
        if (ok) TALLIO_FUZZ_CHECK(raw == text);
      });
  TALLIO_FUZZ_CHECK(read);  // checked cells, read by one thread
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint8_t kind = in.byte() % 4;  // string, large_string, string_view, dictionary
  const std::int64_t length = in.byte() % 40;
  const std::int64_t offset = in.byte() % 9;
  const bool has_validity = (in.byte() & 1) != 0;
  const std::int64_t slots = length + offset;

  Block validity(static_cast<std::size_t>((slots + 7) / 8));
  validity.bytes = in.bytes(std::max<std::size_t>(validity.size, 1));

  ar::Column column;
  column.length = length;
  column.offset = offset;
  column.validity = has_validity ? reinterpret_cast<const std::uint8_t*>(validity.data()) : nullptr;

  std::vector<Block> blocks;
  std::vector<const char*> variadic;
  std::vector<std::int64_t> variadic_sizes;
  auto dictionary = std::make_shared<ar::Column>();

  // Offsets of a string column of `count` slots whose data buffer is as long as its last
  // offset says (a producer's promise); the others are whatever the input holds.
  const auto string_buffers = [&](ar::Column& c, std::int64_t count, bool large) {
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(count + 1));
    for (auto& o : offsets) o = in.int32() % 64;
    offsets.back() = offsets.back() < 0 ? 0 : offsets.back();
    const std::size_t width = large ? 8 : 4;
    Block& o = blocks.emplace_back(width * offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (large) {
        std::memcpy(o.data() + 8 * i, &offsets[i], 8);
      } else {
        const auto small = static_cast<std::int32_t>(offsets[i]);
        std::memcpy(o.data() + 4 * i, &small, 4);
      }
    }
    Block& d = blocks.emplace_back(static_cast<std::size_t>(offsets.back()));
    for (std::size_t i = 0; i < d.size; ++i) d.bytes[i] = static_cast<char>(in.byte());
    c.type = large ? ar::CellType::large_string : ar::CellType::string;
    c.values = o.data();
    c.data = d.data();
  };

  blocks.reserve(8);
  switch (kind) {
    case 0:
    case 1: string_buffers(column, slots, kind == 1); break;
    case 2: {
      column.type = ar::CellType::string_view;
      Block& views = blocks.emplace_back(static_cast<std::size_t>(16 * slots));
      for (std::size_t i = 0; i < views.size; ++i) views.bytes[i] = static_cast<char>(in.byte());
      // Sizes small enough to keep inputs short, some inline and some not.
      for (std::int64_t i = 0; i < slots; ++i) {
        std::int32_t s;
        std::memcpy(&s, views.data() + 16 * i, 4);
        s %= 24;
        std::memcpy(views.data() + 16 * i, &s, 4);
      }
      const std::size_t buffer_size = in.byte() % 48;
      Block& buffer = blocks.emplace_back(buffer_size);
      for (std::size_t i = 0; i < buffer_size; ++i) buffer.bytes[i] = static_cast<char>(in.byte());
      variadic.push_back(buffer.data());
      variadic_sizes.push_back(static_cast<std::int64_t>(buffer_size));
      column.values = views.data();
      column.variadic = variadic.data();
      column.variadic_sizes = variadic_sizes.data();
      column.variadic_count = 1;
      break;
    }
    default: {
      column.type = ar::CellType::int8;
      Block& indices = blocks.emplace_back(static_cast<std::size_t>(slots));
      for (std::size_t i = 0; i < indices.size; ++i)
        indices.bytes[i] = static_cast<char>(in.byte() % 12);
      column.values = indices.data();
      dictionary->length = in.byte() % 10;
      string_buffers(*dictionary, dictionary->length, false);
      column.dictionary = dictionary;
      break;
    }
  }

  const std::vector<ar::Column> chunks = {column};
  bool malformed = ar::check_column(column).has_value();
  if (!malformed) malformed = ar::check_cells(column, 0, column.length).has_value();
  std::string message;
  const ar::Output output =
      ar::run(ar::Operation::store_form, {}, column, chunks, "c", nullptr, 1, message);
  TALLIO_FUZZ_CHECK(malformed == !message.empty());
  if (!malformed) check_outputs(column, chunks);
  return 0;
}
