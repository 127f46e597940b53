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

// The marks of a block from its quotes `q`, delimiters `d` and line ends `l`: every quote,
// and the others where the parity of the quotes so far is even. `in` is that parity as a mask
// (a bit set where an odd number of quotes precede or are the byte); `inside` carries it
// across blocks, all ones when the block ends inside quotes.
// (`suspects` holds the opening quotes, those after which the parity is odd, until
// `find_suspects` has run.)
inline BlockMarks marks_of(std::uint64_t q, std::uint64_t d, std::uint64_t l, std::uint64_t in,
                           std::uint64_t& inside) noexcept {
  in ^= inside;
  inside = static_cast<std::uint64_t>(-static_cast<std::int64_t>(in >> 63));
  return {q | ((d | l) & ~in), d & ~in, l & ~in, q & in};
}

// The quotes the scanner may refuse: an opening quote not after a delimiter, a line end or a
// closing quote (a doubled pair), a closing one not before a delimiter, a line end or an
// opening quote; the first byte before the blocks and the first after them count as
// neither, so a quote at either edge is suspected too.
void find_suspects(BlockMarks* marks, std::size_t blocks) noexcept {
  std::uint64_t last_bound = 0, last_closing = 0;  // the top bits of the block before
  for (std::size_t b = 0; b < blocks; ++b) {
    BlockMarks& m = marks[b];
    const std::uint64_t bound = m.delimiters | m.line_ends;
    const std::uint64_t opening = m.suspects;
    const std::uint64_t closing = m.marks & ~bound & ~opening;
    std::uint64_t next_first = 0;  // whether the byte after the block bounds a field
    if (b + 1 < blocks) {
      const BlockMarks& n = marks[b + 1];
      next_first = (n.delimiters | n.line_ends | n.suspects) & 1;
    }
    const std::uint64_t before = (bound << 1) | last_bound | (closing << 1) | last_closing;
    const std::uint64_t after = ((bound | opening) >> 1) | (next_first << 63);
    m.suspects = (opening & ~before) | (closing & ~after);
    last_bound = bound >> 63;
    last_closing = closing >> 63;
  }
}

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

bool mark_plain(const char* data, std::size_t blocks, char delimiter, bool inside,
                BlockMarks* marks) noexcept {
  std::uint64_t carry = inside ? ~std::uint64_t{0} : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = data + 64 * b;
    const std::uint64_t q = equal_bits(block, '"');
    const std::uint64_t l = equal_bits(block, '\r') | equal_bits(block, '\n');
    marks[b] = marks_of(q, equal_bits(block, delimiter), l, prefix_xor(q), carry);
  }
  return carry != 0;
}

#if defined(TALLIO_SCAN_X86)

// The bits of 64 bytes equal to the quote, the delimiter and CR or LF, sixteen bytes a
// compare (SSE2, in every x86-64).
struct Bits16 {
  __m128i quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  __m128i delimiter;
  explicit Bits16(char d) noexcept : delimiter(_mm_set1_epi8(d)) {}
  void of(const char* block, std::uint64_t& q, std::uint64_t& d, std::uint64_t& l) const noexcept {
    q = d = l = 0;
    for (unsigned part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
      const unsigned shift = 16 * part;
      q |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))}
           << shift;
      d |=
          std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, delimiter)))}
          << shift;
      const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
      l |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ends))} << shift;
    }
  }
};

bool mark_sse2(const char* data, std::size_t blocks, char delimiter, bool inside,
               BlockMarks* marks) noexcept {
  const Bits16 bits(delimiter);
  std::uint64_t carry = inside ? ~std::uint64_t{0} : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t q, d, l;
    bits.of(data + 64 * b, q, d, l);
    marks[b] = marks_of(q, d, l, prefix_xor(q), carry);
  }
  return carry != 0;
}

// The parity of the quotes in one carry-less multiplication by all ones.
__attribute__((target("pclmul,sse4.2"))) inline std::uint64_t prefix_xor_clmul(
    std::uint64_t x) noexcept {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(-1)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

__attribute__((target("pclmul,sse4.2"))) bool mark_pclmul(const char* data, std::size_t blocks,
                                                          char delimiter, bool inside,
                                                          BlockMarks* marks) noexcept {
  const Bits16 bits(delimiter);
  std::uint64_t carry = inside ? ~std::uint64_t{0} : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t q, d, l;
    bits.of(data + 64 * b, q, d, l);
    marks[b] = marks_of(q, d, l, prefix_xor_clmul(q), carry);
  }
  return carry != 0;
}

__attribute__((target("avx2,pclmul"))) inline std::uint64_t bits64(const char* block,
                                                                   __m256i c) noexcept {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)))}
             << 32;
}

