// The read-ahead file reader and the ordered writer over real descriptors: regular files,
// pipes fed in small bursts, a spool, files changed between readings, failing reads and
// writes.
#include "tallio/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

// An unlinked temporary file holding `bytes`, closed at the end.
struct TempFile {
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/tallio-reader-XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() { close(fd); }
  int fd = -1;
};

std::string pattern(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i * 7 % 26));
  return bytes;
}

// Every window to the end, joined; the window sizes in `sizes`.
std::string read_all(FileReader& reader, std::vector<std::size_t>* sizes = nullptr,
                     int* error = nullptr) {
  std::string all;
  for (;;) {
    const FileReader::Window window = reader.next();
    if (error != nullptr) *error = window.error;
    all.append(window.bytes);
    if (sizes != nullptr) sizes->push_back(window.bytes.size());
    if (window.last) break;
  }
  return all;
}

std::string read_back(int fd) {
  std::string bytes(1 << 16, '\0');
  const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

TEST(FileReader, ReadsARegularFileFromAnOffsetInGrowingWindows) {
  const std::string bytes = pattern(10000);
  for (std::size_t window : {1u, 7u, 64u, 4096u, 1u << 20}) {
    TempFile file(bytes);
    FileReader reader({file.fd, 123, false, -1, window, 1, "head"});
    std::vector<std::size_t> sizes;
    EXPECT_EQ(read_all(reader, &sizes), "head" + bytes.substr(123)) << window;
    for (std::size_t size : sizes) EXPECT_LE(size, window);
    // Once the reading has ended, nothing more.
    const FileReader::Window after = reader.next();
    EXPECT_TRUE(after.last && after.bytes.empty());
  }
}

TEST(FileReader, ReadsAnEmptyFileAsOneEmptyLastWindow) {
  TempFile file("");
  FileReader reader({file.fd, 0, false, -1, 1 << 20, 1 << 20, {}});
  const FileReader::Window window = reader.next();
  EXPECT_TRUE(window.last);
  EXPECT_TRUE(window.bytes.empty());
  EXPECT_EQ(window.error, 0);
}

TEST(FileReader, ReadsAPipeFedInShortBurstsAndSpoolsIt) {
  const std::string bytes = pattern(50000);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    // Short writes with pauses: the reads come back short, and the poll waits.
    for (std::size_t at = 0; at < bytes.size(); at += 777) {
      const std::size_t n = std::min<std::size_t>(777, bytes.size() - at);
      EXPECT_EQ(write(ends[1], bytes.data() + at, n), static_cast<ssize_t>(n));
      if (at % 7770 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(ends[1]);
  });
  TempFile spool("");
  {
    FileReader reader({ends[0], 0, true, spool.fd, 4096, 100, "prefix:"});
    EXPECT_EQ(read_all(reader), "prefix:" + bytes);
  }
  writer.join();
  close(ends[0]);
  // The spool holds what was read from the pipe; the prefix the caller spooled already.
  EXPECT_EQ(read_back(spool.fd), bytes);
}

TEST(FileReader, StopsEarlyOnAPipeWhoseWriterStaysOpen) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  {
    FileReader reader({ends[0], 0, true, -1, 1 << 20, 1 << 20, {}});
    // The reader waits for a full window that never comes; ending it does not hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(ends[0]);
  close(ends[1]);
}

TEST(FileReader, SaysWhyAReadFailed) {
  const int directory = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  int error = 0;
  {
    FileReader reader({directory, 0, false, -1, 4096, 4096, {}});
    EXPECT_EQ(read_all(reader, nullptr, &error), "");
  }
  EXPECT_EQ(error, EISDIR);
  close(directory);

  const int write_only = open("/dev/null", O_WRONLY);
  FileReader reader({write_only, 0, true, -1, 4096, 4096, "kept"});
  const FileReader::Window first = reader.next();
  EXPECT_EQ(first.error, EBADF);
  EXPECT_TRUE(first.last);
  close(write_only);
}

TEST(FileIdentity, TellsAChangedFileAndIsNoneForAPipe) {
  TempFile file("gtin\n4006381333931\n");
  const auto before = identity_of(file.fd);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(identity_of(file.fd), before);
  EXPECT_EQ(before->size, 19u);
  // The same size, written again: the status-change time moves (or the size does).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pwrite(file.fd, "x", 1, 0), 1);
  EXPECT_NE(identity_of(file.fd), before);
  ASSERT_EQ(ftruncate(file.fd, 5), 0);
  EXPECT_EQ(identity_of(file.fd)->size, 5u);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_FALSE(identity_of(ends[0]).has_value());
  close(ends[0]);
  close(ends[1]);
}

TEST(FileReader, ReadsAFileTruncatedUnderItWithoutFaulting) {
  const std::string bytes = pattern(100000);
  TempFile file(bytes);
  FileReader reader({file.fd, 0, false, -1, 1000, 1000, {}});
  const FileReader::Window first = reader.next();
  EXPECT_EQ(first.bytes, bytes.substr(0, 1000));
  ASSERT_EQ(ftruncate(file.fd, 1500), 0);
  // What is read on ends where the file now ends (the identity check tells the caller).
  std::string rest = read_all(reader);
  EXPECT_LE(rest.size(), 99000u);
}

TEST(OrderedWriter, WritesRunsInOrderAndHandsBuffersBack) {
  TempFile out("");
  std::string expected;
  {
    OrderedWriter writer(out.fd);
    std::vector<std::string> pieces;
    for (int run = 0; run < 50; ++run) {
      pieces.resize(3);
      for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(pieces[static_cast<std::size_t>(p)].empty());
        pieces[static_cast<std::size_t>(p)] = std::to_string(run) + ":" + std::to_string(p) + ",";
        if (p < 2) expected += pieces[static_cast<std::size_t>(p)];
      }
      EXPECT_EQ(writer.write(pieces, 2), 0);  // the third piece is left out
    }
    EXPECT_EQ(writer.finish(), 0);
  }
  EXPECT_EQ(read_back(out.fd), expected);
}

TEST(OrderedWriter, SaysWhyAWriteFailedAndWritesNothingMore) {
  const int read_only = open("/dev/null", O_RDONLY);
  OrderedWriter writer(read_only);
  std::vector<std::string> pieces{"abc"};
  EXPECT_EQ(writer.write(pieces, 1), 0);
  EXPECT_EQ(writer.finish(), EBADF);
  pieces = {"def"};
  EXPECT_EQ(writer.write(pieces, 1), EBADF);
  close(read_only);
}

}  // namespace
}  // namespace tallio
