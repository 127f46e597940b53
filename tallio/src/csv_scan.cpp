// The CSV scanner's fault names, its marks of 64-byte blocks at each vector width, the choice
// of width for this CPU, and the resumable UTF-8 check.
#include "tallio/csv_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TALLIO_SCAN_X86 1
#include <immintrin.h>
#endif

namespace tallio {

namespace {

// Running XOR of the bits from the lowest up: six shifts, for CPUs without carry-less
// multiplication.
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// One bit per byte of `block` equal to `c`: the portable loop, and the reference of the
// vector ones.
inline std::uint64_t equal_bits(const char* block, char c) noexcept {
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) bits |= static_cast<std::uint64_t>(block[i] == c) << i;
  return bits;
}

// The bits set in a word, without the POPCNT instruction x86-64's baseline lacks.
inline std::uint64_t bits_set(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return (x * 0x0101010101010101u) >> 56;
}

// The bytes of a 64-byte block the marks come from, a bit each: its quotes, delimiters, CRs
// and LFs; and `in`, the running XOR of its quotes (a bit set where an odd number of the
// block's quotes precede or are the byte), the carry of the blocks before added by
// `RunWriter::carried`.
struct BlockBits {
  std::uint64_t q = 0, d = 0, r = 0, l = 0, in = 0;
};

// The record ends of a run of blocks, block by block, from each block's quotes `q`, CRs `r`,
// LFs `l` and quote parity `in` (as `marks_of` takes it).
struct EndsWalk {
  RecordEnds ends;
  std::size_t at = 0;          // the offset of the next block
  std::uint64_t inside = 0;    // all ones where the run, started outside quotes, is inside
  std::uint64_t cr_carry = 0;  // the previous byte is a CR
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  explicit EndsWalk(bool after_cr) noexcept : cr_carry(after_cr ? 1 : 0) {
    ends.first = {none, none};
  }
  void add(std::uint64_t q, std::uint64_t r, std::uint64_t l, std::uint64_t in) noexcept {
    in ^= inside;
    inside = static_cast<std::uint64_t>(-static_cast<std::int64_t>(in >> 63));
    // A CR ends a record; an LF does unless a CR is just before it.
    const std::uint64_t end = r | (l & ~((r << 1) | cr_carry));
    cr_carry = r >> 63;
    const std::uint64_t outside_ends = end & ~in, inside_ends = end & in;
    ends.count[0] += bits_set(outside_ends);
    ends.count[1] += bits_set(inside_ends);
    if (ends.first[0] == none && outside_ends != 0) {
      ends.first[0] = at + static_cast<std::size_t>(std::countr_zero(outside_ends));
    }
    if (ends.first[1] == none && inside_ends != 0) {
      ends.first[1] = at + static_cast<std::size_t>(std::countr_zero(inside_ends));
    }
    ends.odd_quotes ^= (bits_set(q) & 1) != 0;
    at += 64;
  }
};

void ends_plain(const char* data, std::size_t blocks, EndsWalk& walk) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = data + 64 * b;
    const std::uint64_t q = equal_bits(block, '"');
    walk.add(q, equal_bits(block, '\r'), equal_bits(block, '\n'), prefix_xor(q));
  }
}

#if defined(TALLIO_SCAN_X86)

// The bits of 64 bytes equal to the quote, the delimiter, CR and LF, sixteen bytes a compare
// (SSE2, in every x86-64).
struct Bits16 {
  __m128i quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  __m128i delimiter;
  explicit Bits16(char d) noexcept : delimiter(_mm_set1_epi8(d)) {}
  [[gnu::always_inline]] BlockBits of(const char* block) const noexcept {
    BlockBits bits;
    auto mask = [](__m128i v, __m128i c, unsigned shift) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))}
             << shift;
    };
    for (unsigned part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
      const unsigned shift = 16 * part;
      bits.q |= mask(v, quote, shift);
      bits.d |= mask(v, delimiter, shift);
      bits.r |= mask(v, cr, shift);
      bits.l |= mask(v, lf, shift);
    }
    return bits;
  }
};

// The parity of the quotes in one carry-less multiplication by all ones.
__attribute__((target("pclmul,sse4.2"))) inline std::uint64_t prefix_xor_clmul(
    std::uint64_t x) noexcept {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(-1)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

__attribute__((target("avx2,pclmul"))) inline std::uint64_t bits64(const char* block,
                                                                   __m256i c) noexcept {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)))}
             << 32;
}

