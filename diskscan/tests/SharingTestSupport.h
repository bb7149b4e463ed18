#pragma once
// Fixtures of the block-sharing tests: an XFS file system with reflinks in a private
// mount namespace, and attribute-call results made by hand.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "diskscan/BlockSharing.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"
#include "testsupport/SmallSystem.h"

#include <gtest/gtest.h>

namespace SharingTests {

/// The exit status of a child that could not make its file system: the test is skipped.
inline constexpr int refused = 77;

/// Runs `body` in a child inside a private mount namespace with a fresh reflink XFS
/// mounted at scratch/"xfs"; returns the body's status, or `refused`.
inline int onReflinkXfs(const Testing::ScratchFolder& scratch, const std::function<int(const std::string&)>& body) {
  const std::string point = scratch.folder("xfs");
  return Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return refused;
    if (!Testing::mountReflinkXfs(scratch / "xfs.img", point, nullptr)) return refused;
    return body(point);
  });
}

/// The same with a fresh btrfs that compresses every write, mounted at scratch/"btrfs".
inline int onCompressedBtrfs(const Testing::ScratchFolder& scratch,
                             const std::function<int(const std::string&)>& body) {
  const std::string point = scratch.folder("btrfs");
  return Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return refused;
    if (!Testing::mountCompressedBtrfs(scratch / "btrfs.img", point, nullptr)) return refused;
    return body(point);
  });
}

#define EXPECT_CHILD_PASSES(status)                                                            \
  do {                                                                                         \
    const int childStatus = (status);                                                          \
    if (childStatus == SharingTests::refused) GTEST_SKIP() << "a loop-mounted file system is refused here"; \
    EXPECT_EQ(childStatus, 0) << "the child's first failed check";                             \
  } while (0)

/// In a child's private mount namespace: makes /Volumes a tmpfs, in a root of the
/// namespace's own (at the empty folder `root`) that holds the host's, so that not even an
/// empty /Volumes is left on the host.
inline bool privateVolumesFolder(const std::string& root) {
  return Testing::enterHostRootWith(root, {"Volumes"}, nullptr) && Testing::mountTmpfs("/Volumes");
}

/// Writes `bytes` bytes of varied data to `path` and flushes them to their blocks.
inline bool writeData(const std::string& path, std::size_t bytes, char seed = 'a') {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(seed + (i * 7919 % 26));
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return written;
}

/// Overwrites the first `bytes` bytes of `path` in place (a clone then owns them alone).
inline bool overwriteHead(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string data(bytes, 'Z');
  const bool written = ::pwrite(fd, data.data(), bytes, 0) == static_cast<ssize_t>(bytes) && ::fsync(fd) == 0;
  ::close(fd);
  return written;
}

inline std::int64_t allocatedBytes(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_blocks) * 512 : -1;
}

/// What the file system at `point` has in use, once what it has pending is done: a
/// freeze writes everything out and waits for the work a removal leaves behind (XFS
/// frees the blocks of a removed file on a worker of its own, which syncfs does not wait
/// for). A file system that cannot freeze (tmpfs) has nothing pending. -1 when unread.
inline std::int64_t usedBytes(const std::string& point) {
  const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::ioctl(fd, FIFREEZE, 0) == 0) ::ioctl(fd, FITHAW, 0);
  struct statfs status {};
  const bool read = ::syncfs(fd) == 0 && ::fstatfs(fd, &status) == 0;
  ::close(fd);
  return read ? static_cast<std::int64_t>(status.f_blocks - status.f_bfree) * status.f_frsize : -1;
}

/// An attribute call that answers every request with the given facts, as a system that
/// knows all four attributes would.
inline DiskScanKit::BlockSharing::AttributeCall answering(
    std::function<std::optional<DiskScanKit::BlockSharing>(const std::string&)> factsOf) {
  return [factsOf](const std::string& path, std::uint32_t requested, unsigned char* buffer, std::size_t) {
    const auto facts = factsOf(path);
    if (!facts) return ENOENT;
    std::memset(buffer, 0, 64);
    std::uint32_t returned = 0;
    unsigned char* at = buffer + 24;
    const auto put = [&](std::uint32_t bit, auto value) {
      returned |= bit;
      std::memcpy(at, &value, sizeof value);
      at += sizeof value;
    };
    if ((requested & 0x8) && facts->privateBytes) put(0x8, *facts->privateBytes);
    if ((requested & 0x100) && facts->cloneID) put(0x100, *facts->cloneID);
    if ((requested & 0x200) && facts->flags) put(0x200, *facts->flags);
    if ((requested & 0x1000) && facts->cloneCount) put(0x1000, static_cast<std::uint32_t>(*facts->cloneCount));
    std::memcpy(buffer + 20, &returned, 4);
    return 0;
  };
}

}  // namespace SharingTests
