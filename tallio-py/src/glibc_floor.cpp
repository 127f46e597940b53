// Keeps the extension modules loadable on glibc 2.17 (manylinux2014) when they are built on a
// newer glibc. The C++ runtime linked into each module (libstdc++.a) refers to a few glibc
// symbols that only newer glibcs have; the link renames those references (-Wl,--wrap=NAME
// sends NAME to __wrap_NAME, see CMakeLists.txt) to the definitions below: the same function
// under its glibc 2.2.5 version, or an equivalent built on older calls.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The thread functions that glibc 2.34 moved into libc under the new version GLIBC_2.34. Their
// glibc 2.2.5 versions are the same functions, kept by every later glibc; an older glibc has
// them in libpthread, which the modules list as needed for that reason.
extern "C" {
int tallio_pthread_create_2_2_5(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int tallio_pthread_join_2_2_5(pthread_t, void**);
int tallio_pthread_detach_2_2_5(pthread_t);
int tallio_pthread_once_2_2_5(pthread_once_t*, void (*)());
}
__asm__(".symver tallio_pthread_create_2_2_5, pthread_create@GLIBC_2.2.5");
__asm__(".symver tallio_pthread_join_2_2_5, pthread_join@GLIBC_2.2.5");
__asm__(".symver tallio_pthread_detach_2_2_5, pthread_detach@GLIBC_2.2.5");
__asm__(".symver tallio_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");

namespace {

// Fills `buffer` with random bytes from the kernel: the getrandom system call (Linux 3.17),
// else /dev/urandom. Returns false when neither gives them.
bool kernel_random_bytes(void* buffer, std::size_t length) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
#ifdef SYS_getrandom
  while (length > 0) {
    const long got = syscall(SYS_getrandom, out, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  if (length == 0) return true;
  if (errno != ENOSYS) return false;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (length > 0) {
    const ssize_t got = read(fd, out, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  close(fd);
  return length == 0;
}

}  // namespace

extern "C" {

// libstdc++ skips atomic reference counts while this glibc 2.32 flag says the process has one
// thread. Zero says "maybe several", for good: the counts are then always atomic, which is
// right in every process.
__attribute__((visibility("hidden"))) char __wrap___libc_single_threaded = 0;

__attribute__((visibility("hidden"))) int __wrap_pthread_create(pthread_t* thread,
                                                                const pthread_attr_t* attributes,
                                                                void* (*start)(void*),
                                                                void* argument) {
  return tallio_pthread_create_2_2_5(thread, attributes, start, argument);
}

__attribute__((visibility("hidden"))) int __wrap_pthread_join(pthread_t thread, void** result) {
  return tallio_pthread_join_2_2_5(thread, result);
}

__attribute__((visibility("hidden"))) int __wrap_pthread_detach(pthread_t thread) {
  return tallio_pthread_detach_2_2_5(thread);
}

// std::call_once.
__attribute__((visibility("hidden"))) int __wrap_pthread_once(pthread_once_t* once,
                                                              void (*routine)()) {
  return tallio_pthread_once_2_2_5(once, routine);
}

// std::random_device's sources (glibc 2.25 and 2.36), as glibc defines them: getentropy fills
// at most 256 bytes or fails with EIO; arc4random cannot fail and ends the process when the
// kernel gives no random bytes at all.
__attribute__((visibility("hidden"))) int __wrap_getentropy(void* buffer, std::size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  if (!kernel_random_bytes(buffer, length)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// fstat is a function of its own from glibc 2.33 on (an inline over __fxstat before): the
// system call itself, whose struct stat on x86-64 is glibc's.
__attribute__((visibility("hidden"))) int __wrap_fstat(int fd, struct stat* info) {
  return static_cast<int>(syscall(SYS_fstat, fd, info));
}

__attribute__((visibility("hidden"))) std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  if (!kernel_random_bytes(&value, sizeof value)) std::abort();
  return value;
}

}  // extern "C"
