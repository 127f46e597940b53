// The column kernels: checking, computing and stitching, each phase split over threads.
#include "kernels.hpp"

#include <algorithm>
#include <bit>

#include "tallio/key.hpp"
#include "tallio/workers.hpp"

namespace tallio::arrow {
namespace {

// Runs task(w) for w in [0, count) on `workers` (null: on the calling thread alone).
template <class Task>
void in_parallel(Workers* workers, std::size_t count, Task&& task) {
  if (workers == nullptr || count <= 1) {
    for (std::size_t w = 0; w < count; ++w) task(w);
    return;
  }
  workers->run(
      count, [&](std::size_t w, unsigned) { task(w); }, static_cast<unsigned>(count));
}

// A run of cells of one chunk, handled by one thread.
struct Slice {
  std::size_t chunk;
  std::int64_t begin;
  std::int64_t end;
};

// The last word of a GTIN's fourteen digits (digits 7-14) made the last word of its key:
// the check digit, the word's last byte in memory, replaced by '0'.
constexpr std::uint64_t key_tail(std::uint64_t tail) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (tail & 0x00FFFFFFFFFFFFFF) | (std::uint64_t{'0'} << 56);
  } else {
    return (tail & ~std::uint64_t{0xFF}) | std::uint64_t{'0'};
  }
}

// Splits every chunk's cells over at most `threads` workers, in order, about the same
// count each; a slice ends at a multiple of 64 cells unless it ends its chunk.
std::vector<std::vector<Slice>> plan(const std::vector<Column>& chunks, unsigned threads) {
  std::int64_t total = 0;
  for (const Column& c : chunks) total += c.length;
  const std::int64_t workers =
      std::clamp<std::int64_t>(total / min_cells_per_thread, 1,
                               std::max<std::int64_t>(1, static_cast<std::int64_t>(threads)));
  const std::int64_t share = (total + workers - 1) / workers;
  std::vector<std::vector<Slice>> work(static_cast<std::size_t>(workers));
  std::size_t worker = 0;
  std::int64_t quota = share;
  for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
    const std::int64_t length = chunks[chunk].length;
    std::int64_t at = 0;
    while (at < length) {
      std::int64_t end = std::min(length, at + quota);
      if (end < length) end = std::min(length, (end + 63) / 64 * 64);
      work[worker].push_back({chunk, at, end});
      quota -= end - at;
      at = end;
      if (quota <= 0) {
        if (worker + 1 < work.size()) {
          ++worker;
          quota = share;
        } else {
          quota = total + 64;  // the last worker takes what rounding left over
        }
      }
    }
  }
  return work;
}

// The buffers of one output column of one chunk, shared by the slices that write it.
struct ChunkColumn {
  Buffer validity;
  Buffer values;  // bits, int8, int64 values, or int64 offsets
  std::int64_t nulls = 0;
  std::vector<Buffer> slice_data;                // text bytes, one per slice of the chunk, in order
  std::vector<std::vector<Buffer>> slice_views;  // string_view data buffers of each slice
};

// What one output column is: its kind, its Arrow type, its dictionary.
struct OutputColumn {
  FieldKind kind;
  const ParseField* field;  // null for store_form and key
  std::shared_ptr<const Node> dictionary;
};

std::size_t bitmap_bytes(std::int64_t length) {
  return static_cast<std::size_t>((length + 63) / 64 * 8);
}

ChunkColumn allocate(FieldKind kind, std::int64_t length) {
  ChunkColumn column;
  column.validity = Buffer::allocate(bitmap_bytes(length), false);
  const auto n = static_cast<std::size_t>(length);
  switch (kind) {
    case FieldKind::boolean: column.values = Buffer::allocate(bitmap_bytes(length), false); break;
    case FieldKind::small_int:
    case FieldKind::code: column.values = Buffer::allocate(n, false); break;
    case FieldKind::big_int: column.values = Buffer::allocate(8 * n, false); break;
    case FieldKind::view: column.values = Buffer::allocate(16 * n, false); break;
    case FieldKind::text: {
      column.values = Buffer::allocate(8 * (n + 1), false);
      std::memset(column.values.data(), 0, 8);
      break;
    }
  }
  return column;
}

std::string format_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::boolean: return "b";
    case FieldKind::small_int: return "c";
    case FieldKind::big_int: return "l";
    case FieldKind::text: return "U";
    case FieldKind::code: return "c";
    case FieldKind::view: return "vu";
  }
  return "U";
}

