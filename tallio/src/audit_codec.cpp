// The audit state's bytes: magic, version, the counts, the distinct GTINs, a checksum.
//
// Layout (every integer an unsigned 64-bit little-endian word unless said otherwise):
//   "TALLIOAS" | version (32-bit) | limit | rows | gtins
//   | per reason, cleaning and the cleaned: a text tally | encodings | allocations
//   | wrong check digits and guesses: tallies with GTINs | distinct GTINs | checksum
// Each list starts with its length, so a build with other lists refuses the bytes. A tally
// is its count, its number of examples, and per example the row, the GTIN value and the text
// (length, bytes). A distinct GTIN is its value, count and first row.
#include "tallio/audit_codec.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace tallio {

namespace {

constexpr std::string_view magic = "TALLIOAS";
constexpr std::uint64_t gtin_end = 100'000'000'000'000;  // 10^14: values of fourteen digits

void put(std::string& out, std::uint64_t word) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
  out.append(bytes, 8);
}

void put_tally(std::string& out, const std::vector<Example>& examples,
               const std::vector<std::uint64_t>& gtins, std::uint64_t count) {
  put(out, count);
  put(out, examples.size());
  for (std::size_t i = 0; i < examples.size(); ++i) {
    put(out, examples[i].row);
    put(out, gtins[i]);
    put(out, examples[i].raw.size());
    out += examples[i].raw;
  }
}

// Reads the words of a checked buffer, failing once it runs out.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] bool word(std::uint64_t& out) noexcept {
    if (bytes_.size() - at_ < 8) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) {
      out = (out << 8) | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
    }
    at_ += 8;
    return true;
  }
  [[nodiscard]] bool text(std::uint64_t length, std::string& out) {
    if (length > bytes_.size() - at_) return false;
    out.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  [[nodiscard]] std::size_t left() const noexcept { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

constexpr std::string_view truncated = "the audit state is cut short";
constexpr std::string_view inconsistent = "the audit state's counts do not agree";
constexpr std::string_view past_last_row =
    "the audit state's rows moved on by the offset pass the highest row number";

}  // namespace

std::uint64_t audit_checksum(std::string_view bytes) noexcept {
  // Word at a time, each word mixed in by a multiply and a rotation; the length closes it.
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15u;
  std::uint64_t h = 0x243F6A8885A308D3u;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ (w * k)) * 0xBF58476D1CE4E5B9u;
    h = (h << 27) | (h >> 37);
  }
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < bytes.size(); ++j) {
    tail |= std::uint64_t{static_cast<unsigned char>(bytes[i + j])} << (8 * j);
  }
  h = (h ^ (tail * k)) * 0xBF58476D1CE4E5B9u;
  h ^= bytes.size();
  h ^= h >> 31;
  h *= 0x94D049BB133111EBu;
  return h ^ (h >> 29);
}

std::string AuditCodec::encode(const AuditState& state) {
  std::string out(magic);
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((audit_codec_version >> (8 * i)) & 0xFF);
  }
  put(out, state.limit_);
  put(out, state.rows_);
  put(out, state.gtins_);
  const auto text_tallies = [&](const auto& tallies) {
    put(out, tallies.size());
    for (const Tally& t : tallies) put_tally(out, t.examples_, t.gtins_, t.count_);
  };
  text_tallies(state.refused_);
  text_tallies(state.cleaning_);
  put_tally(out, state.cleaned_.examples_, state.cleaned_.gtins_, state.cleaned_.count_);
  put(out, state.encodings_.size());
  for (const std::uint64_t n : state.encodings_) put(out, n);
  put(out, state.allocations_.size());
  for (std::size_t i = 0; i < state.allocations_.size(); ++i) {
    put(out, state.allocations_[i]);
    put(out, state.allocation_first_rows_[i]);
  }
  put_tally(out, state.wrong_check_digits_.examples_, state.wrong_check_digits_.gtins_,
            state.wrong_check_digits_.count_);
  text_tallies(state.guesses_);
  // The number of distinct GTINs is known once they are written: its word is filled after.
  const std::size_t distinct_at = out.size();
  put(out, 0);
  std::uint64_t distinct = 0;
  state.for_each_distinct([&](std::uint64_t value, std::uint64_t count, std::uint64_t first_row) {
    put(out, value);
    put(out, count);
    put(out, first_row);
    ++distinct;
  });
  for (std::size_t i = 0; i < 8; ++i) {
    out[distinct_at + i] = static_cast<char>((distinct >> (8 * i)) & 0xFF);
  }
  put(out, audit_checksum(out));
  return out;
}

