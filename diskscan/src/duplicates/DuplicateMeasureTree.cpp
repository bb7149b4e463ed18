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

// Names are added to the run's places in the walk's order. A name whose file the scan's
// records hold (`scanned`) takes its record, marked in `taken`, its place written over the
// node's address; the others make runs of consecutive places to be looked at by name.
std::vector<DuplicateRun::FolderNames> DuplicateRun::placesOfTree(const FileNode& node, ScannedFiles* scanned,
                                                                  std::vector<std::vector<bool>>& taken,
                                                                  std::size_t& names) {
  // By the address of the folder's node: one list in one allocation, given back whole
  // (a map's many small ones would stay with the heap).
  struct Record {
    std::uint64_t folder;
    std::uint32_t batch;
    std::uint32_t run;
  };
  std::vector<Record> recordOf;
  if (scanned) {
    std::size_t folders = 0;
    for (const ScannedFiles::Batch& batch : scanned->batches) folders += batch.folders.size();
    recordOf.reserve(folders);
    taken.resize(scanned->batches.size());
    for (std::size_t b = 0; b < scanned->batches.size(); ++b) {
      const ScannedFiles::Batch& batch = scanned->batches[b];
      taken[b].resize(batch.files.size());
      for (std::size_t f = 0; f < batch.folders.size(); ++f)
        recordOf.push_back({batch.folders[f].node, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(f)});
    }
    std::sort(recordOf.begin(), recordOf.end(), [](const Record& a, const Record& b) { return a.folder < b.folder; });
  }
  std::vector<FolderNames> byName;
  names = 0;
  const std::string top = TreeAccess::shared().walk([&] {
    const NeverScanRules rules(finder_.home());
    std::string rootPath = node.path();
    places_ = std::make_unique<CandidatePlaces>(rootPath);
    if (rules.excludesEverything(rootPath)) return rootPath;
    const std::size_t below = rootPath == "/" ? 1 : rootPath.size() + 1;
    std::size_t last = SIZE_MAX;
    bool lastByName = false;
    std::vector<ScannedFile>* files = nullptr;  // the folder's records, if any: [at, end)
    std::vector<bool>* marks = nullptr;
    std::size_t at = 0, end = 0;
    walkCandidates(node, rootPath, rules, finder_.minimumBytes(),
                   [&](std::size_t folder, const std::string& prefix, std::string_view name, const FileNode& parent,
                       const FileNode& child) {
                     if (folder != last) {
                       last = folder;
                       lastByName = false;
                       std::string_view path = std::string_view(prefix).substr(below);
                       if (!path.empty()) path.remove_suffix(1);
                       places_->addFolder(path);
                       files = nullptr;
                       const auto address = reinterpret_cast<std::uint64_t>(&parent);
                       const auto record =
                           std::lower_bound(recordOf.begin(), recordOf.end(), address,
                                            [](const Record& r, std::uint64_t folder) { return r.folder < folder; });
                       if (record != recordOf.end() && record->folder == address) {
                         ScannedFiles::Batch& batch = scanned->batches[record->batch];
                         const ScannedFiles::Folder& run = batch.folders[record->run];
                         files = &batch.files;
                         marks = &taken[record->batch];
                         at = run.start;
                         end = run.start + run.count;
                       }
                     }
                     const std::uint64_t place = places_->addName(name);
                     ++names;
                     // The records follow the folder's children: a node not met by now is
                     // none of them (it came later, or the records have no status of it).
                     for (std::size_t r = at; files && r < end; ++r) {
                       if ((*files)[r].place != reinterpret_cast<std::uint64_t>(&child)) continue;
                       (*files)[r].place = place;
                       (*marks)[r] = true;
                       at = r + 1;
                       lastByName = false;
                       return;
                     }
                     if (lastByName) {
                       ++byName.back().count;
                     } else {
                       byName.push_back({1, place});
                       lastByName = true;
                     }
                   });
    return rootPath;
  });
  // The top is opened as a path is (it may lie below a link); nothing below it follows one.
  places_->openTop();
  return byName;
}

DuplicateRun::SizeGroups DuplicateRun::measureTree(const FileNode& node, ScannedFiles* scanned) {
  std::vector<std::vector<bool>> taken;
  std::size_t names = 0;
  const std::vector<FolderNames> folders = placesOfTree(node, scanned, taken, names);
  meter_.begin(DuplicateScanProgress::Phase::sizing, static_cast<std::int64_t>(names), 0);
  candidates_.reserve(names);
  if (scanned) takeInScanned(*scanned, taken);
  if (!hasLostDisk() && !stopped()) measureByName(folders);
  mergeHardLinks();
  SizeGroups groups = sizeGroups();
  meter_.reportNow();
  return groups;
}

// The records taken become candidates as they are, batch by batch, each batch given back
// once it is in: the records and the candidates are never all kept at once.
void DuplicateRun::takeInScanned(ScannedFiles& scanned, const std::vector<std::vector<bool>>& taken) {
  constexpr std::size_t stride = 4096;  // files between two looks at the stop state
  for (std::size_t b = 0; b < scanned.batches.size(); ++b) {
    std::vector<ScannedFile>& files = scanned.batches[b].files;
    std::int64_t counted = 0;
    for (std::size_t r = 0; r < files.size(); ++r) {
      if (r % stride == 0 && (hasLostDisk() || cancelled())) {
        meter_.add(counted, 0);
        return;
      }
      if (!taken[b][r]) continue;
      ++counted;
      const Candidate& file = files[r];
      if (file.size < finder_.minimumBytes()) continue;  // not a regular file (-1), or too small
      if (std::find(devices_.begin(), devices_.end(), file.device) == devices_.end())
        meetDevice(file.device, places_->path(file.place));
      candidates_.push_back(file);
    }
    meter_.add(counted, 0);
    scanned.batches[b] = {};
  }
}

// The names the records do not hold, each looked at by name, folder by folder from
// descriptors of their folders, on the workers.
void DuplicateRun::measureByName(const std::vector<FolderNames>& folders) {
  std::vector<std::size_t> firstSlot(folders.size());
  std::size_t slots = 0;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    firstSlot[f] = slots;
    slots += folders[f].count;
  }
  if (slots == 0) return;
  const std::size_t base = candidates_.size();
  candidates_.resize(base + slots);
  std::vector<std::int32_t> looked(slots, notLooked);
  Platform::inParallel(duplicateWorkerName, folders.size(), folderChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         CandidatePlaces::Cursor cursor(*places_);
                         for (std::size_t f = from; f < to; ++f) {
                           if (hasLostDisk() || cancelled()) return;
                           std::uint64_t place = folders[f].first;
                           for (std::size_t slot = firstSlot[f]; slot < firstSlot[f] + folders[f].count; ++slot) {
                             Candidate& candidate = candidates_[base + slot];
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
  takeInTree(base, looked);
}

// The places in the walk's order, as a run over their paths takes them: each counted,
// failures told to the volume watch, the candidates closed up in that order.
void DuplicateRun::takeInTree(std::size_t base, const std::vector<std::int32_t>& looked) {
  std::size_t kept = base;
  for (std::size_t k = 0; k < looked.size(); ++k) {
    if (hasLostDisk() || cancelled() || looked[k] == notLooked) break;
    meter_.add(1, 0);
    const Candidate& candidate = candidates_[base + k];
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
