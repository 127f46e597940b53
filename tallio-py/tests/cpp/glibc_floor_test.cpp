// Tests of the stand-ins the portable link puts in place of newer glibc symbols: each does
// what the glibc function it replaces does.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>

extern "C" {
extern char __wrap___libc_single_threaded;
int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __wrap_pthread_join(pthread_t, void**);
int __wrap_pthread_detach(pthread_t);
int __wrap_getentropy(void*, std::size_t);
std::uint32_t __wrap_arc4random();
}

namespace {

TEST(GlibcFloor, NeverClaimsOneThread) { EXPECT_EQ(__wrap___libc_single_threaded, 0); }

void* add_one(void* number) {
  ++*static_cast<int*>(number);
  return number;
}

TEST(GlibcFloor, ThreadsStartAndJoin) {
  std::array<int, 8> numbers{};
  std::array<pthread_t, 8> threads{};
  for (std::size_t i = 0; i < threads.size(); ++i) {
    ASSERT_EQ(__wrap_pthread_create(&threads[i], nullptr, add_one, &numbers[i]), 0);
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    void* result = nullptr;
    ASSERT_EQ(__wrap_pthread_join(threads[i], &result), 0);
    EXPECT_EQ(result, &numbers[i]);
  }
  EXPECT_TRUE(std::all_of(numbers.begin(), numbers.end(), [](int n) { return n == 1; }));

  pthread_t detached{};
  int number = 0;
  ASSERT_EQ(__wrap_pthread_create(&detached, nullptr, add_one, &number), 0);
  EXPECT_EQ(__wrap_pthread_detach(detached), 0);
}

TEST(GlibcFloor, GetentropyFillsUpTo256BytesAndRefusesMore) {
  std::array<unsigned char, 257> buffer{};
  ASSERT_EQ(__wrap_getentropy(buffer.data(), 256), 0);
  // 256 random bytes are all zero with probability 2^-2048.
  EXPECT_TRUE(std::any_of(buffer.begin(), buffer.begin() + 256, [](unsigned char b) { return b; }));
  EXPECT_EQ(buffer[256], 0);
  EXPECT_EQ(__wrap_getentropy(buffer.data(), 0), 0);
  errno = 0;
  EXPECT_EQ(__wrap_getentropy(buffer.data(), 257), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(GlibcFloor, Arc4randomVaries) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(__wrap_arc4random());
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