// The bits of 64 bytes equal to the quote, CR and LF, sixteen bytes a compare.
inline void quote_and_line_bits(const char* block, std::uint64_t& q, std::uint64_t& r,
                                std::uint64_t& l) noexcept {
  const __m128i quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  q = r = l = 0;
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    const unsigned shift = 16 * part;
    q |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))}
         << shift;
    r |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))}
         << shift;
    l |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))}
         << shift;
  }
}

void ends_sse2(const char* data, std::size_t blocks, EndsWalk& walk) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t q, r, l;
    quote_and_line_bits(data + 64 * b, q, r, l);
    walk.add(q, r, l, prefix_xor(q));
  }
}

__attribute__((target("pclmul,sse4.2"))) void ends_pclmul(const char* data, std::size_t blocks,
                                                          EndsWalk& walk) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t q, r, l;
    quote_and_line_bits(data + 64 * b, q, r, l);
    walk.add(q, r, l, prefix_xor_clmul(q));
  }
}

__attribute__((target("avx2,pclmul"))) void ends_avx2(const char* data, std::size_t blocks,
                                                      EndsWalk& walk) noexcept {
  const __m256i quote = _mm256_set1_epi8('"'), cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m128i ones = _mm_set1_epi8(static_cast<char>(-1));
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = data + 64 * b;
    const std::uint64_t q = bits64(block, quote);
    const __m128i parity =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(q)), ones, 0);
    walk.add(q, bits64(block, cr), bits64(block, lf),
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(parity)));
  }
}

#endif

// The number of bits set in a word, the portable way and by the POPCNT instruction (inlined
// into the widths whose CPUs have it).
struct SoftCount {
  [[gnu::always_inline]] static std::size_t of(std::uint64_t x) noexcept {
    return static_cast<std::size_t>(bits_set(x));
  }
};
struct PopCount {
  [[gnu::always_inline]] static std::size_t of(std::uint64_t x) noexcept {
    return static_cast<std::size_t>(__builtin_popcountll(x));
  }
};

// Everything a run's one pass writes but the bits themselves: each width finds a block's
// bits, `carried` gives them the quote parity of the blocks before, and `finish` turns a block
// into its marks, its delimiters' offsets and its stops, looking at the next block's first
// byte (whether a quote is at a field's end, whether a CR is followed by an LF). Always
// inlined into each width's loop, so that the count gets the width's own instruction.
template <class Count>
class RunWriter {
 public:
  RunWriter(bool inside, bool after_cr, BlockMarks* marks, std::uint32_t* delimiters,
            Stop* stops) noexcept
      : carry_(inside ? ~std::uint64_t{0} : 0),
        last_cr_(after_cr ? 1 : 0),
        marks_(marks),
        delimiters_(delimiters),
        stops_(stops) {}

  [[gnu::always_inline]] BlockBits carried(BlockBits bits) noexcept {
    bits.in ^= carry_;
    carry_ = static_cast<std::uint64_t>(-static_cast<std::int64_t>(bits.in >> 63));
    return bits;
  }

  // Finishes block `b`, whose carried bits are `here`; `next` holds the next block's, or
  // nothing when `b` is the run's last (the byte after the run counts as no field's edge).
  [[gnu::always_inline]] void finish(std::size_t b, const BlockBits& here, const BlockBits& next,
                                     bool last) noexcept {
    const std::uint64_t outside = ~here.in;
    const std::uint64_t delimiters = here.d & outside;
    const std::uint64_t line_ends = (here.r | here.l) & outside;
    const std::uint64_t bound = delimiters | line_ends;
    // An opening quote leaves the parity odd, a closing one (or the second of a doubled
    // pair) even. A quote may be refused unless an opening one follows a field's edge or a
    // closing quote, and a closing one precedes a field's edge or an opening quote.
    const std::uint64_t opening = here.q & here.in, closing = here.q & outside;
    const std::uint64_t next_first =
        (((next.d | next.r | next.l) & ~next.in) | (next.q & next.in)) & 1;
    const std::uint64_t before = (bound << 1) | last_bound_ | (closing << 1) | last_closing_;
    const std::uint64_t after = ((bound | opening) >> 1) | (next_first << 63);
    const std::uint64_t suspects = (opening & ~before) | (closing & ~after);
    marks_[b] = {here.q | bound, delimiters, line_ends, suspects};

    // Record ends: a CR, or an LF not just after a CR. A CR that ends the run may have its
    // LF in the next: the byte walk takes it.
    const std::uint64_t ends = line_ends & ~(here.l & ((here.r << 1) | last_cr_));
    const std::uint64_t crlf = here.r & ((here.l >> 1) | (next.l << 63));
    const std::uint64_t walk = suspects | (last ? here.r & ends & (std::uint64_t{1} << 63) : 0);
    const auto base = static_cast<std::uint32_t>(64 * b);
    const auto delimiters_before = static_cast<std::uint32_t>(d_);
    d_ += put_delimiters(delimiters, base, delimiters_ + d_);
    s_ += put_stops(ends | suspects, crlf, walk, delimiters, base, delimiters_before, stops_ + s_);
    last_bound_ = bound >> 63;
    last_closing_ = closing >> 63;
    last_cr_ = here.r >> 63;
  }

