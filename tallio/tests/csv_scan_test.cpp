// The CSV scanner and the UTF-8 check: records, fields and faults, whole and cut at every byte.
#include "tallio/csv_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tallio::CsvFault;
using tallio::CsvScanner;
using tallio::ScanWidth;
using tallio::Utf8Check;

// What a scan saw, with offsets counted from the start of the whole text.
struct Seen {
  struct Record {
    std::uint64_t row;
    std::size_t fields;
    std::optional<std::string> cell;  // the target field's raw bytes, when the record has it
    std::size_t end, next;
    bool blank = false;
    friend bool operator==(const Record&, const Record&) = default;
  };
  std::vector<Record> records;
  CsvFault fault = CsvFault::none;
  std::size_t fault_at = 0;  // absolute
  std::uint64_t fault_row = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen::Record& r, std::ostream* os) {
  *os << "{row " << r.row << ", " << r.fields << " fields, cell "
      << (r.cell ? testing::PrintToString(*r.cell) : "none") << ", end " << r.end << ", next "
      << r.next << (r.blank ? ", blank" : "") << "}";
}

void PrintTo(const Seen& s, std::ostream* os) {
  *os << testing::PrintToString(s.records) << " fault " << tallio::name(s.fault) << " at "
      << s.fault_at << " row " << s.fault_row;
}

struct Collect {
  Seen* seen;
  std::size_t base = 0;
  std::string text;
  bool has_cell = false;
  bool complete = false;
  void cell(std::string_view bytes, bool done) {
    EXPECT_FALSE(complete) << "a piece after the last one";
    text.append(bytes);
    has_cell = true;
    complete = done;
  }
  void record(std::uint64_t row, std::size_t fields, std::size_t end, std::size_t next,
              bool blank) {
    EXPECT_EQ(has_cell, complete) << "a record ended while its cell was open";
    std::optional<std::string> got;
    if (has_cell) got = text;
    seen->records.push_back({row, fields, got, base + end, base + next, blank});
    text.clear();
    has_cell = complete = false;
  }
};

// Scans `text` cut at the offsets `cuts` (increasing), target column `column`, at `width`.
Seen scan_at(ScanWidth width, std::string_view text, const std::vector<std::size_t>& cuts,
             std::size_t column, char delimiter) {
  Seen seen;
  Collect sink{&seen, 0, {}, false, false};
  CsvScanner scanner(delimiter, column, 1, width);
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const bool last = i + 1 == ends.size();
    sink.base = from;
    const CsvFault fault = scanner.scan(text.substr(from, ends[i] - from), last, sink);
    if (fault != CsvFault::none) {
      seen.fault = fault;
      seen.fault_at = from + scanner.fault_at();
      seen.fault_row = scanner.fault_row();
      return seen;
    }
    from = ends[i];
  }
  // The LF of a CRLF cut from its CR is skipped at the start of the next buffer.
  for (Seen::Record& r : seen.records) {
    if (r.next == r.end + 1 && text[r.end] == '\r' && r.next < text.size() &&
        text[r.next] == '\n') {
      ++r.next;
    }
  }
  return seen;
}

// The same at every width this CPU runs, each held to the plain loop's result.
Seen scan(std::string_view text, const std::vector<std::size_t>& cuts, std::size_t column = 1,
          char delimiter = ',') {
  const Seen plain = scan_at(ScanWidth::plain, text, cuts, column, delimiter);
  for (std::size_t w = 1; w < tallio::scan_width_names.size(); ++w) {
    const auto width = static_cast<ScanWidth>(w);
    if (!tallio::supports(width)) continue;
    EXPECT_EQ(scan_at(width, text, cuts, column, delimiter), plain)
        << tallio::scan_width_names[w] << ": " << testing::PrintToString(text);
  }
  return plain;
}

Seen whole(std::string_view text, std::size_t column = 1) { return scan(text, {}, column); }