__attribute__((target("avx2,pclmul"))) bool mark_avx2(const char* data, std::size_t blocks,
                                                      char delimiter, bool inside,
                                                      BlockMarks* marks) noexcept {
  const __m256i quote = _mm256_set1_epi8('"'), cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n'), delimiters = _mm256_set1_epi8(delimiter);
  const __m128i ones = _mm_set1_epi8(static_cast<char>(-1));
  std::uint64_t carry = inside ? ~std::uint64_t{0} : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = data + 64 * b;
    const std::uint64_t q = bits64(block, quote);
    const std::uint64_t l = bits64(block, cr) | bits64(block, lf);
    const __m128i parity =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(q)), ones, 0);
    marks[b] = marks_of(q, bits64(block, delimiters), l,
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(parity)), carry);
  }
  return carry != 0;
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

// Writes the offsets of the bits of `bits` from `base` on at `out`, the first `ahead` with no
// branch on each bit (the writes past the count land in the room `mark_offsets` asks for),
// and returns how many there are. Always inlined: each width's caller gives the count its
// own instruction.
template <std::size_t ahead, class Count>
[[gnu::always_inline]] inline std::size_t put_offsets(std::uint64_t bits, std::uint32_t base,
                                                      std::uint32_t* out, Count count) noexcept {
  const std::size_t n = count(bits);
  for (std::size_t u = 0; u < ahead; ++u) {
    out[u] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
#if defined(__GNUC__)
    // Hides whether the word is empty now: the compiler would branch to the rest's
    // constant offsets, a branch that goes wrong once a block.
    __asm__("" : "+r"(bits));
#endif
  }
  for (std::size_t u = ahead; u < n; ++u) {
    out[u] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
  }
  return n;
}

template <class Count>
[[gnu::always_inline]] inline void offsets_of(const BlockMarks* marks, std::size_t blocks,
                                              std::uint32_t* delimiters, std::uint32_t* stops,
                                              Count count) noexcept {
  std::size_t d = 0, s = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto base = static_cast<std::uint32_t>(64 * b);
    // A block holds a few fields, and a record end now and then.
    d += put_offsets<8>(marks[b].delimiters, base, delimiters + d, count);
    s += put_offsets<2>(marks[b].line_ends | marks[b].suspects, base, stops + s, count);
  }
  delimiters[d] = offsets_end;
  stops[s] = offsets_end;
}

#if defined(TALLIO_SCAN_X86)
__attribute__((target("popcnt"))) void offsets_popcnt(const BlockMarks* marks, std::size_t blocks,
                                                      std::uint32_t* delimiters,
                                                      std::uint32_t* stops) noexcept {
  offsets_of(marks, blocks, delimiters, stops, [](std::uint64_t x) -> std::size_t {
    return static_cast<std::size_t>(__builtin_popcountll(x));
  });
}

__attribute__((target("popcnt,bmi"))) void offsets_bmi(const BlockMarks* marks, std::size_t blocks,
                                                       std::uint32_t* delimiters,
                                                       std::uint32_t* stops) noexcept {
  offsets_of(marks, blocks, delimiters, stops, [](std::uint64_t x) -> std::size_t {
    return static_cast<std::size_t>(__builtin_popcountll(x));
  });
}
#endif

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

bool mark_blocks(ScanWidth width, const char* data, std::size_t blocks, char delimiter, bool inside,
                 BlockMarks* marks) noexcept {
  bool ends_inside = false;
  switch (width) {
#if defined(TALLIO_SCAN_X86)
    case ScanWidth::avx2: ends_inside = mark_avx2(data, blocks, delimiter, inside, marks); break;
    case ScanWidth::pclmul:
      ends_inside = mark_pclmul(data, blocks, delimiter, inside, marks);
      break;
    case ScanWidth::sse2: ends_inside = mark_sse2(data, blocks, delimiter, inside, marks); break;
#endif
    default: ends_inside = mark_plain(data, blocks, delimiter, inside, marks); break;
  }
  find_suspects(marks, blocks);
  return ends_inside;
}

void mark_offsets(ScanWidth width, const BlockMarks* marks, std::size_t blocks,
                  std::uint32_t* delimiters, std::uint32_t* stops) noexcept {
#if defined(TALLIO_SCAN_X86)
  if (width == ScanWidth::avx2) return offsets_bmi(marks, blocks, delimiters, stops);
  if (width == ScanWidth::pclmul) return offsets_popcnt(marks, blocks, delimiters, stops);
#endif
  offsets_of(marks, blocks, delimiters, stops, bits_set);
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