// The types and code dictionaries of the parse fields, made once: they are the same for
// every call, and immutable, so every output shares them.
struct ParseTypes {
  std::vector<std::shared_ptr<const Field>> fields;
  std::vector<std::shared_ptr<const Node>> dictionaries;  // null but for code fields
};

const ParseTypes& parse_types() {
  static const ParseTypes types = [] {
    ParseTypes made;
    for (const ParseField& f : parse_fields()) {
      auto child = std::make_shared<Field>();
      child->name = std::string(f.name);
      child->format = format_of(f.kind);
      std::shared_ptr<const Node> dictionary;
      if (f.kind == FieldKind::code) {
        auto values = std::make_shared<Field>();
        values->format = "u";
        values->nullable = false;
        child->dictionary = std::move(values);
        dictionary = code_dictionary(f.codes);
      }
      made.fields.push_back(std::move(child));
      made.dictionaries.push_back(std::move(dictionary));
    }
    return made;
  }();
  return types;
}

// Input bytes of a slice of a string column, to size its output; 16 a cell otherwise.
std::size_t text_estimate(const Column& c, std::int64_t begin, std::int64_t end) {
  const auto cells = static_cast<std::size_t>(end - begin);
  if (c.dictionary == nullptr && c.type == CellType::large_string) {
    const auto* o = static_cast<const std::int64_t*>(c.values) + c.offset;
    return static_cast<std::size_t>(o[end] - o[begin]) + cells + 64;
  }
  if (c.dictionary == nullptr && c.type == CellType::string) {
    const auto* o = static_cast<const std::int32_t*>(c.values) + c.offset;
    return static_cast<std::size_t>(o[end] - o[begin]) + cells + 64;
  }
  return 16 * cells + 64;
}

// Returns false when a dictionary index read lies outside its dictionary. A parse field
// with twin[f] >= 0 is not computed: its cells are field twin[f]'s (copied afterwards).
bool compute_slice(Operation operation, std::span<const ParseField* const> fields,
                   std::span<const int> twin, const Column& input, const Slice& slice,
                   std::vector<ChunkColumn>& outputs, std::vector<FieldWriter>& writers,
                   bool view) {
  bool read = true;
  writers.clear();
  for (ChunkColumn& out : outputs) {
    writers.emplace_back(reinterpret_cast<std::uint8_t*>(out.validity.data()), out.values.data(),
                         slice.begin);
  }
  switch (operation) {
    case Operation::store_form: {
      writers[0].data = Buffer::with_capacity(text_estimate(input, slice.begin, slice.end));
      writers[0].run_local([&](FieldWriter& w) {
        read = for_each_cell(input, slice.begin, slice.end,
                             [&](std::int64_t, std::string_view text, bool ok) {
                               if (!ok) return w.put_missing(view);
                               std::uint64_t head, tail;
                               if (clean_digits(text, head, tail)) {
                                 return w.put_digits(head, tail, view);
                               }
                               const StoreForm form = tallio::store_form(text);
                               if (view) return w.put_view(form.text());
                               w.put_text(form.text());
                             });
      });
      break;
    }
    case Operation::key: {
      writers[0].data =
          Buffer::with_capacity(14 * static_cast<std::size_t>(slice.end - slice.begin) + 64);
      writers[0].run_local([&](FieldWriter& w) {
        read = for_each_cell(input, slice.begin, slice.end,
                             [&](std::int64_t, std::string_view text, bool ok) {
                               if (!ok) return w.put_missing(view);
                               std::uint64_t head, tail;
                               if (clean_digits(text, head, tail)) {
                                 return w.put_digits(head, key_tail(tail), view);
                               }
                               const std::optional<GtinKey> key = tallio::key(text);
                               if (!key) return w.put_missing(view);
                               if (view) return w.put_view(key->as_key_str());
                               w.put_text(key->as_key_str());
                             });
      });
      break;
    }
    case Operation::parse: {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f]->kind == FieldKind::text) {
          writers[f].data = Buffer::with_capacity(
              fields[f]->name == "raw" || fields[f]->name == "store_form"
                  ? text_estimate(input, slice.begin, slice.end)
                  : 14 * static_cast<std::size_t>(slice.end - slice.begin) + 64);
        }
      }
      constexpr std::size_t block = 256;
      std::vector<Cell> cells;
      cells.reserve(block);
      // A block is parsed once, then every asked field is written from it while it is
      // still in the cache: one pass over the cells.
      const auto flush = [&] {
        for (Cell& cell : cells) cell.read_gtin();
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (twin[f] < 0) fields[f]->fill(cells, writers[f]);
        }
        cells.clear();
      };
      // The text of a number lives in a scratch buffer the next cell overwrites: a
      // block keeps copies, in room reserved once so the views stay put.
      const Column& values = input.dictionary ? *input.dictionary : input;
      const bool stable = values.type == CellType::string ||
                          values.type == CellType::large_string ||
                          values.type == CellType::string_view;
      std::string copies;
      if (!stable) copies.reserve(block * cell_scratch_capacity);
      read = for_each_cell(input, slice.begin, slice.end,
                           [&](std::int64_t, std::string_view text, bool ok) {
                             if (!stable) {
                               const std::size_t at = copies.size();
                               copies.append(text);
                               text = std::string_view(copies).substr(at);
                             }
                             cells.emplace_back(text, ok);
                             if (cells.size() == block) {
                               flush();
                               copies.clear();
                             }
                           });
      if (!cells.empty()) flush();
      break;
    }
  }
  for (std::size_t k = 0; k < writers.size(); ++k) {
    if (operation != Operation::parse || twin[k] < 0) writers[k].finish();
  }
  return read;
}

}  // namespace