std::optional<std::string_view> AuditCodec::decode(std::string_view bytes, std::uint64_t row_offset,
                                                   AuditState& into) {
  constexpr std::size_t head = magic.size() + 4;
  if (bytes.size() < head || bytes.substr(0, magic.size()) != magic) {
    return "not an audit state";
  }
  std::uint32_t version = 0;
  for (int i = 3; i >= 0; --i) {
    version = (version << 8) |
              static_cast<unsigned char>(bytes[magic.size() + static_cast<std::size_t>(i)]);
  }
  if (version != audit_codec_version) return "an audit state of another version of tallio";
  if (bytes.size() < head + 8) return truncated;
  Reader tail(bytes.substr(bytes.size() - 8));
  std::uint64_t sum = 0;
  (void)tail.word(sum);
  if (sum != audit_checksum(bytes.substr(0, bytes.size() - 8))) {
    return "the audit state is damaged (its checksum does not match)";
  }

  Reader in(bytes.substr(head, bytes.size() - head - 8));
  std::uint64_t limit = 0;
  if (!in.word(limit)) return truncated;
  AuditState state(into.limit_);
  // A row moved on by the offset must stay a row: the highest one is kept for "none".
  bool overflow = false;
  const auto row = [&](std::uint64_t r, std::uint64_t& out) {
    constexpr std::uint64_t last_row = ~std::uint64_t{0} - 1;
    if (row_offset > last_row || r > last_row - row_offset) {
      overflow = true;
      return false;
    }
    out = r + row_offset;
    return true;
  };
  bool bad = false;
  const auto read_tally = [&](Tally& t, bool with_gtins) -> bool {
    std::uint64_t count = 0, n = 0;
    if (!in.word(count) || !in.word(n)) return false;
    if (n > count || n > limit || n > in.left() / 24) return bad = true, false;
    Tally read;
    read.count_ = count;
    std::uint64_t last = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t r = 0, gtin = 0, length = 0;
      std::string raw;
      if (!in.word(r) || !in.word(gtin) || !in.word(length) || !in.text(length, raw)) return false;
      if ((i > 0 && r <= last) || gtin >= gtin_end || (!with_gtins && gtin != 0)) {
        return bad = true, false;
      }
      last = r;
      Example example{0, std::move(raw)};
      if (!row(r, example.row)) return bad = true, false;
      read.examples_.push_back(std::move(example));
      read.gtins_.push_back(gtin);
    }
    // Fewer examples than the state's limit are kept only up to it.
    Tally none;
    none.merge(std::move(read), state.limit_);
    t = std::move(none);
    return true;
  };
  const auto read_tallies = [&](auto& tallies, bool with_gtins) -> bool {
    std::uint64_t n = 0;
    if (!in.word(n)) return false;
    if (n != tallies.size()) return bad = true, false;
    for (Tally& t : tallies) {
      if (!read_tally(t, with_gtins)) return false;
    }
    return true;
  };
  const auto fail = [&]() -> std::optional<std::string_view> {
    return overflow ? past_last_row : bad ? inconsistent : truncated;
  };

  if (!in.word(state.rows_) || !in.word(state.gtins_)) return truncated;
  if (!read_tallies(state.refused_, false) || !read_tallies(state.cleaning_, false) ||
      !read_tally(state.cleaned_, false)) {
    return fail();
  }
  std::uint64_t n = 0;
  if (!in.word(n)) return truncated;
  if (n != state.encodings_.size()) return inconsistent;
  std::uint64_t encoded = 0;
  for (std::uint64_t& count : state.encodings_) {
    if (!in.word(count)) return truncated;
    encoded += count;
  }
  if (!in.word(n)) return truncated;
  if (n != state.allocations_.size()) return inconsistent;
  std::uint64_t allocated = 0;
  for (std::size_t i = 0; i < state.allocations_.size(); ++i) {
    std::uint64_t first = 0;
    if (!in.word(state.allocations_[i]) || !in.word(first)) return truncated;
    if (state.allocations_[i] != 0 && !row(first, state.allocation_first_rows_[i])) {
      return past_last_row;
    }
    allocated += state.allocations_[i];
  }
  if (!read_tally(state.wrong_check_digits_, true) || !read_tallies(state.guesses_, true)) {
    return fail();
  }
  std::uint64_t distinct = 0;
  if (!in.word(distinct)) return truncated;
  if (distinct > in.left() / 24) return truncated;
  std::uint64_t counted = 0;
  for (std::uint64_t i = 0; i < distinct; ++i) {
    std::uint64_t value = 0, count = 0, first = 0;
    if (!in.word(value) || !in.word(count) || !in.word(first)) return truncated;
    if (value >= gtin_end || count == 0 || count > state.gtins_ - counted) return inconsistent;
    if (!row(first, first)) return past_last_row;
    counted += count;
    state.add_distinct(value, count, first);
  }
  if (in.left() != 0) return inconsistent;
  std::uint64_t refused = 0;
  for (const Tally& t : state.refused_) refused += t.count_;
  const bool agrees = counted == state.gtins_ && encoded == state.gtins_ &&
                      allocated == state.gtins_ && state.gtins_ <= state.rows_ &&
                      refused == state.rows_ - state.gtins_ &&
                      state.cleaned_.count_ <= state.gtins_;
  if (!agrees) return inconsistent;
  state.spares_ = false;  // its other rows are not in the bytes
  into.merge(std::move(state));
  return std::nullopt;
}

}  // namespace tallio