  // Ends both lists; returns whether the bytes after the run are inside quotes.
  bool end() noexcept {
    delimiters_[d_] = offsets_end;
    stops_[s_] = {offsets_end, static_cast<std::uint32_t>(d_)};
    return carry_ != 0;
  }

 private:
  // Writes the offsets of the bits of `bits` from `base` on, the first eight with no branch
  // on each bit (a block holds a few fields: the writes past the count land in the room
  // `mark_run` asks for), and returns how many there are.
  [[gnu::always_inline]] static std::size_t put_delimiters(std::uint64_t bits, std::uint32_t base,
                                                           std::uint32_t* out) noexcept {
    const std::size_t n = Count::of(bits);
    for (std::size_t u = 0; u < 8; ++u) {
      out[u] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      hide(bits);
    }
    for (std::size_t u = 8; u < n; ++u) {
      out[u] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
    }
    return n;
  }

  // Writes the stops of the bits of `bits`, each with its kind and the delimiters before it,
  // the first two with no branch (a block holds a record end now and then).
  [[gnu::always_inline]] static std::size_t put_stops(std::uint64_t bits, std::uint64_t crlf,
                                                      std::uint64_t walk, std::uint64_t delimiters,
                                                      std::uint32_t base, std::uint32_t before,
                                                      Stop* out) noexcept {
    auto stop = [&](std::uint64_t at) -> Stop {
      // An empty word gives 64: any place in the block does for a write past the count.
      const unsigned p = static_cast<unsigned>(std::countr_zero(at)) & 63;
      const auto kind =
          static_cast<std::uint32_t>(((crlf >> p) & 1) << 30 | ((walk >> p) & 1) << 31);
      const std::uint64_t below = (std::uint64_t{1} << p) - 1;
      return {(base + p) | kind,
              before + static_cast<std::uint32_t>(Count::of(delimiters & below))};
    };
    const std::size_t n = Count::of(bits);
    for (std::size_t u = 0; u < 2; ++u) {
      out[u] = stop(bits);
      bits &= bits - 1;
      hide(bits);
    }
    for (std::size_t u = 2; u < n; ++u) {
      out[u] = stop(bits);
      bits &= bits - 1;
    }
    return n;
  }

  // Hides whether the word is empty now: the compiler would branch to the rest's constant
  // writes, a branch that goes wrong once a block.
  [[gnu::always_inline]] static void hide(std::uint64_t& bits) noexcept {
#if defined(__GNUC__)
    __asm__("" : "+r"(bits));
#else
    (void)bits;
#endif
  }

  std::uint64_t carry_;    // all ones when the bytes so far end inside quotes
  std::uint64_t last_cr_;  // the byte before the block is a CR
  std::uint64_t last_bound_ = 0, last_closing_ = 0;  // the previous block's top bits
  BlockMarks* marks_;
  std::uint32_t* delimiters_;
  Stop* stops_;
  std::size_t d_ = 0, s_ = 0;
};