// Records whose rows, fields, cells and line endings cover the dialect's corners.
const std::string_view kTricky[] = {
    "a,b,c\nd,e,f\n",
    "a,b\r\nc,d\r\n",
    "a,b\rc,d\r",
    "a,b\n\nc,d",
    "a,\"b,\"\"x\"\"\r\nline\",c\r\n\"\",\"\"\n",
    "\"a\",\"b\"\r\r\n\r\n,\n",
    "a,\"\"\"\"\n,,\n",
    "x,\xc3\xa9\xe2\x82\xac,y\n1,\"\xf0\x9f\x98\x80\"",
    "a\nb\r\nc\rd",
    "a,b,",
};

TEST(CsvScanner, FindsRecordsFieldsAndTheTargetCell) {
  const Seen seen = whole("id,gtin,name\r\n1,\" 400\",\"Pen, \"\"blue\"\"\"\r\n\r\n2,,x\n3\n");
  ASSERT_EQ(seen.fault, CsvFault::none);
  const std::vector<Seen::Record> expected = {
      {1, 3, "gtin", 12, 14},
      {2, 3, "\" 400\"", 38, 40},
      {3, 1, std::nullopt, 40, 42, true},  // a blank line: one empty field, not the target's
      {4, 3, "", 46, 47},
      {5, 1, std::nullopt, 48, 49},
  };
  EXPECT_EQ(seen.records, expected);
}

TEST(CsvScanner, GivesABlankLineAsAnEmptyCellOfTheFirstColumn) {
  const Seen seen = whole("a\n\nb", 0);
  const std::vector<Seen::Record> expected = {
      {1, 1, "a", 1, 2}, {2, 1, "", 2, 3, true}, {3, 1, "b", 4, 4}};
  EXPECT_EQ(seen.records, expected);
}

TEST(CsvScanner, EndsALastRecordWithoutALineEnding) {
  EXPECT_EQ(whole("a,b").records, (std::vector<Seen::Record>{{1, 2, "b", 3, 3}}));
  EXPECT_EQ(whole("a,").records, (std::vector<Seen::Record>{{1, 2, "", 2, 2}}));
  EXPECT_EQ(whole("a,\"b\"").records, (std::vector<Seen::Record>{{1, 2, "\"b\"", 5, 5}}));
  EXPECT_TRUE(whole("").records.empty());
}

TEST(CsvScanner, ReportsEachFaultWithItsRecordAndOffset) {
  struct Case {
    std::string_view text;
    CsvFault fault;
    std::size_t at;
    std::uint64_t row;
  };
  const Case cases[] = {
      {"a,b\n1,\"open\n2,x\n", CsvFault::unclosed_quote, 16, 2},
      {"a,b\n1,ab\"c\n", CsvFault::quote_in_field, 8, 2},
      {"a,b\n1,\"ab\"c\n", CsvFault::text_after_quote, 10, 2},
      {"a,b\n\n\n\"x\" ,y\n", CsvFault::text_after_quote, 9, 4},
  };
  for (const Case& c : cases) {
    const Seen seen = whole(c.text);
    EXPECT_EQ(seen.fault, c.fault) << c.text;
    EXPECT_EQ(seen.fault_at, c.at) << c.text;
    EXPECT_EQ(seen.fault_row, c.row) << c.text;
  }
  EXPECT_EQ(tallio::name(CsvFault::text_after_quote), "text_after_quote");
}

TEST(CsvScanner, CutsAtEveryByteChangeNothing) {
  for (std::string_view text : kTricky) {
    for (std::size_t column : {0u, 1u, 2u}) {
      const Seen expected = whole(text, column);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(scan(text, {cut}, column), expected) << "cut at " << cut << " of " << text;
      }
      std::vector<std::size_t> every;
      for (std::size_t cut = 1; cut < text.size(); ++cut) every.push_back(cut);
      EXPECT_EQ(scan(text, every, column), expected) << "one byte a buffer: " << text;
    }
  }
}

TEST(CsvScanner, CutsChangeNoFault) {
  for (std::string_view text : {"a,b\n1,\"ab\"c\n", "a,b\n1,ab\"c\n", "a,\"b\n"}) {
    const Seen expected = whole(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const Seen seen = scan(text, {cut});
      EXPECT_EQ(seen.fault, expected.fault) << text << " cut at " << cut;
      EXPECT_EQ(seen.fault_at, expected.fault_at) << text << " cut at " << cut;
      EXPECT_EQ(seen.fault_row, expected.fault_row) << text << " cut at " << cut;
    }
  }
}

