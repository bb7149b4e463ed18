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
  std::vector<std::size_t> work;
  std::int64_t bytes = 0;
  for (const Group& group : unsettled)
    for (std::size_t i : group) {
      work.push_back(i);
      bytes += candidates_[i].size;
    }
  if (work.empty()) return;
  std::stable_sort(work.begin(), work.end(),
                   [&](std::size_t a, std::size_t b) { return candidates_[a].size > candidates_[b].size; });
  meter_.begin(DuplicateScanProgress::Phase::hashing, static_cast<std::int64_t>(work.size()), bytes);
  runWorkers(work.size(), 1, [&](std::size_t k, Worker& worker) {
    if (hash(work[k], worker)) meter_.add(1, 0);
  });
  meter_.reportNow();
}

// False when the run must stop (cancelled, or the file's failure lost its disk).
bool DuplicateRun::hash(std::size_t i, Worker& worker) {
  Candidate& member = candidates_[i];
  const auto opened = OpenFile::open(member, true);
  int failure = opened.error();
  if (opened && *opened) {
    const OpenFile& file = **opened;
    // The sharing facts of the very file that is read: they serve what a removal frees.
    member.sharing = BlockSharing::readOpen(file.fd());
    const WholeDigest digest = digestWhole(file, worker.buffer, worker.sha, [&](std::int64_t n) {
      meter_.add(0, n);
      return hasLostDisk() || cancelled();
    });
    if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) return false;
    if (const auto* digested = std::get_if<Digest>(&digest.value)) {
      Platform::MutexLock hold(resultsLock_);
      hashes_[i] = {StageState::done, *digested};
      return true;
    }
    failure = std::get<int>(digest.value);
  }
  if (const auto disk = watch_.fileFailed(member.device, failure)) {
    lose(*disk);
    return false;
  }
  Platform::MutexLock hold(resultsLock_);
  hashes_[i].state = StageState::failed;
  return true;
}

std::vector<DuplicateRun::Found> DuplicateRun::groupsByHash(const Group& group) {
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t i : group)
    if (hashes_[i].state == StageState::pending) return {};
  std::vector<Found> found;
  for (auto& [digest, members] : gatheredByDigest(group, hashes_, [](const Hashed& h) {
         return h.state == StageState::done ? &h.digest : nullptr;
       }))
    if (members.size() >= 2) found.push_back({OpenFile::hex(digest), std::move(members)});
  return found;
}

}  // namespace DiskScanKit
