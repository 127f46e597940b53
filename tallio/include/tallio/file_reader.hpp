// A file read window by window into a fixed pair of reused, aligned buffers, the next window
// read ahead on a thread of its own while the caller works on the one before; and the writer
// that puts a run's output on a descriptor, in order, on a thread of its own. POSIX I/O, no
// Python.
//
// A regular file is read with pread from a given offset (never mapped: a file truncated under
// a mapping ends the process with SIGBUS); a pipe with read, each window copied to a spool file
// when one is given, so that the bytes can be read a second time from there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallio {

// What tells that a regular file's bytes changed under the same descriptor: its device and
// inode, its size, and its times of modification and of status change (no writer can set
// the last one back).
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file open on `fd`; nullopt when it is not a regular file (a pipe, a
// device) or cannot be asked. Never allocates.
[[nodiscard]] std::optional<FileIdentity> identity_of(int fd) noexcept;

// Writes all of `bytes` to `fd`, carrying on after short writes and signals; the errno of a
// failure, else 0.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

// Reads the file open on `fd` from `offset` on. The windows grow from `first_bytes`, doubling,
// to `window_bytes`; memory is two buffers of at most `window_bytes` (fewer for a regular file
// smaller than that), made once. Throws std::bad_alloc when the buffers cannot be made.
class FileReader {
 public:
  struct Options {
    int fd = -1;
    std::uint64_t offset = 0;  // where a regular file's reading starts (a pipe: where it is)
    bool pipe = false;         // read with read(), not pread()
    int spool = -1;            // a pipe's bytes are appended here, when not -1
    std::size_t window_bytes = std::size_t{8} << 20;
    std::size_t first_bytes = std::size_t{8} << 20;
    // Bytes read before (the caller's, alive as long as the reader), handed out first; a
    // spool already holds them.
    std::string_view prefix;
  };
  // One window: valid until the next call of `next` (or the reader's end).
  struct Window {
    std::string_view bytes;
    bool last = false;  // nothing follows
    int error = 0;      // errno of a failed read (or spool write); the reading ends there
  };

  explicit FileReader(const Options& options);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // Stops the read-ahead and waits for its thread.
  ~FileReader();

  // The next window; after one that is `last` or has an `error`, an empty last window.
  [[nodiscard]] Window next();

 private:
  struct Buffer {
    std::unique_ptr<char, void (*)(void*)> data{nullptr, nullptr};
    std::size_t size = 0;  // bytes read into it
    bool full = false;     // read, not yet handed out (or held by the caller)
    bool last = false;
    int error = 0;
  };
  void read_ahead() noexcept;
  // Fills `buffer` with up to `want` bytes; false once the file has ended or failed.
  bool fill(Buffer& buffer, std::size_t want) noexcept;

  Options options_;
  std::size_t capacity_ = 0;
  std::uint64_t at_ = 0;     // the next offset to pread
  std::string_view prefix_;  // what is left of options_.prefix
  Buffer buffers_[2];
  unsigned next_ = 0;     // the buffer the caller gets next
  bool holding_ = false;  // the caller holds the buffer before `next_`
  bool ended_ = false;    // a last window has been handed out
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// Writes runs of pieces to `fd` on a thread of its own, in the order given, each run while the
// caller makes the next one. Pieces are moved in and handed back emptied (their memory kept)
// by the next `write`, so that a run's buffers are made once. On a regular file each run's
// pages are sent on to the disk as soon as they are written (sync_file_range), so that the
// caller's closing fsync is not a second, serial pass over the whole output.
class OrderedWriter {
 public:
  explicit OrderedWriter(int fd);
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;
  ~OrderedWriter();

  // Waits for the run before, then hands `pieces` (the first `count` of them) to the thread;
  // `pieces` comes back as the emptied buffers of the run before. Returns the errno of a
  // failed write (nothing more is written after one), else 0.
  int write(std::vector<std::string>& pieces, std::size_t count);
  // Waits until everything handed over is written; the errno of a failed write, else 0.
  int finish();

 private:
  void work() noexcept;

  int fd_;
  bool regular_ = false;  // a regular file, whose pages are sent to the disk as they are written
  std::vector<std::string> writing_;
  std::size_t count_ = 0;
  bool pending_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace tallio
