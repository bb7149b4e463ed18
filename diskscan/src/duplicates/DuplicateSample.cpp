// The second phase of a duplicate run: a digest of the head and tail of every member of a
// size group (of the whole of a small one), and the size groups split by it.
#include <algorithm>

#include "duplicates/DuplicateRun.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t sampleChunk = 64;

}  // namespace

void DuplicateRun::sample(const std::vector<Group>& sizeGroups) {
  // Sampled in the order of their file numbers: on a cold disk that is close to the order
  // of their blocks (a million files read in 34 s instead of 144), and files made
  // together, as those of one folder often are, lie side by side, so each worker's runs
  // of neighbours open from their folder instead of walking every path.
  std::vector<std::size_t> work;
  std::int64_t bytes = 0;
  for (const Group& group : sizeGroups)
    for (std::size_t i : group) {
      work.push_back(i);
      bytes += std::min(candidates_[i].size, 2 * finder_.sampleBytes());
    }
  if (work.empty()) return;
  std::sort(work.begin(), work.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(candidates_[a].device, candidates_[a].inode) < std::pair(candidates_[b].device, candidates_[b].inode);
  });
  meter_.begin(DuplicateScanProgress::Phase::sampling, static_cast<std::int64_t>(work.size()), bytes);
  runWorkers(work.size(), sampleChunk, [&](std::size_t k, Worker& worker) {
    const Candidate& candidate = candidates_[work[k]];
    const SampleResult result = readSample(
        candidate, finder_.sampleBytes(), worker.buffer, worker.sha, [&](std::int64_t n) { meter_.add(0, n); },
        &worker.cursor);
    Sampled stored;
    if (const auto* failed = std::get_if<SampleResult::Failed>(&result.value)) {
      if (const auto disk = watch_.fileFailed(candidate.device, failed->failure)) {
        lose(*disk);
        return;
      }
      stored.state = StageState::failed;
    } else if (const auto* whole = std::get_if<SampleResult::Whole>(&result.value)) {
      stored = {StageState::done, true, whole->digest};
    } else {
      stored = {StageState::done, false, std::get<SampleResult::Sample>(result.value).digest};
    }
    {
      Platform::MutexLock hold(resultsLock_);
      samples_[work[k]] = std::move(stored);
    }
    meter_.add(1, 0);
  });
  meter_.reportNow();
}

void DuplicateRun::bucketsBySample(const std::vector<Group>& sizeGroups, std::vector<Found>& settled,
                                   std::vector<Group>& unsettled) {
  Platform::MutexLock hold(resultsLock_);
  for (const Group& group : sizeGroups) {
    bool pending = false;
    for (std::size_t i : group) pending = pending || samples_[i].state == StageState::pending;
    if (pending) continue;
    for (auto& [digest, members] : gatheredByDigest(group, samples_, [](const Sampled& s) {
           return s.state == StageState::failed ? nullptr : &s.digest;
         })) {
      if (members.size() < 2) continue;
      if (samples_[members.front()].whole)
        settled.push_back({OpenFile::hex(digest), std::move(members)});
      else
        unsettled.push_back(std::move(members));
    }
  }
}

}  // namespace DiskScanKit