std::shared_ptr<const Node> code_dictionary(std::span<const std::string_view> codes) {
  auto node = std::make_shared<Node>();
  node->length = static_cast<std::int64_t>(codes.size());
  std::size_t bytes = 0;
  for (std::string_view code : codes) bytes += code.size();
  Buffer offsets = Buffer::allocate(4 * (codes.size() + 1), false);
  Buffer data = Buffer::allocate(bytes, false);
  auto* out = reinterpret_cast<std::int32_t*>(offsets.data());
  out[0] = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    std::memcpy(data.data() + at, codes[i].data(), codes[i].size());
    at += codes[i].size();
    out[i + 1] = static_cast<std::int32_t>(at);
  }
  node->buffers.emplace_back();
  node->buffers.push_back(std::move(offsets));
  node->buffers.push_back(std::move(data));
  return node;
}

Output run(Operation operation, std::span<const ParseField* const> fields, const Column& type,
           const std::vector<Column>& chunks, const std::string& name, Workers* workers,
           unsigned threads, std::string& malformed) {
  if (workers == nullptr) threads = 1;
  // What comes out: one text column, or one column per parse field in a struct.
  std::vector<OutputColumn> columns;
  auto field = std::make_shared<Field>();
  field->name = name;
  if (operation == Operation::parse) {
    field->format = "+s";
    field->nullable = false;
    const ParseTypes& types = parse_types();
    for (const ParseField* f : fields) {
      const auto at = static_cast<std::size_t>(f - parse_fields().data());
      field->children.push_back(types.fields[at]);
      columns.push_back({f->kind, f, types.dictionaries[at]});
    }
  } else {
    // string_view in, string_view out (polars' own layout); large_string otherwise.
    const bool views = type.dictionary == nullptr && type.type == CellType::string_view;
    field->format = views ? "vu" : "U";
    columns.push_back({views ? FieldKind::view : FieldKind::text, nullptr, nullptr});
  }
  const bool view_output = columns.front().kind == FieldKind::view;
  // Code fields filled the same way (a reason and its message, an allocation and its
  // description) share their indices: the later one copies the earlier one's.
  std::vector<int> twin(operation == Operation::parse ? fields.size() : 0, -1);
  for (std::size_t k = 0; k < twin.size(); ++k) {
    for (std::size_t j = 0; j < k && fields[k]->kind == FieldKind::code; ++j) {
      if (twin[j] < 0 && fields[j]->kind == FieldKind::code && fields[j]->fill == fields[k]->fill) {
        twin[k] = static_cast<int>(j);
        break;
      }
    }
  }

  const std::vector<std::vector<Slice>> work = plan(chunks, threads);

  // Every cell is checked before any is read.
  for (const Column& c : chunks) {
    if (auto error = check_column(c)) {
      malformed = "malformed Arrow array: " + *error;
      return {};
    }
  }
  std::vector<std::optional<std::string>> errors(work.size());
  in_parallel(workers, work.size(), [&](std::size_t w) {
    for (const Slice& s : work[w]) {
      if (!errors[w]) errors[w] = check_cells(chunks[s.chunk], s.begin, s.end);
    }
  });
  for (const auto& error : errors) {
    if (error) {
      malformed = "malformed Arrow array: " + *error;
      return {};
    }
  }

  // The chunks' buffers, then every slice writes its part.
  std::vector<std::vector<ChunkColumn>> outputs(chunks.size());
  std::vector<std::size_t> slices_of(chunks.size(), 0);
  for (const auto& slices : work) {
    for (const Slice& s : slices) ++slices_of[s.chunk];
  }
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (const OutputColumn& column : columns) {
      outputs[c].push_back(allocate(column.kind, chunks[c].length));
      if (column.kind == FieldKind::text) outputs[c].back().slice_data.resize(slices_of[c]);
      if (column.kind == FieldKind::view) outputs[c].back().slice_views.resize(slices_of[c]);
    }
  }
  // Slice i of worker w is slice first[w] + i of the run; rank[that] is its position
  // among its chunk's slices, nulls[that * columns + k] its null count in column k.
  std::vector<std::size_t> first(work.size() + 1, 0);
  for (std::size_t w = 0; w < work.size(); ++w) first[w + 1] = first[w] + work[w].size();
  std::vector<std::size_t> rank(first.back());
  {
    std::vector<std::size_t> seen(chunks.size(), 0);
    for (std::size_t w = 0; w < work.size(); ++w) {
      for (std::size_t i = 0; i < work[w].size(); ++i)
        rank[first[w] + i] = seen[work[w][i].chunk]++;
    }
  }
  std::vector<std::int64_t> slice_nulls(first.back() * columns.size(), 0);
  std::vector<char> changed(work.size(), 0);
  in_parallel(workers, work.size(), [&](std::size_t w) {
    std::vector<FieldWriter> writers;
    writers.reserve(columns.size());
    for (std::size_t i = 0; i < work[w].size(); ++i) {
      const Slice& s = work[w][i];
      if (!compute_slice(operation, fields, twin, chunks[s.chunk], s, outputs[s.chunk], writers,
                         view_output)) {
        changed[w] = 1;
      }
      const std::size_t at = first[w] + i;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (!twin.empty() && twin[k] >= 0) {
          // The slice's own cells of the twin: its first cell is a multiple of 64, so
          // its validity bytes are its own; code values are one byte a cell.
          const ChunkColumn& from = outputs[s.chunk][static_cast<std::size_t>(twin[k])];
          ChunkColumn& to = outputs[s.chunk][k];
          const auto begin = static_cast<std::size_t>(s.begin);
          const auto end = static_cast<std::size_t>(s.end);
          std::memcpy(to.values.data() + begin, from.values.data() + begin, end - begin);
          std::memcpy(to.validity.data() + begin / 8, from.validity.data() + begin / 8,
                      (end + 7) / 8 - begin / 8);
          writers[k].nulls = writers[static_cast<std::size_t>(twin[k])].nulls;
        }
        slice_nulls[at * columns.size() + k] = writers[k].nulls;
        if (columns[k].kind == FieldKind::text) {
          writers[k].data.shrink_to_fit();
          outputs[s.chunk][k].slice_data[rank[at]] = std::move(writers[k].data);
        } else if (columns[k].kind == FieldKind::view) {
          auto& buffers = outputs[s.chunk][k].slice_views[rank[at]];
          buffers = std::move(writers[k].full_buffers);
          writers[k].data.shrink_to_fit();
          buffers.push_back(std::move(writers[k].data));
        }
      }
    }
  });
  if (std::find(changed.begin(), changed.end(), 1) != changed.end()) {
    malformed = "malformed Arrow array: " + std::string(changed_index_message);
    return {};
  }
  for (std::size_t w = 0; w < work.size(); ++w) {
    for (std::size_t i = 0; i < work[w].size(); ++i) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        outputs[work[w][i].chunk][k].nulls += slice_nulls[(first[w] + i) * columns.size() + k];
      }
    }
  }

  // Stitching: a chunk written by one slice keeps that slice's bytes; otherwise each
  // slice copies its bytes into the chunk's buffer and moves its offsets, one text
  // column at a time, so only one column is held twice at once.
  const bool keep_pages = std::count_if(columns.begin(), columns.end(), [](const OutputColumn& c) {
                            return c.kind == FieldKind::text;
                          }) == 1;
  const bool split =
      std::any_of(slices_of.begin(), slices_of.end(), [](std::size_t count) { return count > 1; });
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k].kind != FieldKind::text) continue;
    if (!split) {
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        auto& parts = outputs[c][k].slice_data;
        if (parts.empty()) parts.push_back(Buffer::allocate(0, false));  // a chunk of no cells
      }
      continue;
    }
    std::vector<Buffer> joined(chunks.size());
    std::vector<std::vector<std::size_t>> bases(chunks.size());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      auto& parts = outputs[c][k].slice_data;
      if (parts.size() <= 1) continue;
      std::size_t total = 0;
      for (const Buffer& part : parts) {
        bases[c].push_back(total);
        total += part.size();
      }
      joined[c] = Buffer::allocate(total, false);
    }
    in_parallel(workers, work.size(), [&](std::size_t w) {
      for (std::size_t i = 0; i < work[w].size(); ++i) {
        const Slice& s = work[w][i];
        ChunkColumn& out = outputs[s.chunk][k];
        if (out.slice_data.size() <= 1) continue;
        Buffer& part = out.slice_data[rank[first[w] + i]];
        const std::size_t base = bases[s.chunk][rank[first[w] + i]];
        // Copied a few megabytes at a time, each piece's pages given back once copied,
        // so the column is not held twice while it is stitched. A run of one text column
        // keeps them for the next call's slices (free to the kernel, and no more than the
        // column's text); parse, with five, hands them back.
        constexpr std::size_t piece = std::size_t{4} << 20;
        for (std::size_t at = 0; at < part.size(); at += piece) {
          const std::size_t count = std::min(piece, part.size() - at);
          std::memcpy(joined[s.chunk].data() + base + at, part.data() + at, count);
          part.drop_pages(at, count, keep_pages);
        }
        auto* offsets = reinterpret_cast<std::int64_t*>(out.values.data());
        const auto shift = static_cast<std::int64_t>(base);
        for (std::int64_t j = s.begin + 1; j <= s.end; ++j) offsets[j] += shift;
      }
    });
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      auto& parts = outputs[c][k].slice_data;
      if (parts.size() > 1) {
        parts.clear();
        parts.push_back(std::move(joined[c]));
      } else if (parts.empty()) {
        parts.push_back(Buffer::allocate(0, false));
      }
    }
  }

  // string_view columns need no copy: every slice's buffers join the chunk's list, and
  // the views of a later slice are renumbered past the buffers before it.
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k].kind != FieldKind::view || !split) continue;
    std::vector<std::vector<std::int32_t>> bases(chunks.size());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::int32_t total = 0;
      for (const auto& buffers : outputs[c][k].slice_views) {
        bases[c].push_back(total);
        total += static_cast<std::int32_t>(buffers.size());
      }
    }
    in_parallel(workers, work.size(), [&](std::size_t w) {
      for (std::size_t i = 0; i < work[w].size(); ++i) {
        const Slice& s = work[w][i];
        const std::int32_t base = bases[s.chunk][rank[first[w] + i]];
        if (base == 0) continue;
        char* views = outputs[s.chunk][k].values.data();
        for (std::int64_t j = s.begin; j < s.end; ++j) {
          std::int32_t size, index;
          std::memcpy(&size, views + 16 * j, 4);
          if (size <= 12) continue;  // inline, or null (size 0)
          std::memcpy(&index, views + 16 * j + 8, 4);
          index += base;
          std::memcpy(views + 16 * j + 8, &index, 4);
        }
      }
    });
  }

  Output output;
  output.field = field;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::vector<std::shared_ptr<const Node>> nodes;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      ChunkColumn& out = outputs[c][k];
      auto node = std::make_shared<Node>();
      node->buffers.reserve(3);
      node->length = chunks[c].length;
      node->null_count = out.nulls;
      node->buffers.push_back(out.nulls > 0 ? std::move(out.validity) : Buffer());
      node->buffers.push_back(std::move(out.values));
      if (columns[k].kind == FieldKind::text) node->buffers.push_back(std::move(out.slice_data[0]));
      if (columns[k].kind == FieldKind::view) {
        std::vector<std::int64_t> sizes;
        for (auto& buffers : out.slice_views) {
          for (Buffer& b : buffers) {
            sizes.push_back(static_cast<std::int64_t>(b.size()));
            node->buffers.push_back(std::move(b));
          }
        }
        Buffer size_buffer = Buffer::allocate(8 * sizes.size(), false);
        if (!sizes.empty()) std::memcpy(size_buffer.data(), sizes.data(), 8 * sizes.size());
        node->buffers.push_back(std::move(size_buffer));
      }
      node->dictionary = columns[k].dictionary;
      nodes.push_back(std::move(node));
    }
    if (operation == Operation::parse) {
      auto row = std::make_shared<Node>();
      row->length = chunks[c].length;
      row->buffers.emplace_back();
      row->children = std::move(nodes);
      output.chunks.push_back(std::move(row));
    } else {
      output.chunks.push_back(std::move(nodes[0]));
    }
  }
  return output;
}

}  // namespace tallio::arrow
