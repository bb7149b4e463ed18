#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/PageCache.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"

namespace {
using namespace Platform::PageCache;

constexpr std::int64_t fileBytes = 1 << 20;

// A file of `fileBytes` written through to its blocks and then dropped from the cache.
std::string uncachedFile(const Testing::ScratchFolder& scratch, const char* name) {
  const std::string path = scratch / name;
  Platform::FileDescriptor fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  const std::string data(fileBytes, 'p');
  EXPECT_EQ(::write(fd.get(), data.data(), data.size()), fileBytes);
  EXPECT_EQ(::fsync(fd.get()), 0);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return path;
}

void readRange(int fd, std::int64_t offset, std::int64_t length) {
  std::vector<char> buffer(static_cast<std::size_t>(length));
  EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), offset), length);
}

// A file read through is given back to the cache as it was found: what was cached before
// stays, what the read brought in goes.
TEST(PageCache, AReadLeavesTheCacheAsItFoundIt) {
  Testing::ScratchFolder scratch;
  const std::int64_t pages = (fileBytes + ::sysconf(_SC_PAGESIZE) - 1) / ::sysconf(_SC_PAGESIZE);
  for (const std::int64_t readBefore : {std::int64_t{0}, fileBytes / 2, fileBytes}) {
    SCOPED_TRACE(readBefore);
    const std::string path = uncachedFile(scratch, ("f" + std::to_string(readBefore)).c_str());
    Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(cachedPages(fd.get(), fileBytes), 0) << "the kernel kept pages asked to be dropped";
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);  // no read-ahead past what is read here
    if (readBefore > 0) readRange(fd.get(), 0, readBefore);
    const std::int64_t before = cachedPages(fd.get(), fileBytes);
    if (readBefore == fileBytes) {
      ASSERT_EQ(before, pages);
    } else if (readBefore > 0) {
      ASSERT_TRUE(before > 0 && before < pages) << before;
    }

    Residency residency;
    residency.noteBefore(fd.get(), fileBytes);
    for (std::int64_t at = 0; at < fileBytes; at += fileBytes / 4) {
      readRange(fd.get(), at, fileBytes / 4);
      residency.dropReadSince(fd.get(), at, fileBytes / 4);
    }
    EXPECT_EQ(cachedPages(fd.get(), fileBytes), before);
  }
}

}  // namespace

namespace {

// What writeBack's callers build on, for a new file at `path`: a write through a shared
// mapping moves the file's times only when its page was clean; while the page stays dirty
// a further write moves none, and once a reader's own read-only descriptor has written it
// back the next one does again. 0, or which of these failed.
int aWriteBackMakesTheNextMappedWriteShow(const std::string& path) {
  Platform::FileDescriptor fd(::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644));
  const std::string data(4096, 'm');
  if (::write(fd.get(), data.data(), data.size()) != 4096 || ::fsync(fd.get()) != 0) return 1;
  if (showsMappedWrites(path.c_str()) != true) return 2;
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return 1;
  volatile char* bytes = static_cast<volatile char*>(map);
  const auto modified = [&] {
    struct stat info {};
    return ::fstat(fd.get(), &info) == 0 ? info.st_mtim.tv_sec : -1;
  };
  const timespec past[2] = {{UTIME_OMIT, 0}, {1'000'000'000, 0}};
  int result = 0;
  bytes[0] = 'a';  // the page turns dirty
  if (::futimens(fd.get(), past) != 0) result = 1;
  bytes[1] = 'b';
  if (result == 0 && modified() != 1'000'000'000) result = 3;  // a write to the dirty page moved the time
  Platform::FileDescriptor reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (result == 0 && writeBack(reader.get()) != 0) result = 4;
  bytes[2] = 'c';
  if (result == 0 && modified() == 1'000'000'000) result = 5;  // the first write after writeback did not
  ::munmap(map, 4096);
  return result;
}

TEST(PageCache, AWriteBackMakesTheNextWriteThroughAMappingMoveTheTimes) {
  Testing::ScratchFolder scratch;
  EXPECT_EQ(aWriteBackMakesTheNextMappedWriteShow(scratch / "mapped"), 0)
      << "2: no writeback here, 3: a write to a dirty page moved the time, 5: one after writeback did not";
}

// The same on XFS and on a btrfs that compresses what it writes (its writeback goes by
// way of compression). In a child, in a private mount namespace.
TEST(PageCache, AWriteBackMakesMappedWritesShowOnXfsAndBtrfs) {
  Testing::ScratchFolder scratch;
  for (const bool xfs : {true, false}) {
    SCOPED_TRACE(xfs ? "XFS" : "btrfs");
    const std::string point = scratch.folder(xfs ? "xfs" : "btrfs"), image = scratch / (xfs ? "xfs.img" : "btrfs.img");
    const int status = Testing::inChild([&] {
      std::string why;
      if (!Testing::enterPrivateMountNamespace(&why)) return 10;
      if (!(xfs ? Testing::mountReflinkXfs(image, point, &why) : Testing::mountCompressedBtrfs(image, point, &why)))
        return 10;
      return aWriteBackMakesTheNextMappedWriteShow(point + "/mapped");
    });
    if (status == 10) {
      std::printf("skipped: cannot mount %s here\n", xfs ? "XFS" : "btrfs");
      continue;
    }
    EXPECT_EQ(status, 0);
  }
}

// Nothing is read from what is not a file: a pipe swapped in for one is refused.
TEST(PageCache, AWriteBackRefusesAPipe) {
  Testing::ScratchFolder scratch;
  const std::string path = scratch / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(writeBack(fd.get()), ESPIPE);
}

// tmpfs never writes its pages back: no call makes its times tell of writes through a
// mapping.
TEST(PageCache, TmpfsShowsNoMappedWrites) {
  Testing::ScratchFolder scratch;
  const std::string point = scratch / "memory";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(point)) return 10;
    return showsMappedWrites(point.c_str()) == false && !showsMappedWrites((point + "/missing").c_str()) ? 0 : 1;
  });
  if (status == 10) GTEST_SKIP() << "mount namespaces are refused here";
  EXPECT_EQ(status, 0);
}

}  // namespace
