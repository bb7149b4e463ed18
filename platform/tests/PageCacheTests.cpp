#include <fcntl.h>
#include <gtest/gtest.h>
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
