// The head of a CSV file read from real descriptors: regular files read in reads of every
// size, pipes fed a byte at a time, a CR whose LF comes with the next read, the spool, and
// every problem a head can have.
#include "tallio/csv_head.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

using namespace std::string_literals;

// An unlinked temporary file holding `bytes`, open at its start, closed at the end.
struct TempFile {
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/tallio-head-XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
  }
  ~TempFile() { close(fd); }
  int fd = -1;
};

std::string read_back(int fd) {
  std::string bytes(1 << 16, '\0');
  const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

CsvHead read_file(const std::string& bytes, CsvHeadOptions options) {
  TempFile file(bytes);
  options.fd = file.fd;
  return read_csv_head(options);
}

// A pipe whose writer thread writes `bytes` a burst at a time, pausing between bursts.
struct Pipe {
  Pipe(std::string bytes, std::size_t burst, bool keep_open = false) : keep_open_(keep_open) {
    EXPECT_EQ(pipe(ends), 0);
    writer = std::thread([this, bytes = std::move(bytes), burst, keep_open] {
      for (std::size_t at = 0; at < bytes.size(); at += burst) {
        const std::size_t n = std::min(burst, bytes.size() - at);
        EXPECT_EQ(write(ends[1], bytes.data() + at, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!keep_open) close(ends[1]);
    });
  }
  ~Pipe() {
    writer.join();
    close(ends[0]);
    if (keep_open_) close(ends[1]);
  }
  bool keep_open_;
  int ends[2] = {-1, -1};
  std::thread writer;
};

TEST(WideText, ToldByTheMarkOrTheZeroBytes) {
  const struct {
    std::string head;
    WideText wide;
  } cases[] = {
      {"\xFF\xFE\0\0g\0\0\0"s, WideText::utf32},
      {"\0\0\xFE\xFF\0\0\0g"s, WideText::utf32},
      {"\xFF\xFEg\0"s, WideText::utf16},
      {"\xFE\xFF\0g"s, WideText::utf16},
      {"g\0\0\0t\0\0\0i\0\0\0n\0\0\0"s, WideText::utf32_unmarked},
      {"\0\0\0g\0\0\0t"s, WideText::utf32_unmarked},
      {"g\0t\0i\0n\0\n\0"s, WideText::utf16_unmarked},
      {"\0g\0t\0i\0n"s, WideText::utf16_unmarked},
      {"g\0t\0i\0n"s, WideText::utf16_unmarked},  // the last, odd byte is no pair
      {"gtin\n1\n", WideText::none},
      {"g\0\0"s, WideText::none},         // too short to tell
      {"gt\0in\0\0"s, WideText::none},    // zeros, but not where ASCII puts them
      {"\0\0\0\0\0\0"s, WideText::none},  // no character at all
      {"", WideText::none},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_text(c.head), c.wide) << c.head;
  // Only the first 64 bytes are looked at.
  EXPECT_EQ(wide_text(std::string(32, 'a') + "\0"s + std::string(31, '\0') + "x"s), WideText::none);
  std::string utf16;
  for (int i = 0; i < 40; ++i) utf16 += "a\0"s;
  EXPECT_EQ(wide_text(utf16 + "xyz"), WideText::utf16_unmarked);
}

// A head read well: the parts of its text, as their bytes.
struct Parts {
  std::string prelude, header, ending;
  std::vector<std::string> names;
  std::uint64_t header_row;
  char delimiter;
  bool operator==(const Parts&) const = default;
};

Parts parts_of(const CsvHead& head) {
  const std::string_view text = head.text;
  return {std::string(text.substr(0, head.prelude)),
          std::string(text.substr(head.prelude, head.header_end - head.prelude)),
          std::string(text.substr(head.header_end, head.data_start - head.header_end)),
          head.names,
          head.header_row,
          head.delimiter};
}

struct Good {
  std::string file;
  std::size_t title_lines;
  std::optional<std::string> delimiter, column;
  Parts parts;
};

const Good good_heads[] = {
    {"gtin\n1\n", 0, {}, {}, {"", "gtin", "\n", {"gtin"}, 1, ','}},
    {"sku;gtin\r\n1;2\r\n", 0, {}, {}, {"", "sku;gtin", "\r\n", {"sku", "gtin"}, 1, ';'}},
    {"\xEF\xBB\xBFsku\tgtin\r1\t2",
     0,
     {},
     {},
     {"\xEF\xBB\xBF", "sku\tgtin", "\r", {"sku", "gtin"}, 1, '\t'}},
    // The sep= line names the delimiter and is kept; it has no row number.
    {"\xEF\xBB\xBFsep=;\r\n\"s\r\nku\";\"gt\"\"in\"\r\n1;2\r\n",
     0,
     {},
     {},
     {"\xEF\xBB\xBFsep=;\r\n", "\"s\r\nku\";\"gt\"\"in\"", "\r\n", {"s\r\nku", "gt\"in"}, 1, ';'}},
    {"sep=|\nsku,gtin|x\n",
     0,
     ","s,
     {},
     {"sep=|\n", "sku,gtin|x", "\n", {"sku", "gtin|x"}, 1, ','}},
    // A `sep=` value of more than one character is no sep line: it is the header.
    {"sep=ab\ngtin\n", 0, {}, {}, {"", "sep=ab", "\n", {"sep=ab"}, 1, ','}},
    // Title lines (plain text, quotes and all) and empty lines above the header.
    {"Export \"May\r\nSupplier; X\r\n\r\n\nsku;gtin\r\n1;2",
     2,
     {},
     {},
     {"Export \"May\r\nSupplier; X\r\n\r\n\n", "sku;gtin", "\r\n", {"sku", "gtin"}, 5, ';'}},
    {"\n\r\n\rgtin", 0, {}, {}, {"\n\r\n\r", "gtin", "", {"gtin"}, 4, ','}},
    // The guess prefers the delimiter whose split names the column.
    {"a;b;c,gtin\n", 0, {}, "gtin"s, {"", "a;b;c,gtin", "\n", {"a;b;c", "gtin"}, 1, ','}},
    {"a;b;c,gtin\n", 0, {}, {}, {"", "a;b;c,gtin", "\n", {"a", "b", "c,gtin"}, 1, ';'}},
    // A header of one empty field, then the records.
    {"\"\"\nx\n", 0, {}, {}, {"", "\"\"", "\n", {""}, 1, ','}},
};

CsvHeadOptions options_for(const Good& good, std::size_t read_bytes) {
  CsvHeadOptions options;
  options.read_bytes = read_bytes;
  options.title_lines = good.title_lines;
  if (good.delimiter) options.delimiter = *good.delimiter;
  if (good.column) options.column = *good.column;
  return options;
}

TEST(CsvHead, ReadsTheSameHeadInReadsOfEverySize) {
  for (const Good& good : good_heads) {
    for (std::size_t read_bytes : {1u, 2u, 3u, 7u, 64u, 4096u}) {
      const CsvHead head = read_file(good.file, options_for(good, read_bytes));
      ASSERT_EQ(head.problem, CsvHeadProblem::none) << good.file << " " << read_bytes;
      EXPECT_EQ(parts_of(head), good.parts) << good.file << " " << read_bytes;
      EXPECT_FALSE(head.bom_ignored);
      // What was read past the header is the file's next bytes.
      EXPECT_EQ(good.file.substr(0, head.text.size()), head.text);
    }
  }
}

TEST(CsvHead, ReadsAPipeFedAByteAtATimeAndSpoolsIt) {
  for (const Good& good : good_heads) {
    Pipe pipe(good.file, 1);
    TempFile spool("");
    CsvHeadOptions options = options_for(good, 3);
    options.fd = pipe.ends[0];
    options.pipe = true;
    options.spool = spool.fd;
    const CsvHead head = read_csv_head(options);
    ASSERT_EQ(head.problem, CsvHeadProblem::none) << good.file;
    EXPECT_EQ(parts_of(head), good.parts) << good.file;
    EXPECT_EQ(read_back(spool.fd), head.text);
    // The reading of the records starts with what is left in the pipe.
    std::string rest(head.text.substr(head.data_start));
    char byte = 0;
    while (read(pipe.ends[0], &byte, 1) == 1) rest.push_back(byte);
    EXPECT_EQ(rest, good.file.substr(head.data_start));
  }
}

TEST(CsvHead, ACrAtTheEndOfAReadWaitsForItsLf) {
  const std::string title(70, 'x');
  // The first read ends with the header's CR; the LF comes with the next.
  CsvHeadOptions options;
  options.read_bytes = title.size() + 1;
  options.delimiter = ";";
  CsvHead head = read_file(title + "\r\n1\n", options);
  EXPECT_EQ(parts_of(head).ending, "\r\n");
  EXPECT_EQ(head.data_start, title.size() + 2);
  head = read_file(title + "\r1\n", options);
  EXPECT_EQ(parts_of(head).ending, "\r");
  // A pipe that delivers the CR, pauses, then the LF.
  Pipe pipe(title + "\r\n1\n", title.size() + 1);
  options.fd = pipe.ends[0];
  options.pipe = true;
  head = read_csv_head(options);
  EXPECT_EQ(parts_of(head).ending, "\r\n");
  EXPECT_EQ(parts_of(head).header, title);
}

TEST(CsvHead, TellsAByteOrderMarkReadAsAnotherEncoding) {
  CsvDecoder cp1252;
  cp1252.utf8 = false;
  cp1252.bad[0x81] = true;
  CsvHeadOptions options;
  options.decoder = &cp1252;
  const CsvHead head = read_file("\xEF\xBB\xBFgtin;x\n1;2\n", options);
  EXPECT_TRUE(head.bom_ignored);
  EXPECT_EQ(parts_of(head).prelude, "");
  EXPECT_EQ(head.names, (std::vector<std::string>{"\xEF\xBB\xBFgtin", "x"}));
}

TEST(CsvHead, NamesEveryProblem) {
  CsvDecoder cp1252;
  cp1252.utf8 = false;
  cp1252.bad[0x81] = true;
  const struct {
    std::string file;
    std::optional<std::string> delimiter;
    const CsvDecoder* decoder;
    std::size_t title_lines;
    CsvHeadProblem problem;
    std::string detail;
    std::uint64_t at;
    unsigned char byte;
  } cases[] = {
      {"\xFF\xFEg\0\n\0"s, {}, nullptr, 0, CsvHeadProblem::wide_text, "", 0, 0},
      {"\xEF\xBB\xBFsep=\r\ngtin\n", {}, nullptr, 0, CsvHeadProblem::sep_empty, "sep=\r\n", 0, 0},
      {"sep=", {}, nullptr, 0, CsvHeadProblem::sep_empty, "sep=", 0, 0},
      {"sep=\"\ngtin\n", {}, nullptr, 0, CsvHeadProblem::sep_quote, "sep=\"\n", 0, 0},
      {"a\nb\n", {}, nullptr, 3, CsvHeadProblem::empty, "", 0, 0},
      {"", {}, nullptr, 0, CsvHeadProblem::empty, "", 0, 0},
      {"sep=;\r\n\r\n", {}, nullptr, 0, CsvHeadProblem::empty, "", 0, 0},
      {"gtin\n", "ab"s, nullptr, 0, CsvHeadProblem::delimiter_not_one_byte, "ab", 0, 0},
      {"gtin\n", ""s, nullptr, 0, CsvHeadProblem::delimiter_not_one_byte, "", 0, 0},
      // A `sep=` line naming a character of two bytes in UTF-8.
      {"sep=\xC3\xA9\ngtin\n",
       {},
       nullptr,
       0,
       CsvHeadProblem::delimiter_not_one_byte,
       "\xC3\xA9",
       0,
       0},
      {"t\n\"gtin\n", {}, nullptr, 1, CsvHeadProblem::unclosed_quote, "", 6, 0},
      {"gt\"in\n", {}, nullptr, 0, CsvHeadProblem::quote_in_field, "", 2, 0},
      {"\"gt\"in,x\n1\n", {}, nullptr, 0, CsvHeadProblem::text_after_quote, "in,x\n1\n", 4, 0},
      {"sku;K\xF6ln\n", {}, nullptr, 0, CsvHeadProblem::encoding, "", 5, 0xF6},
      {"t\nsku;\xE2\x82", {}, nullptr, 1, CsvHeadProblem::encoding, "", 6, 0xE2},
      {"sku;\xE2\x82x\n", {}, nullptr, 0, CsvHeadProblem::encoding, "", 4, 0xE2},
      {"sku;\x81\n", {}, &cp1252, 0, CsvHeadProblem::encoding, "", 4, 0x81},
  };
  for (const auto& c : cases) {
    for (std::size_t read_bytes : {1u, 5u, 4096u}) {
      CsvHeadOptions options;
      options.read_bytes = read_bytes;
      options.title_lines = c.title_lines;
      options.decoder = c.decoder;
      if (c.delimiter) options.delimiter = *c.delimiter;
      const CsvHead head = read_file(c.file, options);
      EXPECT_EQ(head.problem, c.problem) << c.file << " " << read_bytes;
      EXPECT_EQ(head.detail, c.detail) << c.file << " " << read_bytes;
      EXPECT_EQ(head.at, c.at) << c.file;
      EXPECT_EQ(head.byte, c.byte) << c.file;
    }
  }
  const CsvHead wide = read_file("gtin\n1\n"s.insert(1, 1, '\0').insert(3, 1, '\0'), {});
  EXPECT_EQ(wide.problem, CsvHeadProblem::none);  // not every pair: no wide text
}

TEST(CsvHead, AHeaderThatDoesNotStartOrEndStopsAtTheLimit) {
  CsvHeadOptions options;
  options.read_bytes = 10;
  options.limit = 1000;
  // Lines above the header that never end.
  options.title_lines = 1;
  CsvHead head = read_file(std::string(5000, 'x'), options);
  EXPECT_EQ(head.problem, CsvHeadProblem::header_not_started);
  EXPECT_LE(head.text.size(), 1020u);
  // Empty lines that never end.
  options.title_lines = 0;
  head = read_file(std::string(5000, '\n'), options);
  EXPECT_EQ(head.problem, CsvHeadProblem::header_not_started);
  // A header without a line end: the reads double, the text stays within twice the limit.
  head = read_file(std::string(100000, '\0'), options);
  EXPECT_EQ(head.problem, CsvHeadProblem::header_not_ended);
  EXPECT_LE(head.text.size(), 2100u);
  // One that ends within the limit is read.
  head = read_file(std::string(999, 'x') + "\n", options);
  EXPECT_EQ(head.problem, CsvHeadProblem::none);
  // A text after a closing quote shows the bytes after the fault, read on for them.
  options.read_bytes = 1;
  options.delimiter = ",";
  head = read_file(std::string(70, 'x') + "\"a\"" + std::string(50, 'b'), options);
  EXPECT_EQ(head.problem, CsvHeadProblem::quote_in_field);
  head = read_file("\"" + std::string(70, 'x') + "\"" + std::string(50, 'b'), options);
  EXPECT_EQ(head.problem, CsvHeadProblem::text_after_quote);
  EXPECT_EQ(head.detail, std::string(40, 'b'));
}

TEST(CsvHead, TheGuessReadsOnToTheHeadersFirstLine) {
  // A first read that ends before the header's first delimiter.
  CsvHeadOptions options;
  options.read_bytes = 1;
  options.column = "gtin";
  const CsvHead head = read_file(std::string(100, 'x') + ";gtin\n1;2\n", options);
  EXPECT_EQ(head.delimiter, ';');
  EXPECT_EQ(head.names.size(), 2u);
}

TEST(CsvHead, SaysWhyAReadOrTheSpoolFailed) {
  const int directory = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  CsvHeadOptions options;
  options.fd = directory;
  CsvHead head = read_csv_head(options);
  EXPECT_EQ(head.problem, CsvHeadProblem::read_failed);
  EXPECT_EQ(head.error, EISDIR);
  close(directory);

  TempFile file("gtin\n1\n");
  const int read_only = open("/dev/null", O_RDONLY);
  options.fd = file.fd;
  options.spool = read_only;
  head = read_csv_head(options);
  EXPECT_EQ(head.problem, CsvHeadProblem::read_failed);
  EXPECT_EQ(head.error, EBADF);
  close(read_only);
}

TEST(CsvHead, AskedToStopWhileAPipeWaits) {
  Pipe pipe("sku,gt", 6, true);  // the writer stays open: the header never ends
  int asked = 0;
  CsvHeadOptions options;
  options.fd = pipe.ends[0];
  options.pipe = true;
  options.interrupted = [&] { return ++asked == 3; };
  const CsvHead head = read_csv_head(options);
  EXPECT_EQ(head.problem, CsvHeadProblem::interrupted);
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace tallio
