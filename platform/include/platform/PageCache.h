#pragma once
// Reading a file through without leaving it in the page cache. Stands in for F_NOCACHE,
// which keeps a descriptor's reads from adding pages to the cache and leaves alone the
// pages that were there. Linux has no such flag: dropping every page read
// (POSIX_FADV_DONTNEED) would also evict what other programs had cached. So the pages of
// the file that are cached when reading starts are noted (cachestat, or mincore of a
// mapping where a file is partly cached), and afterwards only the others are dropped:
// those that the read, its read-ahead or anyone meanwhile brought in. Also the writeback
// that makes a file's times tell of every later write through a shared mapping.
#include <cstdint>
#include <optional>
#include <vector>

namespace Platform::PageCache {

/// Which pages of one open file were cached before it was read. Not shared between
/// threads; one per file being read.
class Residency {
 public:
  /// Notes the cached pages of the first `size` bytes of `fd` (open for reading), and
  /// asks the kernel to read ahead generously, as for a file read once from start to end.
  /// A file whose residency cannot be read counts as not cached at all.
  void noteBefore(int fd, std::int64_t size);

  /// Drops the pages of [offset, offset + length) of `fd` that were not cached when
  /// `noteBefore` ran; the range is widened to whole pages.
  void dropReadSince(int fd, std::int64_t offset, std::int64_t length) const;

 private:
  enum class Cached { none, all, some };
  Cached cached_ = Cached::none;
  std::vector<unsigned char> pages_;  // with Cached::some: bit 0 of each byte, one per page
};

/// How many pages of the first `size` bytes of `fd` are in the page cache now; -1 when it
/// cannot be told.
std::int64_t cachedPages(int fd, std::int64_t size);

/// Starts writing back the dirty pages of the open file `fd`, once writeback already
/// under way has ended. Once a page's writeback starts it is clean and write-protected,
/// so the next write to it through any shared mapping faults and moves the file's times;
/// until then a write to a page still dirty from an earlier one moves none. The reader's own read-only descriptor will do,
/// and a file with no dirty pages costs one quick call. 0, or the errno: ESPIPE for
/// anything but a regular file, a folder or a block device (a pipe, a socket or a
/// character device), of which nothing has been read.
[[nodiscard]] int writeBack(int fd);

/// Whether the file system holding `path` keeps the times of the files it holds honest
/// under writes through a shared mapping once their pages are written back (writeBack):
/// false for file systems that hold file contents in memory alone (tmpfs, ramfs,
/// hugetlbfs), whose pages are never written back, and for overlay file systems, whose
/// mappings are of files that a descriptor of the overlay does not write back. Absent
/// when statfs fails.
std::optional<bool> showsMappedWrites(const char* path);

}  // namespace Platform::PageCache
