// What the fuzz targets share: a check that aborts with its condition, and cell-text predicates.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts with the failed condition, so libFuzzer (or the replay driver) keeps
// the input that broke it.
#define TALLIO_FUZZ_CHECK(condition)                                                     \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace tallio::fuzz {

// Whether `text` is made of ASCII digits only ("" counts).
[[nodiscard]] inline bool all_ascii_digits(std::string_view text) noexcept {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `text` is a canonical GTIN-14: exactly fourteen ASCII digits.
[[nodiscard]] inline bool is_canonical(std::string_view text) noexcept {
  return text.size() == 14 && all_ascii_digits(text);
}

// Whether `view` is `text` itself: the same bytes at the same address, not a copy.
[[nodiscard]] inline bool same_text(std::string_view view, std::string_view text) noexcept {
  return view.data() == text.data() && view.size() == text.size();
}

}  // namespace tallio::fuzz
