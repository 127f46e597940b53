// The CSV dialect: byte order mark, `sep=` line, delimiter guess, every field read whole and
// cut at every byte, the lenient record split, and the writer read back.
#include "tallio/csv_dialect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tallio::CsvFault;
using tallio::CsvFieldReader;
using tallio::SepLine;

using Records = std::vector<std::vector<std::string>>;

// The outcome of one reading. Records completed before a fault stay in it, while the fields of the
// record that was cut short are dropped with the sink.
struct Read {
  Records records;
  std::vector<bool> blanks;
  CsvFault fault = CsvFault::none;
  std::size_t fault_at = 0;  // absolute
  // Stays 0 when there is no fault; rows themselves count from 1, the number handed to the reader
  // in read_all.
  std::uint64_t fault_row = 0;
  // Compares every member, so one EXPECT_EQ against the uncut reading also covers the blank flags
  // and the fault, not just the records.
  friend bool operator==(const Read&, const Read&) = default;
};

// Reads `text` in buffers cut at `cuts` (offsets, increasing).
Read read_all(std::string_view text, char delimiter, const std::vector<std::size_t>& cuts = {}) {
  struct Sink {
    Read* out;
    std::vector<std::string> fields;
    std::string current;
    // A value may come in several pieces when a cut falls inside it, so pieces are joined here and
    // count as a field only once field() is called.
    void value(std::string_view piece) { current.append(piece); }
    void field() {
      fields.push_back(current);
      current.clear();
    }
    // Blank lines are kept as records too, with a flag beside them, so records and blanks stay the
    // same length and share an index.
    void record(std::uint64_t, bool blank) {
      out->records.push_back(fields);
      out->blanks.push_back(blank);
      fields.clear();
    }
  };
  Read result;
  Sink sink{&result, {}, {}};
  CsvFieldReader reader(delimiter, 1);
  std::size_t from = 0;
  // One round more than there are cuts: the extra one reads from the last cut to the end of the
  // text. Without cuts it is the single round and reads the text whole.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    // Only the final buffer is announced as the end, even when it is empty because the last cut
    // equals the text's size.
    const bool last = i == cuts.size();
    const CsvFault fault = reader.read(text.substr(from, to - from), last, sink);
    if (fault != CsvFault::none) {
      result.fault = fault;
      // The reader counts from the start of the buffer it was just given, so the buffer's own
      // offset is added. In a text whose fault is at byte 3, a cut at 3 gives 3 + 0.
      result.fault_at = from + reader.fault_at();
      result.fault_row = reader.fault_row();
      return result;
    }
    from = to;
  }
  return result;
}

TEST(CsvDialect, ByteOrderMark) {
  EXPECT_EQ(tallio::bom_length("\xEF\xBB\xBFgtin"), 3u);
  // Two of the mark's three bytes are no mark, so nothing may be skipped.
  EXPECT_EQ(tallio::bom_length("\xEF\xBBgtin"), 0u);
  EXPECT_EQ(tallio::bom_length(""), 0u);
}

TEST(CsvDialect, SepLine) {
  struct Case {
    std::string_view head;
    SepLine::Kind kind;
    std::string_view value;
    // Bytes to skip, line end included: "sep=;" and CRLF make 5 + 2 = 7. Of two CRs in a row only
    // the first belongs to the line, hence 4 + 1 = 5 for an empty value.
    std::size_t length;
  };
  const Case cases[] = {
      {"sep=;\r\ngtin", SepLine::Kind::named, ";", 7},
      {"sep=|\ngtin", SepLine::Kind::named, "|", 6},
      {"sep=\t\rgtin", SepLine::Kind::named, "\t", 6},
      {"sep=,", SepLine::Kind::named, ",", 5},
      {"sep=\xC2\xA7\n", SepLine::Kind::named, "\xC2\xA7", 7},  // one character, two bytes
      {"sep=\n\ngtin\n", SepLine::Kind::empty, "", 5},
      {"sep=\r\rgtin\r", SepLine::Kind::empty, "", 5},
      {"sep=", SepLine::Kind::empty, "", 4},
      {"sep=\"\ngtin", SepLine::Kind::quote, "\"", 6},
      {"sep=a long name\n", SepLine::Kind::none, "", 0},
      {"gtin,sep=;\n", SepLine::Kind::none, "", 0},
      {"Sep=;\n", SepLine::Kind::none, "", 0},
  };
  for (const Case& c : cases) {
    const SepLine line = tallio::read_sep_line(c.head);
    EXPECT_EQ(line.kind, c.kind) << c.head;
    EXPECT_EQ(line.value, c.value) << c.head;
    EXPECT_EQ(line.length, c.length) << c.head;
  }
}

