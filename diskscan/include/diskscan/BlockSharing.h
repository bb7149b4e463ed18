#pragma once
// The block-sharing facts of one file (what it owns alone, which clone stream it belongs
// to) and what they mean for removing it. The facts are read with one attribute call,
// retried with smaller requests where the system lacks the newer attributes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "diskscan/CloneStream.h"
#include "diskscan/DuplicateFile.h"

namespace DiskScanKit {

/// Raw facts of one file; each is absent when the file system does not report it or the
/// read failed. All absent means nothing is known about the file's blocks.
struct BlockSharing {
  std::optional<std::int64_t> privateBytes;  ///< bytes no other file shares
  std::optional<std::uint64_t> cloneID;      ///< the clone id on the volume
  std::optional<std::uint64_t> flags;        ///< extended flags (see Platform::BlockMap)
  std::optional<std::int64_t> cloneCount;    ///< files sharing the clone stream

  /// What the facts mean for removing the file.
  struct Assessment {
    DuplicateFile::Sharing sharing = DuplicateFile::Sharing::unshared();
    std::int64_t unsharedBytes = 0;          ///< removing this file alone frees this; 0 for a clone
    std::optional<CloneStream> cloneStream;  ///< present when the file shares all its blocks
    /// Some of the file's own blocks are of a size on disk that the system does not tell
    /// (compressed, inline): `unsharedBytes` leaves them out, and removing the file
    /// frees more than it says.
    bool uncounted = false;
    friend bool operator==(const Assessment&, const Assessment&) = default;
  };

  /// The attribute call: fills a result buffer of `size` bytes with the extended-common
  /// attributes `requested` of the item at `path` (a link read as itself). Returns 0 or
  /// an errno; EINVAL means the system lacks a requested attribute.
  using AttributeCall = std::function<int(const std::string& path, std::uint32_t requested,
                                          unsigned char* buffer, std::size_t size)>;

  /// The facts of the item at `path`. Never fails: what cannot be read is absent.
  static BlockSharing read(const std::string& path);
  /// The facts of the regular file open for reading as `fd`. Never fails.
  static BlockSharing readOpen(int fd);
  /// The same through `call` in place of the system's.
  static BlockSharing read(const std::string& path, const AttributeCall& call);

  /// The facts a successful call wrote into a result buffer (64 bytes): only the
  /// returned extended-common word decides which values are there.
  static BlockSharing decode(const unsigned char* buffer);

  /// Judges the facts for a file of `allocated` bytes with `linkCount` names on the
  /// volume `device`. Pure. What it says a removal frees is never more than the removal
  /// frees: where some of the file's own blocks cannot be sized, they are left out.
  Assessment assess(std::int64_t allocated, std::int64_t linkCount, std::int32_t device) const;

  friend bool operator==(const BlockSharing&, const BlockSharing&) = default;
};

}  // namespace DiskScanKit
