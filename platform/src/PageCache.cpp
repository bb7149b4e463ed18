#include "platform/PageCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::PageCache {
namespace {

// cachestat(2), Linux 6.5; the C library and the kernel headers here predate it. Its
// number is the same on every architecture.
constexpr long cachestatCall = 451;
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;  // 0: to the end of the file
};
struct Cachestat {
  std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
};

std::int64_t pageSize() {
  static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

std::int64_t pagesIn(std::int64_t size) { return (size + pageSize() - 1) / pageSize(); }

// The cached pages among the first `size` bytes, by cachestat; -1 where it is missing.
std::int64_t countCached(int fd, std::int64_t size) {
  CachestatRange range{0, static_cast<std::uint64_t>(size)};
  Cachestat counts{};
  if (::syscall(cachestatCall, fd, &range, &counts, 0) != 0) return -1;
  return static_cast<std::int64_t>(counts.cache);
}

// One byte per page of the first `size` bytes, bit 0 set where the page is cached, by
// mincore of a mapping that is never touched. Empty on failure.
std::vector<unsigned char> residentPages(int fd, std::int64_t size) {
  std::vector<unsigned char> pages;
  void* mapping = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return pages;
  pages.resize(static_cast<std::size_t>(pagesIn(size)));
  if (::mincore(mapping, static_cast<std::size_t>(size), pages.data()) != 0) pages.clear();
  ::munmap(mapping, static_cast<std::size_t>(size));
  return pages;
}

}  // namespace

void Residency::noteBefore(int fd, std::int64_t size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  cached_ = Cached::none;
  pages_.clear();
  if (size <= 0) return;
  const std::int64_t cached = countCached(fd, size);
  if (cached == 0) return;
  if (cached >= pagesIn(size)) {
    cached_ = Cached::all;
    return;
  }
  pages_ = residentPages(fd, size);
  if (!pages_.empty()) cached_ = Cached::some;
}

void Residency::dropReadSince(int fd, std::int64_t offset, std::int64_t length) const {
  if (cached_ == Cached::all || length <= 0) return;
  const std::int64_t page = pageSize();
  const std::int64_t first = offset / page, end = (offset + length + page - 1) / page;
  if (cached_ == Cached::none) {
    ::posix_fadvise(fd, first * page, (end - first) * page, POSIX_FADV_DONTNEED);
    return;
  }
  // Runs of pages that were not cached before, each dropped with one call.
  for (std::int64_t at = first; at < end;) {
    const auto wasCached = [&](std::int64_t p) {
      return p < static_cast<std::int64_t>(pages_.size()) && (pages_[static_cast<std::size_t>(p)] & 1) != 0;
    };
    if (wasCached(at)) {
      ++at;
      continue;
    }
    std::int64_t runEnd = at + 1;
    while (runEnd < end && !wasCached(runEnd)) ++runEnd;
    ::posix_fadvise(fd, at * page, (runEnd - at) * page, POSIX_FADV_DONTNEED);
    at = runEnd;
  }
}

std::int64_t cachedPages(int fd, std::int64_t size) {
  if (size <= 0) return 0;
  const std::int64_t cached = countCached(fd, size);
  if (cached >= 0) return cached;
  const std::vector<unsigned char> pages = residentPages(fd, size);
  if (pages.empty()) return -1;
  std::int64_t count = 0;
  for (const unsigned char p : pages) count += p & 1;
  return count;
}

// A page is made clean and write-protected when its writeback starts, not when the device
// has its bytes: the call waits for writeback already under way (a page under it may be
// dirty again, and this call's own writeback skips it) and starts the rest, but does not
// wait for what it started. On a file just written that spares a wait for the device per
// file; on a file with no dirty pages both are quick.
int writeBack(int fd) {
  constexpr unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE;
  for (;;) {
    if (::sync_file_range(fd, 0, 0, flags) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<bool> showsMappedWrites(const char* path) {
  // From <linux/magic.h>.
  constexpr unsigned long inMemory[] = {0x01021994 /* tmpfs */, 0x858458f6 /* ramfs */, 0x958458f6 /* hugetlbfs */,
                                        0x794c7630 /* overlayfs */};
  struct statfs info {};
  if (::statfs(path, &info) != 0) return std::nullopt;
  for (const unsigned long type : inMemory)
    if (static_cast<unsigned long>(info.f_type) == type) return false;
  return true;
}

}  // namespace Platform::PageCache
