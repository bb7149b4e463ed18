/*
 * Issues openat2 as a raw system call and retries the failures that may pass, giving a descriptor
 * or the last errno.
 */
#include "OpenAt2.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

int kernelOpenAt2(int dirfd, const char* path, const open_how& how) {
  // The kernel only reads `how`.
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, const_cast<open_how*>(&how), sizeof how));
}

Result<FileDescriptor> openAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve,
                               const OpenAt2& call) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  for (int attempt = 1;;) {
    const int fd = call(dirfd, path, how);
    if (fd >= 0) return FileDescriptor(fd);
    const int error = errno;
    // An interrupted call does not use up an attempt; only EAGAIN counts, and the 64th one is
    // returned.
    if (error == EINTR) continue;
    if (error != EAGAIN || attempt == beneathAttempts) return Failure(error);
    ++attempt;
  }
}

}  // namespace Platform
