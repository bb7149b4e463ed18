#pragma once
// Block sharing of one file. Stands in for getattrlist's extended-common attributes
// (private size, clone id, extended flags, clone reference count) read with
// FSOPT_ATTR_CMN_EXTENDED | FSOPT_NOFOLLOW. On Linux the facts come from the file's
// extent map (FIEMAP): an extent marked FIEMAP_EXTENT_SHARED is shared with another
// file (a reflink clone or a snapshot), everything else is private. What differs:
//  - the private size is the sum of the unshared extents' lengths;
//  - the clone id names the whole extent map (a hash of every extent's logical offset,
//    physical address and length), so two files are clones of one stream exactly when
//    their maps are equal; it is 0 for a file without extents. It is no proof that two
//    files hold the same bytes: the map is asked for without a sync, so an edit not yet
//    written back still shows the old shared extents, and every piece of a compressed
//    extent carries the extent's address, whatever part of it the piece is;
//  - the extended flags carry `sharesAllBlocksFlag` when every extent is shared and
//    `maySharesBlocksFlag` when any is;
//  - what a compressed (encoded) extent occupies on disk is not told: its length is what
//    it decodes to, often many times its size on disk (and st_blocks counts that length
//    too). Nor is it for data kept inline in the file system's own records. The private
//    size leaves such extents out when they are the file's own, and the extended flags
//    then carry this stand-in's own `uncountedBlocksFlag`: removing the file frees at
//    least its private size, and more by an amount the system does not tell;
//  - Linux does not report how many files share an extent, so a request that asks for
//    the clone reference count fails with EINVAL, as on a system that lacks it;
//  - a file system without FIEMAP (tmpfs, procfs, most network file systems) answers
//    EINVAL to every request: it knows none of these attributes.
// All functions are safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform::BlockMap {

/// Bits of the extended-common attribute word.
inline constexpr std::uint32_t privateSizeBit = 0x8;
inline constexpr std::uint32_t cloneIDBit = 0x100;
inline constexpr std::uint32_t extendedFlagsBit = 0x200;
inline constexpr std::uint32_t cloneCountBit = 0x1000;
/// Bits of the extended flags.
inline constexpr std::uint64_t maySharesBlocksFlag = 0x1;
inline constexpr std::uint64_t sharesAllBlocksFlag = 0x40;
/// This stand-in's own: some of the file's own blocks are of a size on disk that is not
/// told (see above), and the private size leaves them out.
inline constexpr std::uint64_t uncountedBlocksFlag = std::uint64_t{1} << 32;

/// Size of the result buffer the attributes are written into.
inline constexpr std::size_t resultSize = 64;

/// One extent of a file's map, as FIEMAP reports it (offsets and lengths in bytes).
struct Extent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t length = 0;
  bool shared = false;
  /// What it occupies on disk is not told: compressed (its length is what it decodes
  /// to), or kept inline in the file system's own records.
  bool unsized = false;
};

/// What an extent map says about sharing, built one extent at a time in map order.
class MapSummary {
 public:
  void add(const Extent& extent);

  bool hasExtents() const { return extents_ > 0; }
  /// The lengths of the extents no other file shares, unsized ones left out.
  std::int64_t privateBytes() const { return privateBytes_; }
  /// The id of the whole map; 0 only for a map without extents.
  std::uint64_t mapID() const;
  /// `sharesAllBlocksFlag`, `maySharesBlocksFlag` and `uncountedBlocksFlag` as the map
  /// calls for.
  std::uint64_t flags() const;

 private:
  std::uint64_t extents_ = 0;
  std::uint64_t sharedExtents_ = 0;
  std::int64_t privateBytes_ = 0;
  bool uncounted_ = false;  // an unsized extent of its own was left out of privateBytes_
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

/// Whether files on the file system holding `path` may share blocks at all: false where it
/// cannot clone (ext2, ext3 and ext4, FAT, exFAT) or holds files in memory (tmpfs,
/// ramfs), whose files' facts are then known without reading any map; true where statfs
/// fails or the file system is another.
bool mayShareBlocks(const char* path);

/// Writes the attributes of `requested` (any of privateSizeBit, cloneIDBit,
/// extendedFlagsBit) that the summary answers into `buffer` (at least `resultSize`
/// bytes): a 32-bit length, the returned attribute set as five 32-bit words (common,
/// volume, directory, file, extended-common), then the values packed in ascending bit
/// order (64 bits each). Native byte order.
void encode(const MapSummary& summary, std::uint32_t requested, unsigned char* buffer);

/// The extended-common attributes `requested` of the item at `path` (a link is read as
/// itself) into `buffer` of `size` bytes, laid out as `encode` says. Returns 0, EINVAL
/// when a requested attribute is not known here (see above), ERANGE when `size` is
/// below `resultSize`, or the errno of examining the item. An item that is not a regular
/// file has no extents: its whole allocated size is private and nothing is shared.
[[nodiscard]] int commonExtended(const std::string& path, std::uint32_t requested, unsigned char* buffer,
                                 std::size_t size);

/// The same for a regular file the caller holds open for reading: no path is looked up,
/// so the facts are those of the very file the caller opened and checked.
[[nodiscard]] int commonExtendedOfOpenFile(int fd, std::uint32_t requested, unsigned char* buffer, std::size_t size);

}  // namespace Platform::BlockMap
