/*
 * Turns the block assessment of one path into its storage: zero own bytes and a clone key for a
 * clone, otherwise just the unshared bytes.
 */
#include "diskscan/FileStorage.h"

#include "diskscan/BlockSharing.h"

namespace DiskScanKit {

FileStorage FileStorage::read(const std::string& path, std::int64_t allocated, std::int32_t device) {
  const BlockSharing::Assessment assessment = BlockSharing::read(path).assess(allocated, 1, device);
  if (const auto& stream = assessment.cloneStream)
    return FileStorage{0, Clone{static_cast<std::int64_t>(device), stream->key.id, stream->files}};
  return FileStorage{assessment.unsharedBytes, std::nullopt};
}

}  // namespace DiskScanKit