TEST(CsvDialect, FindsTheHeaderPastTitleAndEmptyLines) {
  struct Case {
    std::string_view text;
    // Title lines to pass whatever they hold, before empty lines are skipped.
    std::size_t lines;
    bool last;
    std::optional<std::size_t> offset;
    // Title and empty lines together: T1, T2 and one empty line make 3, and the header then starts
    // at 4 + 4 + 2 = 10. Not compared where no offset is expected.
    std::size_t passed;
  };
  const Case cases[] = {
      {"gtin\n1\n", 0, false, 0, 0},
      {"\n\r\n\rgtin\n", 0, false, 4, 3},                  // empty lines are passed
      {"Title, \"quoted\nline\ngtin\n", 1, false, 15, 1},  // a title line is plain text
      {"T1\r\nT2\r\n\r\ngtin\r\n", 2, false, 10, 3},
      {"T1\r", 1, false, std::nullopt, 0},  // its LF may follow
      {"T1\r\ngtin", 1, false, 4, 1},
      {"T1\n", 2, false, std::nullopt, 0},  // more text needed
      {"T1\n", 2, true, 3, 1},              // the end: no header
      {"\n\n", 0, false, std::nullopt, 0},
      {"\n\n", 0, true, 2, 2},
  };
  for (const Case& c : cases) {
    const auto found = tallio::find_header(c.text, c.lines, c.last);
    // Must stop the test on a mismatch, since both optionals are dereferenced below.
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->offset, *c.offset) << c.text;
    EXPECT_EQ(found->lines, c.passed) << c.text;
  }
}

TEST(CsvDialect, GuessesDelimiter) {
  struct Case {
    std::string_view head;
    std::optional<std::string_view> column;
    char expected;
  };
  const Case cases[] = {
      {"gtin,name\n1,2", "gtin", ','},
      {"gtin;name;price\n", "gtin", ';'},
      {"gtin\tname\n", "gtin", '\t'},
      {"gtin|name\n", "gtin", '|'},
      {"gtin\n1\n", "gtin", ','},         // nothing occurs: a comma
      {"a,b,c;gtin\n", "gtin", ';'},      // the one that names the column wins
      {"a,b,c;gtin\n", "nope", ','},      // else the most frequent
      {"a;b,c\n", std::nullopt, ','},     // ties in candidate order
      {"\"a;b;c\",gtin\n", "gtin", ','},  // delimiters in quotes do not count
      {"\"x,y\";gtin;z\n", "gtin", ';'},
      {"a,\"b\nc\";gtin;d\n", "gtin", ','},  // only the first line is looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tallio::guess_delimiter(c.head, c.column), c.expected) << c.head;
  }
  // The second argument is the delimiter in use: another candidate is returned if splitting by it
  // yields the column. With ';' already in use, no other one does, so there is nothing to suggest.
  EXPECT_EQ(tallio::delimiter_naming("a;gtin", ',', "gtin"), ';');
  EXPECT_EQ(tallio::delimiter_naming("a;gtin", ';', "gtin"), std::nullopt);
  EXPECT_EQ(tallio::delimiter_naming("a\tb|gtin", ',', "gtin"), '|');
}

TEST(CsvDialect, SplitsRecords) {
  struct Case {
    std::string_view record;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,,b,", {"a", "", "b", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"\"\"", {""}},
      {"\"line\nbreak\"", {"line\nbreak"}},
      {"\"open", {"open"}},         // lenient: an unclosed quote runs to the end
      {"\"ab\"c,d", {"abc", "d"}},  // text after the closing quote is kept
      {"a\"b,c", {"a\"b", "c"}},    // a quote inside an unquoted field is text
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string scratch;
    // Each value is copied into a string at once, because a view does not own its bytes and
    // scratch is reused between fields.
    tallio::split_record(c.record, ',', scratch,
                         [&](std::string_view value) { got.emplace_back(value); });
    EXPECT_EQ(got, c.fields) << c.record;
  }
}

