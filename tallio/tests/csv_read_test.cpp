// Reading CSV in pieces on several workers: the same counts, examples, output bytes and
// first problem as one reading from start to end, for windows and pieces of any size.
#include "tallio/csv_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/audit_text.hpp"

namespace {

using tallio::AuditState;
using tallio::CsvCounts;
using tallio::CsvCursor;
using tallio::CsvLayout;
using tallio::CsvProblem;

// Rows of three fields, the middle one the GTIN column: quoted or not, doubled quotes, line
// breaks inside quotes, CR, LF or CRLF, blank lines, and now and then a fault.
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
    if (faults && rng() % 200 == 0) out += rng() % 2 ? "\"" : ",extra";
    if (r + 1 < rows || rng() % 2) out += ending;
  }
  return out;
}

struct Outcome {
  std::string report;
  std::string cleaned;
  CsvCounts counts;
  CsvProblem problem;
};

std::string describe(const Outcome& o) {
  return o.report + "counts " + std::to_string(o.counts.rows) + " " +
         std::to_string(o.counts.blank_lines) + " " + std::to_string(o.counts.rewritten) +
         "\nproblem " +
         std::string(tallio::csv_problem_names[static_cast<std::size_t>(o.problem.kind)]) +
         " row " + std::to_string(o.problem.row) + " at " + std::to_string(o.problem.at) +
         " detail " + std::to_string(o.problem.detail) + " " + o.problem.context.substr(0, 1) +
         "\n" + o.cleaned;
}

// Reads `text` in windows of `window` bytes, each cut into pieces of `piece` bytes, on
// `workers`: once to audit, once more for the examples, once to clean.
Outcome read(const CsvLayout& layout, std::string_view text, std::size_t window, std::size_t piece,
             tallio::Workers& workers) {
  Outcome out;
  std::vector<AuditState> states;
  for (unsigned w = 0; w < workers.size(); ++w) states.emplace_back(2);
  CsvCursor cursor(layout, 2);
  CsvCursor clean_cursor(layout, 2);
  std::uint64_t done = 0;
  for (std::size_t from = 0;; from += window) {
    const bool last = from + window >= text.size();
    const std::string_view bytes = text.substr(from, last ? std::string_view::npos : window);
    const auto pieces =
        tallio::plan_pieces(layout, cursor.scanner(), bytes, last, piece, workers, 0);
    std::vector<CsvCounts> seen(pieces.size());
    std::size_t stop = 0;
    CsvProblem problem = tallio::read_window(
        layout, cursor, bytes, last, pieces, workers, 0,
        [&](unsigned w, std::size_t p, CsvCursor& at, std::string_view b, bool end) {
          return tallio::audit_bytes(layout, at, b, end, states[w], seen[p]);
        },
        stop);
    std::vector<std::string> cleaned(pieces.size());
    std::vector<CsvCounts> ignored(pieces.size());
    std::size_t clean_stop = 0;
    const auto clean_pieces =
        tallio::plan_pieces(layout, clean_cursor.scanner(), bytes, last, piece, workers, 0);
    const CsvProblem clean_problem = tallio::read_window(
        layout, clean_cursor, bytes, last, clean_pieces, workers, 0,
        [&](unsigned, std::size_t p, CsvCursor& at, std::string_view b, bool end) {
          return tallio::clean_bytes(layout, at, b, end, {true, true}, cleaned[p], ignored[p]);
        },
        clean_stop);
    EXPECT_EQ(clean_problem.kind, problem.kind);
    for (std::size_t p = 0; p < pieces.size() && p <= stop; ++p) out.counts += seen[p];
    for (std::size_t p = 0; p < clean_pieces.size() && p <= clean_stop; ++p) {
      if (!clean_problem) out.cleaned += cleaned[p];
    }
    if (problem) {
      out.cleaned.clear();  // a reading that stops writes nothing
      problem.at += done;
      out.problem = problem;
      break;
    }
    done += bytes.size();
    if (last) break;
  }
  AuditState all(2);
  for (AuditState& s : states) all.merge(std::move(s));
  all.settle();
  if (!out.problem && all.wants_examples()) {
    tallio::ExampleReading reading(all);
    CsvCursor again(layout, 2);
    CsvCounts ignored;
    (void)tallio::audit_bytes(layout, again, text, true, reading, ignored);
    all.take(std::move(reading));
  }
  if (!out.problem) out.report = tallio::fuzz::audit_text(all);
  return out;
}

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

}  // namespace
