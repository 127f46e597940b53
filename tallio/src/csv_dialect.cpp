// The CSV dialect's byte order mark, `sep=` line, delimiter guess and quoting rule.
#include "tallio/csv_dialect.hpp"

#include <cstdint>
#include <string>

namespace tallio {
namespace {

// Whether the split of `line` at `delimiter` has a field whose value is `column`.
bool names(std::string_view line, char delimiter, std::string_view column) {
  std::string scratch;
  bool found = false;
  split_record(line, delimiter, scratch, [&](std::string_view value) {
    if (value == column) found = true;
  });
  return found;
}

// `c` in `line` outside quotes, where every quote opens or closes.
std::size_t count_outside_quotes(std::string_view line, char c) noexcept {
  std::size_t count = 0;
  bool quoted = false;
  for (const char b : line) {
    if (b == '"') {
      quoted = !quoted;
    } else if (b == c && !quoted) {
      ++count;
    }
  }
  return count;
}

}  // namespace

std::size_t bom_length(std::string_view head) noexcept {
  return head.starts_with(utf8_bom) ? utf8_bom.size() : 0;
}

SepLine read_sep_line(std::string_view head) noexcept {
  SepLine line;
  constexpr std::string_view tag = "sep=";
  if (!head.starts_with(tag)) return line;
  const std::size_t end = head.find_first_of("\r\n", tag.size());
  const std::size_t stop = end == std::string_view::npos ? head.size() : end;
  line.value = head.substr(tag.size(), stop - tag.size());
  std::size_t ending = 0;
  if (stop < head.size()) {
    ending = head[stop] == '\r' && stop + 1 < head.size() && head[stop + 1] == '\n' ? 2 : 1;
  }
  line.length = stop + ending;
  if (line.value.empty()) {
    line.kind = SepLine::Kind::empty;
  } else if (line.value == "\"") {
    line.kind = SepLine::Kind::quote;
  } else if (line.value.size() <= 4) {  // one character, in any encoding
    line.kind = SepLine::Kind::named;
  } else {
    line = SepLine{};
  }
  return line;
}

std::optional<HeaderStart> find_header(std::string_view text, std::size_t lines,
                                       bool last) noexcept {
  HeaderStart start;
  std::size_t i = 0;
  // Past the line that starts at `i`; false when the text ends first.
  auto pass_line = [&]() -> bool {
    const std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) return false;
    if (text[end] == '\r' && end + 1 == text.size() && !last) return false;  // an LF may follow
    i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    ++start.lines;
    return true;
  };
  for (std::size_t n = 0; n < lines; ++n) {
    if (!pass_line()) {
      if (!last) return std::nullopt;
      start.offset = text.size();
      return start;
    }
  }
  while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) {
    if (!pass_line()) return std::nullopt;
  }
  if (i == text.size() && !last) return std::nullopt;
  start.offset = i;
  return start;
}

char guess_delimiter(std::string_view head, std::optional<std::string_view> column) {
  const std::string_view line = head.substr(0, std::min(head.find_first_of("\r\n"), head.size()));
  std::array<std::size_t, delimiter_candidates.size()> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = count_outside_quotes(line, delimiter_candidates[i]);
  }
  // The candidates that occur, most frequent first, ties in candidate order.
  std::array<std::size_t, delimiter_candidates.size()> ranked{};
  std::size_t occurring = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    std::size_t at = occurring++;
    while (at > 0 && counts[ranked[at - 1]] < counts[i]) {
      ranked[at] = ranked[at - 1];
      --at;
    }
    ranked[at] = i;
  }
  if (occurring == 0) return ',';
  if (column) {
    for (std::size_t k = 0; k < occurring; ++k) {
      const char candidate = delimiter_candidates[ranked[k]];
      if (names(line, candidate, *column)) return candidate;
    }
  }
  return delimiter_candidates[ranked[0]];
}

std::optional<char> delimiter_naming(std::string_view header, char delimiter,
                                     std::string_view column) {
  for (const char candidate : delimiter_candidates) {
    if (candidate == delimiter || header.find(candidate) == std::string_view::npos) continue;
    if (names(header, candidate, column)) return candidate;
  }
  return std::nullopt;
}

bool needs_quotes(std::string_view value, char delimiter) noexcept {
  // Most fields hold none of the four: one comparison a byte against a mask of 64 bits
  // rules them out for every byte below 64 (all four are, unless the delimiter is not).
  const auto d = static_cast<unsigned char>(delimiter);
  std::uint64_t specials = (1ull << '"') | (1ull << '\r') | (1ull << '\n');
  if (d < 64) specials |= 1ull << d;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 64 ? (specials >> b & 1) != 0 : b == d) return true;
  }
  return false;
}

}  // namespace tallio