// Unlike split_record, which makes one empty field of an empty record, the reader finds no record
// at all in an empty text.
TEST(CsvFieldReader, ReadsEveryField) {
  struct Case {
    std::string_view text;
    Records records;
  };
  const Case cases[] = {
      {"", {}},
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a\r\rb\r", {{"a"}, {""}, {"b"}}},
      {"x,\n", {{"x", ""}}},
      {",", {{"", ""}}},
      {"\"q,\"\"\r\n\",z\n", {{"q,\"\r\n", "z"}}},
      {"\"\"\n", {{""}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
  };
  for (const Case& c : cases) {
    const Read whole = read_all(c.text, ',');
    EXPECT_EQ(whole.fault, CsvFault::none) << c.text;
    EXPECT_EQ(whole.records, c.records) << c.text;
    // Cut at every byte, and at every pair of bytes: the same records.
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      EXPECT_EQ(read_all(c.text, ',', {a}), whole) << c.text << " cut at " << a;
      // Starting b at a puts an empty buffer between two equal cuts, which must change nothing.
      // Other pairs part a CR from its LF or the two halves of a doubled quote.
      for (std::size_t b = a; b <= c.text.size(); ++b) {
        EXPECT_EQ(read_all(c.text, ',', {a, b}), whole) << c.text << " cut at " << a << "," << b;
      }
    }
  }
  // An empty line and a quoted empty field both read as one empty field, so the records cannot
  // tell them apart; the flag has to.
  EXPECT_EQ(read_all("a\n\nb", ',').blanks, (std::vector<bool>{false, true, false}));
}

// The strict counterpart of split_record, which accepts these same shapes. An unclosed quote is
// reported at the end of the text, 7 for the first case, not where the quote opened.
TEST(CsvFieldReader, Faults) {
  struct Case {
    std::string_view text;
    CsvFault fault;
    std::size_t at;
    std::uint64_t row;
  };
  const Case cases[] = {
      {"a\n\"open", CsvFault::unclosed_quote, 7, 2},
      {"a\nb\"c\n", CsvFault::quote_in_field, 3, 2},
      {"\"ab\"c\n", CsvFault::text_after_quote, 4, 1},
  };
  for (const Case& c : cases) {
    // A cut inside the open quote must not be taken for the end of the text: the fault still has
    // to appear at 7 and in row 2.
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      const Read got = read_all(c.text, ',', {a});
      EXPECT_EQ(got.fault, c.fault) << c.text;
      EXPECT_EQ(got.fault_at, c.at) << c.text << " cut at " << a;
      EXPECT_EQ(got.fault_row, c.row) << c.text;
    }
  }
}

// Two empty fields need no quotes, since their delimiter already keeps the line from being blank.
TEST(CsvWriter, QuotesWhereNeededAndReadsBack) {
  struct Case {
    std::vector<std::string> fields;
    std::string_view written;
  };
  const Case cases[] = {
      {{"a", "b"}, "a;b\r\n"},
      {{"a;b", "c"}, "\"a;b\";c\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"cr\r", "lf\n"}, "\"cr\r\";\"lf\n\"\r\n"},
      {{""}, "\"\"\r\n"},  // one empty field, not a blank line
      {{"", ""}, ";\r\n"},
      {{"a,b"}, "a,b\r\n"},  // a comma is no delimiter here
  };
  for (const Case& c : cases) {
    std::string out;
    tallio::CsvRecordWriter writer(';', out);
    for (const std::string& field : c.fields) writer.field(field);
    writer.end_record();
    EXPECT_EQ(out, c.written);
    // Reading back with the writer's delimiter must give exactly one record; a CR or LF left
    // unquoted would split it.
    EXPECT_EQ(read_all(out, ';').records, Records{c.fields}) << out;
  }
}

}  // namespace
