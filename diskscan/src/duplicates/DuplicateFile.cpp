/*
 * Makes the record of one duplicate file, either from ready fields or from a status read joined
 * with a block-sharing assessment, then compares it with a later status or carries it to a new
 * path. Both ways of making it keep one rule: a file with two or more names has no private bytes,
 * since removing one name frees nothing.
 */
#include "diskscan/DuplicateFile.h"

#include "diskscan/BlockSharing.h"
#include "diskscan/KeeperRule.h"
#include "platform/Mounts.h"

namespace DiskScanKit {
namespace {

// Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

DuplicateFile::DuplicateFile(Fields fields)
    : path(std::move(fields.path)), logicalSize(fields.logicalSize), allocatedBytes(fields.allocatedBytes),
      modified(fields.modified), sharing(fields.sharing), otherNames(std::move(fields.otherNames)) {
  linkCount = sharing.kind() == Sharing::Kind::hardLinked && sharing.names() >= 2 ? sharing.names() : 1;
  // With three names and 8192 allocated bytes, privateBytes is 0 and unsharedBytes 8192; with one
  // name both take the given private bytes.
  privateBytes = linkCount >= 2 ? 0 : fields.privateBytes;
  unsharedBytes = linkCount >= 2 ? allocatedBytes : fields.privateBytes;
}

DuplicateFile DuplicateFile::measured(const std::string& path, const std::vector<std::string>& otherNames,
                                      const struct stat& info, const std::string& home) {
  std::vector<std::string> names{path};
  names.insert(names.end(), otherNames.begin(), otherNames.end());
  // The order decides which name represents the file, so the `path` passed in may end up among
  // otherNames.
  names = KeeperRule::ordered(names, home);
  DuplicateFile file;
  file.path = names.front();
  file.otherNames.assign(names.begin() + 1, names.end());
  file.allocatedBytes = static_cast<std::int64_t>(info.st_blocks) * 512;
  file.linkCount = static_cast<std::int64_t>(info.st_nlink);
  const std::int32_t device = Platform::Mounts::deviceNumber(info.st_dev);
  const BlockSharing::Assessment assessment =
      BlockSharing::read(file.path).assess(file.allocatedBytes, file.linkCount, device);
  file.logicalSize = static_cast<std::int64_t>(info.st_size);
  file.privateBytes = file.linkCount < 2 ? assessment.unsharedBytes : 0;
  file.modified = Platform::Date::fromTimespec(info.st_mtim);
  file.sharing = assessment.sharing;
  file.unsharedBytes = assessment.unsharedBytes;
  file.cloneStream = assessment.cloneStream;
  file.fileNumber = static_cast<std::uint64_t>(info.st_ino);
  file.device = device;
  file.changeTime = nanoseconds(info.st_ctim);
  return file;
}

// Inode, device and change time are compared only when the record has them. The change time also
// moves on a chmod or a new link, so those count as a difference too.
bool DuplicateFile::isAsCompared(const struct stat& info) const {
  return S_ISREG(info.st_mode) && static_cast<std::int64_t>(info.st_size) == logicalSize &&
         Platform::Date::fromTimespec(info.st_mtim) == modified &&
         (!fileNumber || *fileNumber == static_cast<std::uint64_t>(info.st_ino)) &&
         (!device || *device == Platform::Mounts::deviceNumber(info.st_dev)) &&
         (!changeTime || *changeTime == nanoseconds(info.st_ctim));
}

DuplicateFile DuplicateFile::moved(const PathMove& move, std::optional<std::int32_t> newDevice) const {
  if (!move.covers(path)) return *this;
  DuplicateFile file = *this;
  file.path = move.apply(path);
  for (std::string& name : file.otherNames)
    if (move.covers(name)) name = move.apply(name);
  if (file.device && newDevice) file.device = newDevice;
  // The clone key holds the device as well, so it has to follow the file to the new one.
  if (file.cloneStream && newDevice) file.cloneStream->key.device = *newDevice;
  return file;
}

bool DuplicateFile::nameHasCopyMarker(std::string_view name) { return KeeperRule::hasCopyMarker(name, false); }

}  // namespace DiskScanKit