// Each width's pass: the bits of every block by `bits_of(with, block)`, taken one block ahead
// of the one finished. A macro, so that each width's loop is written once and `bits_of`, which
// holds the width's own instructions, is inlined into a function compiled for that width.
#define TALLIO_RUN_LOOP(Count, bits_of, with)                                    \
  RunWriter<Count> writer(inside, after_cr, marks, delimiters, stops);           \
  BlockBits here = writer.carried(bits_of(with, data));                          \
  for (std::size_t b = 0; b < blocks; ++b) {                                     \
    const bool last = b + 1 == blocks;                                           \
    const BlockBits next =                                                       \
        last ? BlockBits{} : writer.carried(bits_of(with, data + 64 * (b + 1))); \
    writer.finish(b, here, next, last);                                          \
    here = next;                                                                 \
  }                                                                              \
  return writer.end()

inline BlockBits bits_plain(char delimiter, const char* block) noexcept {
  const std::uint64_t q = equal_bits(block, '"');
  return {q, equal_bits(block, delimiter), equal_bits(block, '\r'), equal_bits(block, '\n'),
          prefix_xor(q)};
}

bool run_plain(const char* data, std::size_t blocks, char delimiter, bool inside, bool after_cr,
               BlockMarks* marks, std::uint32_t* delimiters, Stop* stops) noexcept {
  TALLIO_RUN_LOOP(SoftCount, bits_plain, delimiter);
}

#if defined(TALLIO_SCAN_X86)
[[gnu::always_inline]] inline BlockBits bits_sse2(const Bits16& bits, const char* block) noexcept {
  BlockBits b = bits.of(block);
  b.in = prefix_xor(b.q);
  return b;
}

bool run_sse2(const char* data, std::size_t blocks, char delimiter, bool inside, bool after_cr,
              BlockMarks* marks, std::uint32_t* delimiters, Stop* stops) noexcept {
  const Bits16 bits(delimiter);
  TALLIO_RUN_LOOP(SoftCount, bits_sse2, bits);
}

__attribute__((target("pclmul,sse4.2"), always_inline)) inline BlockBits bits_pclmul(
    const Bits16& bits, const char* block) noexcept {
  BlockBits b = bits.of(block);
  b.in = prefix_xor_clmul(b.q);
  return b;
}

__attribute__((target("pclmul,sse4.2,popcnt"))) bool run_pclmul(
    const char* data, std::size_t blocks, char delimiter, bool inside, bool after_cr,
    BlockMarks* marks, std::uint32_t* delimiters, Stop* stops) noexcept {
  const Bits16 bits(delimiter);
  TALLIO_RUN_LOOP(PopCount, bits_pclmul, bits);
}

// The bytes an AVX2 block is compared with.
struct Bytes32 {
  __m256i quote, cr, lf, delimiter;
};

__attribute__((target("avx2,pclmul"), always_inline)) inline BlockBits bits_avx2(
    const Bytes32& c, const char* block) noexcept {
  const std::uint64_t q = bits64(block, c.quote);
  return {q, bits64(block, c.delimiter), bits64(block, c.cr), bits64(block, c.lf),
          prefix_xor_clmul(q)};
}

__attribute__((target("avx2,pclmul,popcnt,bmi"))) bool run_avx2(
    const char* data, std::size_t blocks, char delimiter, bool inside, bool after_cr,
    BlockMarks* marks, std::uint32_t* delimiters, Stop* stops) noexcept {
  const Bytes32 bytes{_mm256_set1_epi8('"'), _mm256_set1_epi8('\r'), _mm256_set1_epi8('\n'),
                      _mm256_set1_epi8(delimiter)};
  TALLIO_RUN_LOOP(PopCount, bits_avx2, bytes);
}
#endif

#undef TALLIO_RUN_LOOP

ScanWidth widest_supported() noexcept {
#if defined(TALLIO_SCAN_X86)
  __builtin_cpu_init();
  // The offsets of the marks take POPCNT at the two widest widths, and TZCNT (BMI1) at the
  // widest: every CPU with AVX2 has both, and every one with SSE4.2 has POPCNT.
  if (!__builtin_cpu_supports("popcnt") || !__builtin_cpu_supports("pclmul")) {
    return ScanWidth::sse2;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) return ScanWidth::avx2;
  if (__builtin_cpu_supports("sse4.2")) return ScanWidth::pclmul;
  return ScanWidth::sse2;
#else
  return ScanWidth::plain;
#endif
}

}  // namespace

bool supports(ScanWidth width) noexcept {
  return static_cast<unsigned>(width) <= static_cast<unsigned>(widest_supported());
}

