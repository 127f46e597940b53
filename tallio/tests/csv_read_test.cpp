// Reading CSV in pieces on several workers: the same counts, examples, output bytes and
// first problem as one reading from start to end, for windows and pieces of any size.
#include "tallio/csv_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz/csv_read_run.hpp"

namespace {

using tallio::CsvLayout;

// Rows of three fields, the middle one the GTIN column: quoted or not, doubled quotes, line
// breaks inside quotes, CR, LF or CRLF, blank lines, and now and then a fault (a stray
// quote, a field too many, a UTF-8 sequence broken by the line end).
std::string random_csv(std::uint32_t seed, std::size_t rows, bool faults) {
  std::mt19937 rng(seed);
  const std::vector<std::string> endings{"\n", "\r\n", "\r"};
  const std::string& ending = endings[rng() % 3];
  const std::vector<std::string> cells{"4006381333931",
                                       " 4006381333931",
                                       "400638133393",
                                       "4006-381-333931",
                                       "96385074",
                                       "",
                                       "n/a",
                                       "123",
                                       "12345678901234567",
                                       "40063813339\xc3\xa9",
                                       "4006381333932"};
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (rng() % 25 == 0) {
      out += ending;  // a blank line
      continue;
    }
    const std::string gtin = cells[rng() % cells.size()];
    const std::string other = rng() % 2 ? "a\"\"b" : "x\ny\r\nz";
    switch (rng() % 4) {
      case 0: out += "\"" + other + "\"," + gtin + ",tail"; break;
      case 1: out += "plain,\"" + gtin + "\",\"" + other + "\""; break;
      case 2: out += "p,\"" + gtin + "\"\"\",q"; break;
      default: out += "p," + gtin + ",q"; break;
    }
    if (faults && rng() % 200 == 0) {
      const std::vector<std::string> fault{"\"", ",extra", "\xc3", "\xf0\x9f"};  // UTF-8 cut
      out += fault[rng() % fault.size()];
    }
    if (r + 1 < rows || rng() % 2) out += ending;
  }
  return out;
}

using tallio::fuzz::describe;
using tallio::fuzz::read;
using tallio::fuzz::read_file;
using tallio::fuzz::TempFile;

class CsvRead : public testing::TestWithParam<std::uint32_t> {};

TEST_P(CsvRead, PiecesOnWorkersReadAsOneReading) {
  const std::uint32_t seed = GetParam();
  CsvLayout layout;
  layout.column = 1;
  layout.width = 3;
  const std::string text = random_csv(seed, 150, seed % 3 == 0);
  tallio::Workers one(1), four(4);
  const std::string whole = describe(read(layout, text, text.size() + 1, 0, one));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t window = 1 + rng() % 400;
    const std::size_t piece = 1 + rng() % 9;
    EXPECT_EQ(describe(read(layout, text, window, piece, four)), whole)
        << "seed " << seed << " window " << window << " piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CsvRead, testing::Range(1u, 61u));

TEST_P(CsvRead, AFileReadWindowByWindowReadsAsOneReading) {
  const std::uint32_t seed = GetParam();
  CsvLayout layout;
  layout.column = 1;
  layout.width = 3;
  const std::string text = random_csv(seed, 150, seed % 3 == 0);
  tallio::Workers one(1), four(4);
  const tallio::fuzz::Outcome whole = read(layout, text, text.size() + 1, 0, one);
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 4; ++trial) {
    const std::size_t window = 1 + rng() % 300;
    EXPECT_EQ(describe(read_file(layout, text, window, 1 + rng() % 9, four)), describe(whole))
        << "seed " << seed << " window " << window;
  }
}

TEST(CsvFile, TheBytesAfterAClosingQuoteComeFromTheWindowsThatFollow) {
  CsvLayout layout;
  layout.column = 0;
  layout.width = 1;
  const std::string after = "x23456789012345678901234567890123456789012345";
  const std::string text = "1\n\"2\"" + after + "\n";
  tallio::Workers one(1);
  for (std::size_t window : {1u, 2u, 5u, 16u, 100u}) {
    const tallio::fuzz::Outcome file = read_file(layout, text, window, 1, one);
    EXPECT_EQ(file.problem.kind, tallio::CsvProblemKind::text_after_quote);
    EXPECT_EQ(file.problem.context, after.substr(0, 40)) << window;
  }
}

TEST(CsvFile, AFileThatIsNoLongerTheOneOpenedIsNotRead) {
  CsvLayout layout;
  TempFile file("1\n2\n");
  auto identity = tallio::identity_of(file.fd);
  ASSERT_TRUE(identity.has_value());
  identity->size += 1;
  tallio::Workers one(1);
  tallio::CsvCursor cursor(layout, 2);
  const tallio::CsvFileRun run{layout, cursor, one, 0, 1 << 20, file.fd, identity, false};
  tallio::FileReader reader({file.fd, 0, false, -1, 1 << 20, 1 << 20, {}});
  std::size_t windows = 0;
  const tallio::CsvFileResult result = tallio::read_csv_file(
      run, reader,
      [&](unsigned, std::size_t, tallio::CsvCursor&, std::string_view, bool, tallio::CsvCounts&) {
        return tallio::CsvProblem{};
      },
      [](std::size_t) {},
      [&](std::string_view, std::size_t, bool) {
        ++windows;
        return true;
      },
      nullptr, nullptr);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(windows, 0u);
}

