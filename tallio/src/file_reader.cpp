// The read-ahead file reader and the ordered writer: pread/read and write loops that retry
// what a signal cut short and carry on after short transfers.
#include "tallio/file_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

namespace tallio {

std::optional<FileIdentity> identity_of(int fd) noexcept {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                      static_cast<std::int64_t>(info.st_ctim.tv_sec),
                      static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return 0;
}

namespace {

constexpr std::size_t page_bytes = 4096;

// Starts putting the dirty pages of the regular file open on `fd` on the disk, without waiting
// for them: the fsync that ends a run then finds most of them written instead of all, and the
// disk works while the run does. Advice only: a failure (a file system that cannot) is let be,
// as the fsync reports what matters.
void start_writeback(int fd) noexcept {
#ifdef __linux__
  [[maybe_unused]] const int ignored = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

}  // namespace

FileReader::FileReader(const Options& options)
    : options_(options), at_(options.offset), prefix_(options.prefix) {
  options_.window_bytes = std::max<std::size_t>(options_.window_bytes, 1);
  options_.first_bytes = std::clamp<std::size_t>(options_.first_bytes, 1, options_.window_bytes);
  capacity_ = options_.window_bytes;
  if (!options_.pipe) {
    // A regular file smaller than a window gets buffers its size (and one byte to see its
    // end in the same reading): memory follows what is read, not what a window may hold.
    if (const auto identity = identity_of(options_.fd)) {
      const std::uint64_t rest = (identity->size > at_ ? identity->size - at_ : 0) + prefix_.size();
      if (rest < capacity_) capacity_ = static_cast<std::size_t>(rest) + 1;
    }
  }
  const std::size_t align = capacity_ >= page_bytes ? page_bytes : 64;
  const std::size_t allocated = (capacity_ + align - 1) / align * align;
  for (Buffer& buffer : buffers_) {
    buffer.data = {static_cast<char*>(std::aligned_alloc(align, allocated)), std::free};
    if (!buffer.data) throw std::bad_alloc();
  }
  thread_ = std::thread([this] { read_ahead(); });
}

FileReader::~FileReader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool FileReader::fill(Buffer& buffer, std::size_t want) noexcept {
  char* const data = buffer.data.get();
  const std::size_t taken = std::min(want, prefix_.size());
  std::copy_n(prefix_.data(), taken, data);
  prefix_.remove_prefix(taken);
  buffer.size = taken;
  const std::size_t read_from = taken;  // where the bytes of this reading start
  while (buffer.size < want) {
    ssize_t done = 0;
    if (options_.pipe) {
      // Wait for bytes in short turns, so that a reading stopped early does not hang on a
      // writer that never closes its end.
      pollfd ready{options_.fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) {
        buffer.error = errno;
        return false;
      }
      if (polled <= 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        continue;
      }
      done = ::read(options_.fd, data + buffer.size, want - buffer.size);
    } else {
      done = ::pread(options_.fd, data + buffer.size, want - buffer.size, static_cast<off_t>(at_));
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      buffer.error = errno;
      return false;
    }
    if (done == 0) {
      buffer.last = true;
      break;
    }
    buffer.size += static_cast<std::size_t>(done);
    at_ += static_cast<std::uint64_t>(done);
  }
  if (options_.pipe && options_.spool >= 0) {
    buffer.error =
        write_all(options_.spool, std::string_view(data + read_from, buffer.size - read_from));
    if (buffer.error != 0) return false;
  }
  return !buffer.last;
}

void FileReader::read_ahead() noexcept {
  std::size_t want = options_.first_bytes;
  for (unsigned i = 0;; i ^= 1) {
    Buffer& buffer = buffers_[i];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !buffer.full; });
      if (stopping_) return;
    }
    buffer.size = 0;
    buffer.last = false;
    buffer.error = 0;
    const bool more = fill(buffer, std::min(want, capacity_));
    if (!more && buffer.error == 0) buffer.last = true;  // ended, or stopped: nothing follows
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      buffer.full = true;
    }
    changed_.notify_all();
    if (!more) return;
    want = std::min(want > options_.window_bytes / 2 ? options_.window_bytes : want * 2,
                    options_.window_bytes);
  }
}

FileReader::Window FileReader::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    buffers_[next_ ^ 1].full = false;
    holding_ = false;
    changed_.notify_all();
  }
  if (ended_) return {{}, true, 0};
  Buffer& buffer = buffers_[next_];
  changed_.wait(lock, [&] { return buffer.full; });
  holding_ = true;
  next_ ^= 1;
  const bool last = buffer.last || buffer.error != 0;
  ended_ = last;
  return {std::string_view(buffer.data.get(), buffer.size), last, buffer.error};
}

OrderedWriter::OrderedWriter(int fd) : fd_(fd) {
  struct stat info {};
  regular_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  thread_ = std::thread([this] { work(); });
}

OrderedWriter::~OrderedWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void OrderedWriter::work() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || pending_; });
    if (!pending_) return;  // stopping with nothing handed over
    lock.unlock();
    int error = 0;
    for (std::size_t i = 0; i < count_ && error == 0; ++i) error = write_all(fd_, writing_[i]);
    if (error == 0 && regular_) start_writeback(fd_);
    lock.lock();
    if (error_ == 0) error_ = error;
    pending_ = false;
    changed_.notify_all();
  }
}

int OrderedWriter::write(std::vector<std::string>& pieces, std::size_t count) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !pending_; });
    if (error_ != 0) return error_;
    std::swap(pieces, writing_);
    count_ = std::min(count, writing_.size());
    pending_ = true;
  }
  changed_.notify_all();
  for (std::string& piece : pieces) piece.clear();
  return 0;
}

int OrderedWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !pending_; });
  return error_;
}

}  // namespace tallio
