/*
 * Answers queries about a file's private size, extent layout and block sharing from the extents
 * that FIEMAP reports. readMap feeds them to a MapSummary, which keeps counts, a byte total and a
 * running hash; encode then packs the requested values into the caller's buffer. commonExtended
 * starts from a path and hands regular files to commonExtendedOfOpenFile, while other items are
 * answered without a map. Both return 0 or an errno value.
 */
#include "platform/BlockMap.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileDescriptor.h"

namespace Platform::BlockMap {

// Errs towards true: a failed statfs or an unlisted type counts as possibly sharing, so false is
// given only for the file systems named here.
bool mayShareBlocks(const char* path) {
  // From <linux/magic.h>.
  constexpr unsigned long unshared[] = {0xEF53 /* ext2, ext3, ext4 */, 0x4d44 /* FAT */, 0x2011BAB0 /* exFAT */,
                                        0x01021994 /* tmpfs */, 0x858458f6 /* ramfs */};
  struct statfs info {};
  if (::statfs(path, &info) != 0) return true;
  for (const unsigned long type : unshared)
    if (static_cast<unsigned long>(info.f_type) == type) return false;
  return true;
}
namespace {

constexpr std::uint32_t knownBits = privateSizeBit | cloneIDBit | extendedFlagsBit;
// Values follow a 24-byte header, where encode writes the total length at offset 0 and the
// returned mask at offset 20.
constexpr std::size_t valuesAt = 24;
constexpr unsigned extentsPerCall = 64;
// Extents whose length is not what they occupy on disk: compressed ones report what they
// decode to; inline and packed tails live in the file system's own records.
constexpr std::uint32_t unsizedExtent = FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  // FNV-1a over the eight bytes of the value.
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// memcpy allows `at` to be unaligned; the bytes keep the host's order.
void put32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }
void put64(unsigned char* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }

// Adds every extent of the open regular file `fd` to `summary`; 0 or the errno.
[[nodiscard]] int readMap(int fd, MapSummary& summary) {
  // fiemap ends in a flexible array: the request is one aligned buffer with room for the extents.
  alignas(struct fiemap) unsigned char storage[sizeof(struct fiemap) + extentsPerCall * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(storage);
  std::uint64_t start = 0;
  for (;;) {
    // The kernel writes its results into this same header, so it is reset before every call.
    std::memset(map, 0, sizeof *map);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = extentsPerCall;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return errno;
    const unsigned mapped = map->fm_mapped_extents;
    // Nothing is mapped from `start` on, as in an empty file or a trailing hole.
    if (mapped == 0) return 0;
    for (unsigned i = 0; i < mapped && i < extentsPerCall; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      summary.add({e.fe_logical, e.fe_physical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0,
                   (e.fe_flags & unsizedExtent) != 0});
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return 0;
    }
    const struct fiemap_extent& last = map->fm_extents[(mapped < extentsPerCall ? mapped : extentsPerCall) - 1];
    const std::uint64_t next = last.fe_logical + last.fe_length;
    // The next call resumes where the last extent ends: one at 1048576 of length 65536 gives
    // 1114112. A position that does not advance ends the walk, which would otherwise loop forever.
    if (next <= start || next >= FIEMAP_MAX_OFFSET) return 0;
    start = next;
  }
}

}  // namespace

// Sharing is tested first, so a shared extent that is also unsized does not set uncounted_. Every
// extent enters the hash, in the order added.
void MapSummary::add(const Extent& extent) {
  ++extents_;
  if (extent.shared)
    ++sharedExtents_;
  else if (extent.unsized)
    uncounted_ = true;
  else
    privateBytes_ += static_cast<std::int64_t>(extent.length);
  hash_ = mix(mix(mix(hash_, extent.logical), extent.physical), extent.length);
}

// 0 is kept for a summary without extents, so a hash that happens to be 0 becomes 1.
std::uint64_t MapSummary::mapID() const {
  if (extents_ == 0) return 0;
  return hash_ == 0 ? 1 : hash_;
}

std::uint64_t MapSummary::flags() const {
  const std::uint64_t uncounted = uncounted_ ? uncountedBlocksFlag : 0;
  if (sharedExtents_ == 0) return uncounted;
  // With 3 extents, 3 shared set both sharing flags and 1 shared sets only maySharesBlocksFlag.
  return uncounted | (sharedExtents_ == extents_ ? (sharesAllBlocksFlag | maySharesBlocksFlag) : maySharesBlocksFlag);
}

// The buffer must hold resultSize bytes. Values are packed in the order below without gaps: a
// request for private size and flags puts them at 24 and 32, for a length of 40.
void encode(const MapSummary& summary, std::uint32_t requested, unsigned char* buffer) {
  std::memset(buffer, 0, resultSize);
  const std::uint32_t returned = requested & knownBits;
  unsigned char* at = buffer + valuesAt;
  if (returned & privateSizeBit) {
    put64(at, static_cast<std::uint64_t>(summary.privateBytes()));
    at += 8;
  }
  if (returned & cloneIDBit) {
    put64(at, summary.mapID());
    at += 8;
  }
  if (returned & extendedFlagsBit) {
    put64(at, summary.flags());
    at += 8;
  }
  put32(buffer, static_cast<std::uint32_t>(at - buffer));
  put32(buffer + 20, returned);
}

int commonExtended(const std::string& path, std::uint32_t requested, unsigned char* buffer, std::size_t size) {
  if (size < resultSize) return ERANGE;
  if (requested & ~knownBits) return EINVAL;
  // O_PATH opens anything without side effects (a device is never opened for real);
  // only a regular file is reopened for reading its map.
  FileDescriptor item(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item.valid()) return errno;
  struct stat status {};
  if (::fstat(item.get(), &status) != 0) return errno;
  MapSummary summary;
  if (!S_ISREG(status.st_mode)) {
    encode(summary, requested, buffer);
    // The empty summary encoded a private size of 0. That value comes first whenever requested, so
    // it is overwritten at valuesAt; st_blocks counts 512-byte units, so 8 become 4096.
    if (requested & privateSizeBit) put64(buffer + valuesAt, static_cast<std::uint64_t>(status.st_blocks) * 512);
    return 0;
  }
  char reopen[32];
  // Going through the descriptor reopens the very item that fstat checked, even if the path has
  // since been replaced.
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", item.get());
  FileDescriptor file(::open(reopen, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return errno;
  return commonExtendedOfOpenFile(file.get(), requested, buffer, size);
}

// The descriptor stays open and remains the caller's. An O_PATH one will not do, since ioctl
// rejects it.
int commonExtendedOfOpenFile(int fd, std::uint32_t requested, unsigned char* buffer, std::size_t size) {
  if (size < resultSize) return ERANGE;
  if (requested & ~knownBits) return EINVAL;
  MapSummary summary;
  if (const int failure = readMap(fd, summary); failure != 0)
    return failure == EOPNOTSUPP || failure == ENOTTY ? EINVAL : failure;
  encode(summary, requested, buffer);
  return 0;
}

}  // namespace Platform::BlockMap
