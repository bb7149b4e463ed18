#pragma once
// Reading a file through without leaving it in the page cache. Stands in for F_NOCACHE,
// which keeps a descriptor's reads from adding pages to the cache and leaves alone the
// pages that were there. Linux has no such flag: dropping every page read
// (POSIX_FADV_DONTNEED) would also evict what other programs had cached. So the pages of
// the file that are cached when reading starts are noted (cachestat, or mincore of a
// mapping where a file is partly cached), and afterwards only the others are dropped:
// those that the read, its read-ahead or anyone meanwhile brought in.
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

/// The longest a page written through a shared mapping stays dirty, in seconds: the
/// kernel writes dirty pages back once they are vm.dirty_expire_centisecs old, looking
/// every vm.dirty_writeback_centisecs. A page made dirty through a mapping moves its
/// file's times only at the first write after it was last written back, so until then
/// further writes through the mapping move none. Absent when periodic writeback is off
/// (pages may then stay dirty without bound); the kernel's defaults (30 + 5 s) where the
/// settings cannot be read.
std::optional<double> dirtyPageLifetime();

}  // namespace Platform::PageCache
