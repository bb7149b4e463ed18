// The first phase of a duplicate run over a scanned tree: the files that the candidate
// walk takes, measured folder by folder from descriptors of their folders (no path is
// walked twice or written out), names of one file merged, and size groups made.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "duplicates/CandidateWalk.h"
#include "duplicates/DuplicateRun.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t folderChunk = 8;

// What measuring found at a place, beside an errno.
constexpr std::int32_t notLooked = -1;     // a worker stopped before it
constexpr std::int32_t notCandidate = -2;  // not a regular file of the minimum size

}  // namespace

std::vector<DuplicateRun::FolderNames> DuplicateRun::placesOfTree(const FileNode& node) {
  std::vector<FolderNames> folders;
  const std::string top = TreeAccess::shared().walk([&] {
    const NeverScanRules rules(finder_.home());
    std::string rootPath = node.path();
    places_ = std::make_unique<CandidatePlaces>(rootPath);
    if (rules.excludesEverything(rootPath)) return rootPath;
    const std::size_t below = rootPath == "/" ? 1 : rootPath.size() + 1;
    std::size_t last = SIZE_MAX;
    walkCandidates(node, rootPath, rules, finder_.minimumBytes(),
                   [&](std::size_t folder, const std::string& prefix, std::string_view name) {
                     if (folder != last) {
                       last = folder;
                       std::string_view path = std::string_view(prefix).substr(below);
                       if (!path.empty()) path.remove_suffix(1);
                       places_->addFolder(path);
                       folders.push_back({0, places_->addName(name)});
                     } else {
                       places_->addName(name);
                     }
                     ++folders.back().count;
                   });
    return rootPath;
  });
  // The top is opened as a path is (it may lie below a link); nothing below it follows one.
  places_->openTop();
  return folders;
}

DuplicateRun::SizeGroups DuplicateRun::measureTree(const FileNode& node) {
  const std::vector<FolderNames> folders = placesOfTree(node);
  std::vector<std::size_t> firstSlot(folders.size());
  std::size_t slots = 0;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    firstSlot[f] = slots;
    slots += folders[f].count;
  }
  meter_.begin(DuplicateScanProgress::Phase::sizing, static_cast<std::int64_t>(slots), 0);
  candidates_.resize(slots);
  std::vector<std::int32_t> looked(slots, notLooked);
  Platform::inParallel(duplicateWorkerName, folders.size(), folderChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         CandidatePlaces::Cursor cursor(*places_);
                         for (std::size_t f = from; f < to; ++f) {
                           if (hasLostDisk() || cancelled()) return;
                           std::uint64_t place = folders[f].first;
                           for (std::size_t slot = firstSlot[f]; slot < firstSlot[f] + folders[f].count; ++slot) {
                             Candidate& candidate = candidates_[slot];
                             candidate.place = place;
                             place = places_->nextName(place);
                             const CandidatePlaces::Located at = cursor.locate(candidate.place);
                             struct stat info {};
                             if (at.error != 0) {
                               looked[slot] = at.error;
                             } else if (::fstatat(at.folder, at.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                               looked[slot] = errno;
                             } else if (!S_ISREG(info.st_mode) || info.st_size < finder_.minimumBytes()) {
                               looked[slot] = notCandidate;
                             } else {
                               const std::uint64_t named = candidate.place;
                               candidate = Candidate::from(info);
                               candidate.place = named;
                               looked[slot] = 0;
                             }
                           }
                         }
                       });
  takeInTree(looked);
  mergeHardLinks();
  SizeGroups groups = sizeGroups();
  meter_.reportNow();
  return groups;
}

// The places in the walk's order, as a run over their paths takes them: each counted,
// failures told to the volume watch, the candidates closed up in that order.
void DuplicateRun::takeInTree(const std::vector<std::int32_t>& looked) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < looked.size(); ++k) {
    if (hasLostDisk() || cancelled() || looked[k] == notLooked) break;
    meter_.add(1, 0);
    const Candidate& candidate = candidates_[k];
    if (looked[k] > 0) {
      ++unreadablePaths_;
      if (const auto disk = watch_.pathFailed(places_->path(candidate.place), looked[k])) {
        lose(*disk);
        break;
      }
      continue;
    }
    if (looked[k] == notCandidate) continue;
    if (std::find(devices_.begin(), devices_.end(), candidate.device) == devices_.end())
      meetDevice(candidate.device, places_->path(candidate.place));
    candidates_[kept++] = candidate;
  }
  candidates_.resize(kept);
}

}  // namespace DiskScanKit
