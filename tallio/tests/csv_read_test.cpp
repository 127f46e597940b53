// Reading CSV in pieces on several workers: the same counts, examples, output bytes and
// first problem as one reading from start to end, for windows and pieces of any size.
#include "tallio/csv_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/csv_read_run.hpp"
#include "tallio/csv_file.hpp"
#include "tallio/file_reader.hpp"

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

// An unlinked temporary file holding `bytes`.
struct TempFile {
  explicit TempFile(std::string_view bytes) {
    char name[] = "/tmp/tallio-csv-XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() { close(fd); }
  int fd = -1;
};

// `text` in a file, audited and then cleaned by read_csv_file over a FileReader in windows
// of `window` bytes: the outcome as describe() words it, the context of a text-after-quote
// problem in full, and how the reading ended.
struct FileOutcome {
  std::string described, context;
  tallio::CsvFileResult audit;
};
FileOutcome read_file(const CsvLayout& layout, std::string_view text, std::size_t window,
                      std::size_t piece, tallio::Workers& workers) {
  TempFile file(text);
  tallio::fuzz::Outcome out;
  std::vector<tallio::AuditState> states;
  for (unsigned w = 0; w < workers.size(); ++w) states.emplace_back(2);
  states[0].keep_head();
  auto watch = [&] {
    const auto keys = states[0].head_keys();
    for (std::size_t w = 1; w < states.size(); ++w) states[w].watch(keys);
  };
  tallio::CsvCursor cursor(layout, 2);
  const tallio::CsvFileRun run{
      layout, cursor, workers, 0, piece, file.fd, tallio::identity_of(file.fd), true};
  tallio::FileReader reader({file.fd, 0, false, -1, window, 1 + window / 3, {}});
  FileOutcome result;
  result.audit = tallio::read_csv_file(
      run, reader,
      [&](unsigned w, std::size_t, tallio::CsvCursor& at, std::string_view bytes, bool end,
          tallio::CsvCounts& seen) {
        return tallio::audit_bytes(layout, at, bytes, end, states[w], seen);
      },
      [](std::size_t) {}, [](std::string_view, std::size_t, bool) { return true; }, watch, nullptr);
  out.counts = result.audit.counts;
  out.problem = result.audit.problem;
  result.context = out.problem.context;
  if (!out.problem) {
    tallio::AuditState all(2);
    for (tallio::AuditState& s : states) all.merge(std::move(s));
    all.settle();
    if (all.wants_examples()) {
      tallio::ExampleReading reading(all);
      tallio::CsvCursor again(layout, 2);
      tallio::CsvCounts ignored;
      (void)tallio::audit_bytes(layout, again, text, true, reading, ignored);
      all.take(std::move(reading));
    }
    out.report = tallio::fuzz::audit_text(all);
    // clean, written by the ordered writer to a file of its own
    TempFile cleaned("");
    tallio::CsvCursor clean_cursor(layout, 2);
    const tallio::CsvFileRun clean_run{
        layout, clean_cursor, workers, 0, piece, file.fd, tallio::identity_of(file.fd), false};
    tallio::FileReader again({file.fd, 0, false, -1, window, window, {}});
    std::vector<std::string> pieces;
    tallio::OrderedWriter writer(cleaned.fd);
    (void)tallio::read_csv_file(
        clean_run, again,
        [&](unsigned, std::size_t p, tallio::CsvCursor& at, std::string_view bytes, bool end,
            tallio::CsvCounts& seen) {
          return tallio::clean_bytes(layout, at, bytes, end, {true, true}, pieces[p], seen);
        },
        [&](std::size_t n) {
          if (pieces.size() < n) pieces.resize(n);
        },
        [&](std::string_view, std::size_t n, bool) { return writer.write(pieces, n) == 0; },
        nullptr, nullptr);
    EXPECT_EQ(writer.finish(), 0);
    out.cleaned.resize(text.size() * 2 + 64);
    const ssize_t n = pread(cleaned.fd, out.cleaned.data(), out.cleaned.size(), 0);
    out.cleaned.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  result.described = describe(out);
  return result;
}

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
    const FileOutcome file = read_file(layout, text, window, 1 + rng() % 9, four);
    EXPECT_EQ(file.described, describe(whole)) << "seed " << seed << " window " << window;
    EXPECT_FALSE(file.audit.changed || file.audit.read_error != 0);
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
    const FileOutcome file = read_file(layout, text, window, 1, one);
    EXPECT_EQ(file.audit.problem.kind, tallio::CsvProblemKind::text_after_quote);
    EXPECT_EQ(file.context, after.substr(0, 40)) << window;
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

}  // namespace
