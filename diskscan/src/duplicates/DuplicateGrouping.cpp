// The last phase of a duplicate run: each group of equal files made into a report's
// group (names and files in keeper order, block sharing assessed), in the report's order.
#include <algorithm>

#include "duplicates/DuplicateRun.h"
#include "diskscan/KeeperRule.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

// Groups handed to a worker at a time.
constexpr std::size_t groupChunk = 16;

}  // namespace

// Built apart, each by the worker that was handed it, then kept in the order found.
std::vector<DuplicateGroup> DuplicateRun::buildGroups(const std::vector<Found>& found,
                                                      const std::unordered_map<std::size_t, FileFacts>& facts) const {
  // One slot per group, sized beforehand: each worker writes only the slots of its own range, so
  // no lock is needed and the order found survives whichever worker ends first.
  std::vector<std::optional<DuplicateGroup>> built(found.size());
  Platform::inParallel(duplicateWorkerName, found.size(), groupChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         for (std::size_t k = from; k < to; ++k) {
                           std::vector<DuplicateFile> files;
                           for (std::size_t i : found[k].members) {
                             const auto known = facts.find(i);
                             // A file with no entry in facts gets a default FileFacts, and
                             // duplicateFile then falls back on its names for the link count.
                             files.push_back(duplicateFile(candidates_[i], namesOf(i),
                                                           known == facts.end() ? FileFacts{} : known->second,
                                                           finder_.home()));
                             // Marked by device, so that a later recheck reads the file again even
                             // if its times look unchanged.
                             files.back().mayHideMappedWrites =
                                 std::find(unseenDevices_.begin(), unseenDevices_.end(), candidates_[i].device) !=
                                 unseenDevices_.end();
                           }
                           // The first member's size stands for the whole group, so members must
                           // not be empty. The constructor puts the files in keeper order.
                           built[k].emplace(found[k].hash, candidates_[found[k].members.front()].size, files,
                                            finder_.home());
                         }
                       });
  std::vector<DuplicateGroup> groups;
  groups.reserve(built.size());
  // Unwrapped unchecked, which relies on the parallel pass having filled every slot.
  for (std::optional<DuplicateGroup>& group : built) groups.push_back(std::move(*group));
  sortGroups(groups);
  return groups;
}

// Makes the report's record of one file from its status, names and sharing facts. The names must
// not be empty: the first in keeper order becomes the path and the rest otherNames.
DuplicateFile duplicateFile(const Candidate& candidate, std::vector<std::string> names, const FileFacts& facts,
                            const std::string& home) {
  if (names.size() > 1) names = KeeperRule::ordered(names, home);
  // Unknown links: at least the names found.
  const std::int64_t links = facts.linkCount > 0 ? facts.linkCount : static_cast<std::int64_t>(names.size());
  const auto assessed = facts.sharing.assess(facts.allocated, links, candidate.device);
  DuplicateFile file;
  file.path = names.front();
  file.otherNames.assign(names.begin() + 1, names.end());
  file.logicalSize = candidate.size;
  file.allocatedBytes = facts.allocated;
  // With two or more links, removing one name frees nothing, so this is 0 while unsharedBytes
  // keeps the figure for removing them all. An unknown link count with two names gives links 2,
  // and so 0 here.
  file.privateBytes = links >= 2 ? 0 : assessed.unsharedBytes;
  file.modified = Platform::Date::fromTimespec(candidate.modified());
  file.sharing = assessed.sharing;
  file.linkCount = links;
  file.unsharedBytes = assessed.unsharedBytes;
  file.cloneStream = assessed.cloneStream;
  file.fileNumber = candidate.inode;
  file.device = candidate.device;
  file.changeTime = candidate.changeTime;
  return file;
}

// Largest gain first, then largest apparent size, then id in ascending order, so groups with equal
// figures don't depend on the order they were found in. The reclaimable figures must be computed
// before this is called.
void sortGroups(std::vector<DuplicateGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.reclaimableBytes() != b.reclaimableBytes()) return a.reclaimableBytes() > b.reclaimableBytes();
    if (a.apparentBytes() != b.apparentBytes()) return a.apparentBytes() > b.apparentBytes();
    return a.id() < b.id();
  });
}

}  // namespace DiskScanKit