// Texts that defeat the guess: line breaks inside one quoted field across many pieces.
TEST(CsvRead, QuotedFieldsOverManyPieces) {
  CsvLayout layout;
  layout.column = 0;
  layout.width = 2;
  std::string field(5000, 'x');
  for (std::size_t i = 0; i < field.size(); i += 7) field[i] = '\n';
  for (const std::string& text :
       {"\"" + field + "\",1\n4006381333931,2\n", "\"" + field + "\",1", "\"" + field,
        "a,\"" + field + "\"\r\n\"" + field + "\"\"\",b\r\n"}) {
    tallio::Workers one(1), four(4);
    const std::string whole = describe(read(layout, text, text.size() + 1, 0, one));
    for (const std::size_t piece : {1u, 3u, 64u}) {
      for (const std::size_t window : {17u, 1000u, 100000u}) {
        EXPECT_EQ(describe(read(layout, text, window, piece, four)), whole)
            << "piece " << piece << " window " << window;
      }
    }
  }
}

// Every record start of `text` read whole, with its record's number: where a piece may start.
std::map<std::size_t, std::uint64_t> record_starts(std::string_view text, std::uint64_t first_row,
                                                   std::size_t* fault_at) {
  struct Starts {
    std::map<std::size_t, std::uint64_t> at;
    void cell(std::string_view, bool) {}
    void record(std::uint64_t row, std::size_t, std::size_t, std::size_t next, bool) {
      at[next] = row + 1;
    }
  } starts;
  tallio::CsvScanner scanner(',', 1, first_row);
  const tallio::CsvFault fault = scanner.scan(text, true, starts);
  *fault_at = fault == tallio::CsvFault::none ? text.size() : scanner.fault_at();
  return starts.at;
}

// Wherever the cuts fall, each piece starts at a record's start with that record's number,
// up to the piece that holds the first fault: quotes spanning a cut, a line break inside
// quotes at a cut, doubled quotes at a cut, a CRLF cut in two, a fault right after a cut.
TEST(CsvRead, PiecesStartAtRecordsWhereverTheCutsFall) {
  const std::string_view texts[] = {
      "a,\"b\nc,d\ne\",f\ng,h,i\n",
      "\"x\"\"\n\"\"y\",1,2\r\n3,\"\"\"\",\"\"\"\"\r\n\"\"\"\n\"\"\",4,5\r\n",
      "1,2,3\r\n4,5,6\r\n\r\n7,8,9",
      "a,b,c\rd,e,f\r\r\"g\r\",h,i\r",
      "1,2,3\nx\"y\n,2,3\n\"4\n\",5,6\n",
      "1,2,3\n\"a\"b\n,2,3\n\"\n\",5,6\n",
      "1,2,3\n\"a\n,2,3\n4,5,6\n",
  };
  tallio::Workers four(4);
  CsvLayout layout;
  layout.column = 1;
  layout.width = 3;
  for (const std::string_view text : texts) {
    std::size_t fault_at = 0;
    auto starts = record_starts(text, 2, &fault_at);
    starts[0] = 2;
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      const tallio::CsvScanner at_start(',', 1, 2);
      const auto pieces = tallio::plan_pieces(layout, at_start, text, true, piece, four, 0);
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces.front().begin, 0u);
      EXPECT_EQ(pieces.back().end, text.size());
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p > 0) {
          EXPECT_EQ(pieces[p].begin, pieces[p - 1].end);
        }
        if (pieces[p].begin > fault_at) break;  // after the fault: dropped by the reading
        const auto start = starts.find(pieces[p].begin);
        ASSERT_NE(start, starts.end()) << testing::PrintToString(text) << " piece " << piece
                                       << " starts at " << pieces[p].begin;
        EXPECT_EQ(pieces[p].first_row, start->second) << testing::PrintToString(text);
      }
      const std::string whole = describe(read(layout, std::string(text), text.size() + 1, 0, four));
      EXPECT_EQ(describe(read(layout, std::string(text), 7, piece, four)), whole)
          << testing::PrintToString(text) << " piece " << piece;
    }
  }
}

// A window holding a few pieces' worth for each worker is cut into whole rounds of pieces,
// so that no worker waits out the window's last round alone; fewer than one piece a worker
// stays as it is.
TEST(CsvRead, PiecesComeInWholeRoundsOfWorkers) {
  std::string text;
  for (int row = 0; row < 20000; ++row) text += "S" + std::to_string(row) + ",4006381333931,x\n";
  CsvLayout layout;
  layout.column = 1;
  layout.width = 3;
  const tallio::CsvScanner at_start(',', 1, 2);
  for (const unsigned threads : {2u, 3u, 7u}) {
    tallio::Workers workers(threads);
    const std::size_t piece_bytes = text.size() / (4 * threads + 1);
    const auto pieces = tallio::plan_pieces(layout, at_start, text, true, piece_bytes, workers, 0);
    EXPECT_EQ(pieces.size() % threads, 0u) << threads << " workers, " << pieces.size();
    EXPECT_GT(pieces.size(), 4 * threads);
    const auto few = tallio::plan_pieces(layout, at_start, text, true, text.size() / 2, workers, 0);
    EXPECT_EQ(few.size(), 2u);
  }
}

}  // namespace
