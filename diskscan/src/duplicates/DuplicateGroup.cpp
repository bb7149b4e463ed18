/*
 * Holds one set of equal files in keeper order and works out how many bytes removing some of them
 * would free. Both ways of building a group order the files first and then compute the stored
 * figure, which takes the first file as the one kept.
 */
#include "diskscan/DuplicateGroup.h"

#include <unordered_map>

#include "diskscan/KeeperRule.h"

namespace DiskScanKit {
namespace {

// Counts, for one clone stream, its files in this group and those being removed, against the
// number said to be on the volume.
struct StreamTally {
  std::optional<std::int64_t> filesOnVolume;
  std::int64_t bytes = 0;
  std::int64_t inGroup = 0;
  std::int64_t going = 0;
};

// Names are matched byte for byte, as paths are: on Linux the composed and decomposed
// forms of one name are two files, which may well be copies of each other.
std::int64_t reclaimable(const std::vector<DuplicateFile>& files, const std::unordered_set<std::string>& names) {
  if (names.empty()) return 0;
  const auto removed = [&](const std::string& name) { return names.count(name) > 0; };
  std::int64_t total = 0;
  std::unordered_map<CloneStream::Key, StreamTally> streams;
  for (const DuplicateFile& file : files) {
    // This count hides the set of the same name, which the lambda above still reads.
    std::int64_t names = removed(file.path) ? 1 : 0;
    for (const std::string& other : file.otherNames) names += removed(other) ? 1 : 0;
    // A file's blocks are freed only with its last link: with a linkCount of 3 and two names
    // removed, it stays and adds nothing.
    const bool goes = names > 0 && names >= file.linkCount;
    if (goes) total += file.unsharedBytes;
    if (file.cloneStream) {
      auto [at, isNew] = streams.try_emplace(file.cloneStream->key);
      // The stream's size is taken from the first file met, so it is counted once however many
      // files share it.
      if (isNew) {
        at->second.filesOnVolume = file.cloneStream->files;
        at->second.bytes = file.allocatedBytes;
      }
      ++at->second.inGroup;
      if (goes) ++at->second.going;
    }
  }
  // Shared blocks come free only when every file on the stream is in this group and goes. With
  // filesOnVolume 2, both here and both removed, bytes is added once; with filesOnVolume 3, or one
  // of the two kept, nothing is. An unknown filesOnVolume also adds nothing.
  for (const auto& [key, tally] : streams)
    if (tally.filesOnVolume && *tally.filesOnVolume == tally.inGroup && tally.going == tally.inGroup)
      total += tally.bytes;
  return total;
}

}  // namespace

DuplicateGroup::DuplicateGroup(std::string id, std::int64_t logicalSize, const std::vector<DuplicateFile>& files,
                               const std::string& home)
    : id_(std::move(id)), logicalSize_(logicalSize), files_(KeeperRule::ordered(files, home)) {
  computeReclaimable();
}

// Orders the two lists apart, so an unreached file is never the one kept while a reached one
// exists.
DuplicateGroup DuplicateGroup::rechecked(std::string id, std::int64_t logicalSize,
                                         const std::vector<DuplicateFile>& reached,
                                         const std::vector<DuplicateFile>& unreached, const std::string& home) {
  DuplicateGroup group;
  group.id_ = std::move(id);
  group.logicalSize_ = logicalSize;
  group.files_ = KeeperRule::ordered(reached, home);
  for (DuplicateFile& file : KeeperRule::ordered(unreached, home)) group.files_.push_back(std::move(file));
  group.computeReclaimable();
  return group;
}

void DuplicateGroup::computeReclaimable() {
  std::unordered_set<std::string> names;
  // Starts at 1 because the first file is kept with all its names; a group of one or none leaves
  // the set empty and gives 0.
  for (std::size_t i = 1; i < files_.size(); ++i) {
    names.insert(files_[i].path);
    names.insert(files_[i].otherNames.begin(), files_[i].otherNames.end());
  }
  reclaimableBytes_ = reclaimable(files_, names);
}

std::int64_t DuplicateGroup::reclaimableBytes(const std::unordered_set<std::string>& paths) const {
  return reclaimable(files_, paths);
}

std::int64_t DuplicateGroup::apparentBytes() const {
  // All copies but one: four files of 1000 bytes give 3000. The empty case is split off because
  // size() - 1 would wrap around.
  return files_.empty() ? 0 : static_cast<std::int64_t>(files_.size() - 1) * logicalSize_;
}

DuplicateGroup DuplicateGroup::moved(const PathMove& move, std::optional<std::int32_t> newDevice) const {
  DuplicateGroup group = *this;
  // Only the files are rewritten; their order and the stored reclaimable figure stay as copied.
  for (DuplicateFile& file : group.files_) file = file.moved(move, newDevice);
  return group;
}

}  // namespace DiskScanKit
