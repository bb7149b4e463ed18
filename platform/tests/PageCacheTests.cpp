#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/PageCache.h"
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

// What dirtyPageLifetime's callers build on: a write through a shared mapping moves the
// file's times only when its page was clean; while the page stays dirty a further write
// moves none, and once it is written back the next one does again.
TEST(PageCache, AWriteThroughADirtyMappedPageMovesNoTime) {
  Testing::ScratchFolder scratch;
  const std::string path = scratch / "mapped";
  Platform::FileDescriptor fd(::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644));
  const std::string data(4096, 'm');
  ASSERT_EQ(::write(fd.get(), data.data(), data.size()), 4096);
  ASSERT_EQ(::fsync(fd.get()), 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  volatile char* bytes = static_cast<volatile char*>(map);
  const auto modified = [&] {
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    return info.st_mtim.tv_sec;
  };
  const timespec past[2] = {{UTIME_OMIT, 0}, {1'000'000'000, 0}};

  bytes[0] = 'a';  // the page turns dirty
  ASSERT_EQ(::futimens(fd.get(), past), 0);
  bytes[1] = 'b';
  EXPECT_EQ(modified(), 1'000'000'000) << "a write to the dirty page moved the time";
  ASSERT_EQ(::msync(map, 4096, MS_SYNC), 0);  // written back
  bytes[2] = 'c';
  EXPECT_NE(modified(), 1'000'000'000) << "the first write after writeback moves it";
  ::munmap(map, 4096);
}

}  // namespace
