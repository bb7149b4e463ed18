#pragma once
// Files with identical contents, the suggested keeper first, and what removing some of
// their names frees: a hard-linked file frees its blocks only when all its names go, a
// clone stream only when every file that shares it goes.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "diskscan/DuplicateFile.h"
#include "diskscan/PathMove.h"

namespace DiskScanKit {

class DuplicateGroup {
 public:
  /// A group of `files` (at least one) whose contents have the SHA-256 digest `id` (64
  /// lowercase hexadecimal digits), ordered by the keeper rule for the user at `home`.
  DuplicateGroup(std::string id, std::int64_t logicalSize, const std::vector<DuplicateFile>& files,
                 const std::string& home);

  /// A rechecked group: the files that could be reached, in keeper order, then those that
  /// could not, in keeper order. A file that could not be reached is never the suggested
  /// keeper while another can be: removing "the other copies" would then remove every
  /// copy that is there.
  static DuplicateGroup rechecked(std::string id, std::int64_t logicalSize, const std::vector<DuplicateFile>& reached,
                                  const std::vector<DuplicateFile>& unreached, const std::string& home);

  const std::string& id() const { return id_; }
  std::int64_t logicalSize() const { return logicalSize_; }
  const std::vector<DuplicateFile>& files() const { return files_; }
  /// What removing every file but the first (every one of their names) frees. Never
  /// more than the removal frees: blocks whose size on disk the system does not tell
  /// (compressed, inline) are left out, as each file's `unsharedBytes` leaves them out.
  std::int64_t reclaimableBytes() const { return reclaimableBytes_; }
  /// What removing exactly the names in `paths` (matched byte for byte, as paths are)
  /// frees; names of no file here are ignored.
  std::int64_t reclaimableBytes(const std::unordered_set<std::string>& paths) const;

  const DuplicateFile& suggestedKeeper() const { return files_.front(); }
  /// The space the copies seem to take: (files - 1) x the logical size.
  std::int64_t apparentBytes() const;

  /// Every file moved; id, size, reclaimable bytes and order kept.
  DuplicateGroup moved(const PathMove& move, std::optional<std::int32_t> newDevice) const;

 private:
  DuplicateGroup() = default;
  void computeReclaimable();
  std::string id_;
  std::int64_t logicalSize_ = 0;
  std::vector<DuplicateFile> files_;
  std::int64_t reclaimableBytes_ = 0;
};

}  // namespace DiskScanKit
