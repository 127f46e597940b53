// The CSV scanner's fault names and the resumable UTF-8 check.
#include "tallio/csv_scan.hpp"

#include <cstdint>
#include <cstring>

namespace tallio {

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