TEST(CsvScanner, TakesAnyDelimiterByte) {
  const Seen seen = scan("a;\"b;c\";d,e\n", {}, 1, ';');
  EXPECT_EQ(seen.records, (std::vector<Seen::Record>{{1, 3, "\"b;c\"", 11, 12}}));
  const Seen tabs = scan("a\tb;c\t\"d\te\"\n", {}, 2, '\t');
  EXPECT_EQ(tabs.records, (std::vector<Seen::Record>{{1, 3, "\"d\te\"", 11, 12}}));
}

// Random text of the dialect's bytes and a few others, long enough for many blocks.
std::string random_text(std::mt19937& rng, std::size_t size, std::string_view alphabet) {
  std::string text(size, ' ');
  for (char& c : text) c = alphabet[rng() % alphabet.size()];
  return text;
}

TEST(CsvScanner, MarksEveryBlockAndItsOffsetsAsThePlainLoopAtEveryWidth) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t blocks = 1 + rng() % 6;
    const std::string text = random_text(rng, 64 * blocks, "ab;,\"\"\r\n\t\xc3\x80");
    const bool inside = rng() % 2;
    tallio::BlockMarks expected[6], got[6];
    const bool ends =
        tallio::mark_blocks(ScanWidth::plain, text.data(), blocks, ';', inside, expected);
    for (std::size_t w = 1; w < tallio::scan_width_names.size(); ++w) {
      const auto width = static_cast<ScanWidth>(w);
      if (!tallio::supports(width)) continue;
      EXPECT_EQ(tallio::mark_blocks(width, text.data(), blocks, ';', inside, got), ends);
      for (std::size_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(got[b].marks, expected[b].marks) << tallio::scan_width_names[w] << " " << b;
        EXPECT_EQ(got[b].delimiters, expected[b].delimiters) << tallio::scan_width_names[w];
        EXPECT_EQ(got[b].line_ends, expected[b].line_ends) << tallio::scan_width_names[w];
        EXPECT_EQ(got[b].suspects, expected[b].suspects) << tallio::scan_width_names[w];
      }
    }
    // The offsets of the delimiters and of the stops, each width's against a loop over bits.
    std::vector<std::uint32_t> delimiters, stops;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (unsigned bit = 0; bit < 64; ++bit) {
        const std::uint64_t one = std::uint64_t{1} << bit;
        const auto at = static_cast<std::uint32_t>(64 * b + bit);
        if (expected[b].delimiters & one) delimiters.push_back(at);
        if ((expected[b].line_ends | expected[b].suspects) & one) stops.push_back(at);
      }
    }
    delimiters.push_back(tallio::offsets_end);
    stops.push_back(tallio::offsets_end);
    for (std::size_t w = 0; w < tallio::scan_width_names.size(); ++w) {
      const auto width = static_cast<ScanWidth>(w);
      if (!tallio::supports(width)) continue;
      std::vector<std::uint32_t> got_delimiters(64 * blocks + 9), got_stops(64 * blocks + 9);
      tallio::mark_offsets(width, expected, blocks, got_delimiters.data(), got_stops.data());
      got_delimiters.resize(delimiters.size());
      got_stops.resize(stops.size());
      EXPECT_EQ(got_delimiters, delimiters) << tallio::scan_width_names[w];
      EXPECT_EQ(got_stops, stops) << tallio::scan_width_names[w];
    }
  }
  // Bytes inside quotes are not marked, but the quotes are.
  const std::string text = "a,\"b,\n\"\"c\",d\n" + std::string(64 - 13, 'x');
  tallio::BlockMarks marks[1];
  EXPECT_FALSE(tallio::mark_blocks(ScanWidth::plain, text.data(), 1, ',', false, marks));
  auto bits = [](std::initializer_list<unsigned> at) {
    std::uint64_t out = 0;
    for (unsigned a : at) out |= std::uint64_t{1} << a;
    return out;
  };
  EXPECT_EQ(marks[0].marks, bits({1, 2, 6, 7, 9, 10, 12}));
  EXPECT_EQ(marks[0].delimiters, bits({1, 10}));
  EXPECT_EQ(marks[0].line_ends, bits({12}));
  EXPECT_EQ(marks[0].suspects, 0u);  // each quote opens after a delimiter, or closes before one
  const std::string odd = "a\"b,\"c\"d\n" + std::string(64 - 9, 'x');
  EXPECT_TRUE(tallio::mark_blocks(ScanWidth::plain, odd.data(), 1, ',', false, marks));
  EXPECT_EQ(marks[0].suspects, bits({1, 4, 6}));  // after "a", before "c", after "c"
}

