/*
 * Asks the system what it knows of a file's block sharing and judges how many bytes belong to that
 * file alone. The read calls differ only in how they reach the file; they all go through
 * readThrough(), which hands the filled buffer to decode(). assess() then weighs the decoded facts
 * against the allocated size. A fact the system did not give stays empty, and assess() has a rule
 * for its absence.
 */
#include "diskscan/BlockSharing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/BlockMap.h"

namespace DiskScanKit {
namespace {

using namespace Platform::BlockMap;

// The extended-common attribute sets asked for, largest first.
constexpr std::array<std::uint32_t, 3> requests = {
    privateSizeBit | cloneIDBit | extendedFlagsBit | cloneCountBit,
    privateSizeBit | cloneIDBit | extendedFlagsBit,
    privateSizeBit,
};

template <typename Item, typename Call>
BlockSharing readThrough(const Item& item, const Call& call) {
  alignas(8) unsigned char buffer[resultSize];
  for (const std::uint32_t request : requests) {
    const int failure = call(item, request, buffer, sizeof buffer);
    if (failure == 0) return BlockSharing::decode(buffer);
    // Only EINVAL moves on to the next smaller set. Another error ends the loop, and the facts are
    // then all empty, as they are when the last set is refused.
    if (failure != EINVAL) break;
  }
  return {};
}

template <typename Number>
Number at(const unsigned char* buffer, std::size_t offset) {
  Number value;
  std::memcpy(&value, buffer + offset, sizeof value);
  return value;
}

}  // namespace

BlockSharing BlockSharing::read(const std::string& path) { return readThrough(path, commonExtended); }

BlockSharing BlockSharing::readOpen(int fd) {
  return readThrough(fd, [](int file, std::uint32_t requested, unsigned char* buffer, std::size_t size) {
    return commonExtendedOfOpenFile(file, requested, buffer, size);
  });
}

BlockSharing BlockSharing::read(const std::string& path, const AttributeCall& call) { return readThrough(path, call); }

BlockSharing BlockSharing::decode(const unsigned char* buffer) {
  // The mask at byte 20 tells which values came back. They lie packed from byte 24 in the order
  // tested here, so an absent one moves the rest up: without a private size, the clone ID is at 24
  // instead of 32.
  const auto returned = at<std::uint32_t>(buffer, 20);
  BlockSharing facts;
  std::size_t cursor = 24;
  if (returned & privateSizeBit) {
    facts.privateBytes = at<std::int64_t>(buffer, cursor);
    cursor += 8;
  }
  if (returned & cloneIDBit) {
    facts.cloneID = at<std::uint64_t>(buffer, cursor);
    cursor += 8;
  }
  if (returned & extendedFlagsBit) {
    facts.flags = at<std::uint64_t>(buffer, cursor);
    cursor += 8;
  }
  if (returned & cloneCountBit) facts.cloneCount = at<std::uint32_t>(buffer, cursor);
  return facts;
}

BlockSharing::Assessment BlockSharing::assess(std::int64_t allocated, std::int64_t linkCount,
                                              std::int32_t device) const {
  Assessment result;
  const bool sharesAll = flags && (*flags & sharesAllBlocksFlag);
  // With a known count below 2 the file is not treated as a clone, and the rules below decide.
  if (sharesAll && cloneID && *cloneID != 0 && (!cloneCount || *cloneCount >= 2)) {
    result.unsharedBytes = 0;
    result.cloneStream = CloneStream{{device, *cloneID}, cloneCount};
    result.sharing = DuplicateFile::Sharing::clone(cloneCount);
  } else {
    const bool mayShare = flags && (*flags & (sharesAllBlocksFlag | maySharesBlocksFlag));
    const std::int64_t owned = std::min(allocated, std::max<std::int64_t>(privateBytes.value_or(0), 0));
    if (flags && (*flags & uncountedBlocksFlag)) {
      // Some of its own blocks are of a size on disk no one tells (compressed, inline),
      // and the allocated size counts what they decode to: only the private size, which
      // leaves them out, is sure to be freed. It shares no more than the flags say.
      result.unsharedBytes = owned;
      result.uncounted = true;
      result.sharing = mayShare && owned < allocated ? DuplicateFile::Sharing::partial()
                                                     : DuplicateFile::Sharing::unshared();
    } else {
      // Flags that rule out sharing, or a missing private size, give the whole allocated size.
      // Otherwise the private size decides: 4096 of 8192 allocated gives 4096 and partial.
      result.unsharedBytes = (flags && !mayShare) || !privateBytes ? allocated : owned;
      result.sharing =
          result.unsharedBytes < allocated ? DuplicateFile::Sharing::partial() : DuplicateFile::Sharing::unshared();
    }
  }
  // Replaces only the kind of sharing; the unshared bytes and clone stream found above stay.
  if (linkCount >= 2) result.sharing = DuplicateFile::Sharing::hardLinked(linkCount);
  return result;
}

}  // namespace DiskScanKit