ScanWidth default_scan_width() noexcept {
  // TALLIO_SCAN_WIDTH names a narrower width, for tests and for measuring; it is read once.
  static const ScanWidth chosen = [] {
    const ScanWidth widest = widest_supported();
    const char* asked = std::getenv("TALLIO_SCAN_WIDTH");
    if (asked == nullptr) return widest;
    for (std::size_t w = 0; w < scan_width_names.size(); ++w) {
      const auto width = static_cast<ScanWidth>(w);
      if (scan_width_names[w] == asked && supports(width)) return width;
    }
    return widest;
  }();
  return chosen;
}

bool mark_run(ScanWidth width, const char* data, std::size_t blocks, char delimiter, bool inside,
              bool after_cr, BlockMarks* marks, std::uint32_t* delimiters, Stop* stops) noexcept {
  if (blocks == 0) {
    delimiters[0] = offsets_end;
    stops[0] = {offsets_end, 0};
    return inside;
  }
  switch (width) {
#if defined(TALLIO_SCAN_X86)
    case ScanWidth::avx2:
      return run_avx2(data, blocks, delimiter, inside, after_cr, marks, delimiters, stops);
    case ScanWidth::pclmul:
      return run_pclmul(data, blocks, delimiter, inside, after_cr, marks, delimiters, stops);
    case ScanWidth::sse2:
      return run_sse2(data, blocks, delimiter, inside, after_cr, marks, delimiters, stops);
#endif
    default: return run_plain(data, blocks, delimiter, inside, after_cr, marks, delimiters, stops);
  }
}

RecordEnds record_ends(ScanWidth width, const char* data, std::size_t size,
                       bool after_cr) noexcept {
  EndsWalk walk(after_cr);
  auto blocks_of = [&](const char* from, std::size_t blocks) {
    switch (width) {
#if defined(TALLIO_SCAN_X86)
      case ScanWidth::avx2: ends_avx2(from, blocks, walk); break;
      case ScanWidth::pclmul: ends_pclmul(from, blocks, walk); break;
      case ScanWidth::sse2: ends_sse2(from, blocks, walk); break;
#endif
      default: ends_plain(from, blocks, walk); break;
    }
  };
  blocks_of(data, size / 64);
  if (const std::size_t rest = size % 64; rest != 0) {
    // The last bytes from a copy padded with zeros, which end no record and hold no quote.
    alignas(64) char tail[64] = {};
    std::memcpy(tail, data + size - rest, rest);
    blocks_of(tail, 1);
  }
  RecordEnds ends = walk.ends;
  for (std::size_t& first : ends.first) first = std::min(first, size);
  return ends;
}

std::string_view name(CsvFault fault) noexcept {
  switch (fault) {
    case CsvFault::none: return "none";
    case CsvFault::unclosed_quote: return "unclosed_quote";
    case CsvFault::quote_in_field: return "quote_in_field";
    case CsvFault::text_after_quote: return "text_after_quote";
  }
  return "none";
}

std::size_t Utf8Check::check(std::string_view buffer, bool last) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::size_t size = buffer.size();
  std::size_t i = 0;
  while (i < size) {
    if (need_ == 0) {
      // ASCII runs, sixteen bytes at a time (SSE2), then eight: most CSV text is mostly
      // ASCII.
#if defined(__SSE2__)
      while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        if (_mm_movemask_epi8(v) != 0) break;
        i += 16;
      }
#endif
      while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word & 0x8080808080808080u) break;
        i += 8;
      }
      if (i == size) break;
      const unsigned char c = data[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      // The lead byte fixes the length and the range of the first continuation byte, which
      // is what rules out overlong forms, surrogates and values above U+10FFFF.
      low_ = 0x80;
      high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) low_ = 0xA0;
        if (c == 0xED) high_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) low_ = 0x90;
        if (c == 0xF4) high_ = 0x8F;
      } else {
        fault_back_ = 0;
        fault_byte_ = c;
        return i;
      }
      lead_ = c;
      seen_ = 1;
      ++i;
      continue;
    }
    const unsigned char c = data[i];
    if (c < low_ || c > high_) {
      need_ = 0;
      fault_back_ = seen_;
      fault_byte_ = lead_;
      return i;
    }
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
    ++seen_;
    ++i;
  }
  if (last && need_ != 0) {
    need_ = 0;
    fault_back_ = seen_;
    fault_byte_ = lead_;
    return size;
  }
  return npos;
}

}  // namespace tallio