// Record ends found byte by byte, the model of `record_ends`.
tallio::RecordEnds record_ends_model(std::string_view text, bool after_cr) {
  tallio::RecordEnds ends;
  for (std::size_t start = 0; start < 2; ++start) {
    bool inside = start == 1;
    ends.first[start] = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') inside = !inside;
      const bool after = i == 0 ? after_cr : text[i - 1] == '\r';
      if (!inside && (c == '\r' || (c == '\n' && !after))) {
        if (ends.count[start]++ == 0) ends.first[start] = i;
      }
    }
    ends.odd_quotes = inside != (start == 1);
  }
  return ends;
}

TEST(CsvScanner, FindsRecordEndsAsTheByteLoopAtEveryWidth) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; ++trial) {
    const std::string text = random_text(rng, rng() % 300, "ab,\"\"\r\n\n\xc3");
    const bool after_cr = rng() % 2;
    const tallio::RecordEnds expected = record_ends_model(text, after_cr);
    for (std::size_t w = 0; w < tallio::scan_width_names.size(); ++w) {
      const auto width = static_cast<ScanWidth>(w);
      if (!tallio::supports(width)) continue;
      // From a copy of its own, so that no byte after the text is looked at.
      const std::string copy = text;
      const tallio::RecordEnds got = tallio::record_ends(width, copy.data(), copy.size(), after_cr);
      EXPECT_EQ(got.count, expected.count) << tallio::scan_width_names[w] << " " << trial;
      EXPECT_EQ(got.first, expected.first) << tallio::scan_width_names[w] << " " << trial;
      EXPECT_EQ(got.odd_quotes, expected.odd_quotes) << tallio::scan_width_names[w];
    }
  }
  // A CRLF ends one record, even cut from its CR; a line break inside quotes ends none.
  const tallio::RecordEnds ends = tallio::record_ends(ScanWidth::plain, "\na\r\n\"\n\"\n", 8, true);
  EXPECT_EQ(ends.count[0], 2u);
  EXPECT_EQ(ends.first[0], 2u);
  EXPECT_EQ(ends.count[1], 1u);  // from inside quotes: the first quote closes, the second opens
  EXPECT_EQ(ends.first[1], 5u);
  EXPECT_FALSE(ends.odd_quotes);
}

// Line endings, quotes and delimiters at the edges of a block (64 bytes) and of a run of
// blocks marked at a time (4,096): each width against the plain loop, which the records
// written here check.
TEST(CsvScanner, ReadsEveryEdgeOfTheMarkedBlocksAlike) {
  const std::string_view tails[] = {"\r\n", "\r", "\n", ",\r\n", "\"\"\r\n", ",\"\"\n"};
  for (const std::size_t at : {63u, 64u, 127u, 4094u, 4095u, 4096u, 4097u, 8191u}) {
    for (const std::string_view tail : tails) {
      for (const bool quoted : {false, true}) {
        if (!quoted && tail.find('"') != tail.npos) continue;  // a quote in an unquoted field
        // A first record of one field whose ending (or last delimiter) starts at `at`.
        std::string text = quoted ? "\"" + std::string(at - 2, 'a') + "\"" : std::string(at, 'a');
        text += tail;
        text += "b,1\r\nc,2\n";
        const Seen seen = whole(text, 1);
        ASSERT_EQ(seen.fault, CsvFault::none) << at << " " << testing::PrintToString(tail);
        ASSERT_EQ(seen.records.size(), 3u) << at << " " << testing::PrintToString(tail);
        const std::size_t ending = tail.find_first_of("\r\n");
        const std::size_t end = at + ending;
        EXPECT_EQ(seen.records[0].end, end);
        EXPECT_EQ(seen.records[0].next, at + tail.size());
        EXPECT_EQ(seen.records[0].fields, tail[0] == ',' ? 2u : 1u);
        EXPECT_EQ(seen.records[1].cell, "1");
        EXPECT_EQ(seen.records[2].cell, "2");
      }
    }
  }
}

