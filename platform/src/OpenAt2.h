#pragma once
// The one wrapper of the openat2 system call, which glibc 2.36 lacks. Internal to
// Platform; other libraries open without links through openat2NoSymlinks (NoFollowFolder.h).
#include <linux/openat2.h>

#include <cstdint>
#include <functional>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform {

/// The kernel answers EAGAIN when a rename or a mount anywhere on the system races with
/// its check of a ".." on the way under RESOLVE_BENEATH; openat2(2) says to try again. A
/// busy system can make a few tries in a row fail, an attacker renaming in a loop a few
/// more: this many attempts in all bound the time spent, far above what either makes
/// likely to fail.
inline constexpr int beneathAttempts = 64;

/// One openat2 call: the new descriptor, or -1 with errno set.
using OpenAt2 = std::function<int(int dirfd, const char* path, const open_how& how)>;

/// The kernel's openat2.
int kernelOpenAt2(int dirfd, const char* path, const open_how& how);

/// Opens `path` relative to `dirfd` with `flags`, resolved as `resolve` (RESOLVE_*)
/// says; retried on EINTR, and on EAGAIN up to `beneathAttempts` tries in all. The
/// descriptor, or the errno of the last try (ELOOP for a link RESOLVE_NO_SYMLINKS
/// refuses, EXDEV for a way out of the folder under RESOLVE_BENEATH, EAGAIN when every
/// try raced). `call` stands in for the kernel in tests.
Result<FileDescriptor> openAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve,
                               const OpenAt2& call = kernelOpenAt2);

}  // namespace Platform
