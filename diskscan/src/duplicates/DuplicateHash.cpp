// The third phase of a duplicate run: whole files whose samples matched, read in full,
// largest first, and grouped by their digests.
#include <algorithm>

#include "duplicates/DuplicateRun.h"

namespace DiskScanKit {

// Every member is read, clones too: on Linux nothing short of reading a file's bytes
// proves them equal to another's. An extent map may still show blocks an unwritten edit
// has left, and the pieces of one compressed extent carry one address whatever their
// order. The clone stream serves only to count what a removal frees.
void DuplicateRun::hashWhole(const std::vector<Group>& unsettled) {
  for (const Group& group : unsettled) hashed_.insert(hashed_.end(), group.begin(), group.end());
  if (hashed_.empty()) return;
  {
    Platform::MutexLock hold(resultsLock_);
    hashes_.reset(hashed_.size());
  }
  std::vector<std::size_t> work(hashed_.size());
  std::int64_t bytes = 0;
  for (std::size_t k = 0; k < work.size(); ++k) {
    work[k] = k;
    bytes += candidates_[hashed_[k]].size;
  }
  std::stable_sort(work.begin(), work.end(), [&](std::size_t a, std::size_t b) {
    return candidates_[hashed_[a]].size > candidates_[hashed_[b]].size;
  });
  meter_.begin(DuplicateScanProgress::Phase::hashing, static_cast<std::int64_t>(work.size()), bytes);
  runWorkers(work.size(), 1, [&](std::size_t k, Worker& worker) {
    if (hash(work[k], worker)) meter_.add(1, 0);
  });
  meter_.reportNow();
}

// False when the run must stop (cancelled, or the file's failure lost its disk).
bool DuplicateRun::hash(std::size_t position, Worker& worker) {
  bool stop = false;
  const std::optional<Digest> digest = readWhole(hashed_[position], worker, [&](std::int64_t n) {
    meter_.add(0, n);
    return hasLostDisk() || cancelled();
  }, stop);
  if (stop) return false;
  Platform::MutexLock hold(resultsLock_);
  hashes_[position] = digest ? Hashed{StageState::done, *digest} : Hashed{StageState::failed, {}};
  return true;
}

std::optional<Digest> DuplicateRun::readWhole(std::size_t i, Worker& worker,
                                              const std::function<bool(std::int64_t bytes)>& step, bool& stop) {
  const Candidate& member = candidates_[i];
  auto opened = openWhole(member, worker);
  int failure = opened.error();
  if (opened && *opened) {
    OpenFile& file = **opened;
    const WholeDigest digest = digestWhole(file, worker.buffer, worker.sha, step);
    if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) {
      stop = true;
      return std::nullopt;
    }
    if (const auto* digested = std::get_if<Digest>(&digest.value)) {
      // The facts of the very file that was read: they serve what a removal frees.
      FileFacts facts = mayShareBlocks(member.device) ? FileFacts::of(file)
                                                      : FileFacts{file.allocated(), file.linkCount(), {}};
      Platform::MutexLock hold(resultsLock_);
      facts_[i] = std::move(facts);
      return *digested;
    }
    failure = std::get<int>(digest.value);
  }
  if (const auto disk = watch_.fileFailed(member.device, failure)) {
    lose(*disk);
    stop = true;
  }
  return std::nullopt;
}

// The unsettled `group`, whose members are at positions `first` on in `hashed_`.
std::vector<DuplicateRun::Found> DuplicateRun::groupsByHash(const Group& group, std::size_t first) {
  Platform::MutexLock hold(resultsLock_);
  if (hashes_.empty()) return {};
  for (std::size_t k = 0; k < group.size(); ++k)
    if (hashes_[first + k].state == StageState::pending) return {};
  return gatheredByHash(group, hashes_.data() + first);
}

std::vector<DuplicateRun::Found> DuplicateRun::gatheredByHash(const Group& group, const Hashed* results) {
  std::vector<Found> found;
  for (auto& [digest, positions] : gatheredByKey<Digest>(group.size(), [&](std::size_t k) {
         return results[k].state == StageState::done ? &results[k].digest : nullptr;
       })) {
    if (positions.size() < 2) continue;
    Group members;
    members.reserve(positions.size());
    for (std::size_t k : positions) members.push_back(group[k]);
    found.push_back({OpenFile::hex(digest), std::move(members)});
  }
  return found;
}

}  // namespace DiskScanKit