TEST(CsvScanner, LongRandomTextsReadAlikeAtEveryWidthAndCut) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    // Mostly well-formed records, so that the scans go far before any fault.
    std::string text;
    const std::size_t records = 1 + rng() % 40;
    for (std::size_t r = 0; r < records; ++r) {
      for (std::size_t f = 0, n = 1 + rng() % 5; f < n; ++f) {
        if (f > 0) text += ',';
        const std::string cell = random_text(rng, rng() % 30, "0123456789 ab\xc3\xa9");
        switch (rng() % 4) {
          case 0: text += "\"" + cell + ",\n\"\"x\r\""; break;
          case 1: text += cell; break;
          case 2: text += "\"" + cell + "\""; break;
          default: text += trial % 7 == 0 ? random_text(rng, 3, "a\"\r\n,") : cell; break;
        }
      }
      text += std::string_view("\n\r\n\r").substr(rng() % 3, 1 + rng() % 2);
    }
    const std::size_t column = rng() % 3;
    const Seen expected = whole(text, column);
    const std::size_t cut = rng() % (text.size() + 1);
    EXPECT_EQ(scan(text, {cut}, column), expected) << "cut at " << cut;
    std::vector<std::size_t> cuts;
    for (std::size_t at = rng() % 97; at < text.size(); at += 1 + rng() % 97) cuts.push_back(at);
    EXPECT_EQ(scan(text, cuts, column), expected);
  }
}

// Where a text stops being UTF-8: the first bad byte (npos for none), where the broken
// sequence starts and its first byte; `cut` splits the text in two calls.
struct Utf8Bad {
  std::size_t bad = Utf8Check::npos;
  std::size_t start = Utf8Check::npos;
  unsigned char byte = 0;
};

Utf8Bad utf8_bad_at(std::string_view text, std::size_t cut) {
  Utf8Check check;
  std::size_t bad = check.check(text.substr(0, cut), false);
  if (bad == Utf8Check::npos) {
    bad = check.check(text.substr(cut), true);
    if (bad == Utf8Check::npos) return {};
    bad += cut;
  }
  return {bad, bad - check.fault_back(), check.fault_byte()};
}

TEST(Utf8Check, FindsTheFirstBadByteAndItsSequenceWhereverTheTextIsCut) {
  struct Case {
    std::string_view text;
    Utf8Bad bad;
  };
  const Case cases[] = {
      {"plain ascii text, longer than a word", {}},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", {}},
      {"gtin\n\xff\xfe\n", {5, 5, 0xff}},
      {"\xc0\xaf", {0, 0, 0xc0}},            // overlong
      {"ab\xe0\x80\xaf", {3, 2, 0xe0}},      // overlong, caught at the first continuation byte
      {"\xed\xa0\x80", {1, 0, 0xed}},        // a surrogate
      {"\xf4\x90\x80\x80", {1, 0, 0xf4}},    // above U+10FFFF
      {"x\xc3", {2, 1, 0xc3}},               // cut short by the end of the text
      {"x\xc3y", {2, 1, 0xc3}},              // a lead byte without its continuation
      {"x\xc3\n", {2, 1, 0xc3}},             // ... before a line end
      {"\xf0\x9f\x98y", {3, 0, 0xf0}},       // a four-byte sequence broken at its end
      {"0123456789\x80", {10, 10, 0x80}},    // a stray continuation byte after an ASCII run
      {"\xc3\xa9\xa9", {2, 2, 0xa9}},        // ... after a whole sequence
      {"K\xf6ln;M\xfcnchen", {1, 1, 0xf6}},  // Latin-1
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      const Utf8Bad found = utf8_bad_at(c.text, cut);
      EXPECT_EQ(found.bad, c.bad.bad) << c.text << " cut at " << cut;
      EXPECT_EQ(found.start, c.bad.start) << c.text << " cut at " << cut;
      EXPECT_EQ(found.byte, c.bad.byte) << c.text << " cut at " << cut;
    }
  }
}

}  // namespace
