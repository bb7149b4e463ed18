// The second phase of a duplicate run: a key of the head and tail of every member of a
// size group (of the whole of a small one), and the size groups split by it. A small
// file is sampled without the checks of a read that groups it (its status after the read,
// its writeback before): they would cost two calls more for each of them, and most match
// no other. The members of the groups they settle are read again with them.
#include <algorithm>

#include "duplicates/DuplicateRun.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t sampleChunk = 64;

}  // namespace

void DuplicateRun::sample(const SizeGroups& sizeGroups) {
  // Sampled in the order of their file numbers: on a cold disk that is close to the order
  // of their blocks (a million files read in 34 s instead of 144), and files made
  // together, as those of one folder often are, lie side by side, so each worker's runs
  // of neighbours open from their folder instead of walking every path.
  std::vector<std::uint32_t> work = sizeGroups.members;
  std::int64_t bytes = 0;
  for (std::uint32_t i : work) bytes += std::min(candidates_[i].size, 2 * finder_.sampleBytes());
  if (work.empty()) return;
  std::sort(work.begin(), work.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(candidates_[a].device, candidates_[a].inode) < std::pair(candidates_[b].device, candidates_[b].inode);
  });
  meter_.begin(DuplicateScanProgress::Phase::sampling, static_cast<std::int64_t>(work.size()), bytes);
  runWorkers(work.size(), sampleChunk, [&](std::size_t k, Worker& worker) {
    const Candidate& candidate = candidates_[work[k]];
    const CandidatePlaces::Located at = locate(candidate, worker);
    std::int64_t read = 0;  // told to the meter with the file: one lock for both
    const SampleResult result =
        at.error != 0 ? SampleResult{SampleResult::Failed{at.error}}
                      : readSample(candidate, at.folder, at.name, finder_.sampleBytes(), worker.buffer, worker.sha,
                                   [&](std::int64_t n) { read += n; });
    Sampled stored;
    if (const auto* failed = std::get_if<SampleResult::Failed>(&result.value)) {
      if (const auto disk = watch_.fileFailed(candidate.device, failed->failure)) {
        lose(*disk);
        return;
      }
      stored.state = Sampled::State::failed;
    } else {
      const bool whole = std::holds_alternative<SampleResult::Whole>(result.value);
      const Digest& digest = whole ? std::get<SampleResult::Whole>(result.value).digest
                                   : std::get<SampleResult::Sample>(result.value).digest;
      stored.state = whole ? Sampled::State::whole : Sampled::State::sample;
      std::copy_n(digest.begin(), stored.key.size(), stored.key.begin());
    }
    {
      Platform::MutexLock hold(resultsLock_);
      samples_[work[k]] = std::move(stored);
    }
    meter_.add(1, read);
  });
  meter_.reportNow();
}

void DuplicateRun::bucketsBySample(const SizeGroups& sizeGroups, std::vector<Group>& settled,
                                   std::vector<Group>& unsettled) {
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t g = 0; g < sizeGroups.ends.size(); ++g) {
    const std::span<const std::uint32_t> group = sizeGroups[g];
    bool pending = false;
    for (std::size_t i : group) {
      pending = pending || samples_[i].state == Sampled::State::pending;
      if (samples_[i].state == Sampled::State::failed) failedSamples_.push_back(i);
    }
    if (pending) continue;
    for (auto& [key, positions] : gatheredByKey<SampleKey>(group.size(), [&, samples = samples_.data()](std::size_t k) {
           const Sampled& s = samples[group[k]];
           return s.state == Sampled::State::failed ? nullptr : &s.key;
         })) {
      if (positions.size() < 2) continue;
      Group members;
      members.reserve(positions.size());
      for (std::size_t k : positions) members.push_back(group[k]);
      (samples_[members.front()].state == Sampled::State::whole ? settled : unsettled).push_back(std::move(members));
    }
  }
  samples_.clear();  // what is left to know of the samples is in the groups and failedSamples_
}

// Each member read whole again, through every check, and the group split by what that
// read; the reads give the members' facts too. A member not read (the run stopped) is
// left out, one that failed is unreadable.
std::vector<DuplicateRun::Found> DuplicateRun::settle(const std::vector<Group>& settled) {
  std::vector<std::size_t> members;  // of every group, group after group
  for (const Group& group : settled) members.insert(members.end(), group.begin(), group.end());
  if (members.empty()) return {};
  std::vector<std::uint32_t> work(members.size());  // positions in members, in file number order
  for (std::size_t k = 0; k < work.size(); ++k) work[k] = static_cast<std::uint32_t>(k);
  std::sort(work.begin(), work.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Candidate &x = candidates_[members[a]], &y = candidates_[members[b]];
    return std::pair(x.device, x.inode) < std::pair(y.device, y.inode);
  });
  ZeroedArray<Hashed> read;
  read.reset(members.size());
  runWorkers(work.size(), sampleChunk, [&](std::size_t k, Worker& worker) {
    bool stop = false;
    const std::optional<Digest> digest =
        readWhole(members[work[k]], worker, [&](std::int64_t) { return hasLostDisk() || cancelled(); }, stop);
    if (stop) return;
    Platform::MutexLock hold(resultsLock_);
    read[work[k]] = digest ? Hashed{StageState::done, *digest} : Hashed{StageState::failed, {}};
  });
  std::vector<Found> found;
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t g = 0, first = 0; g < settled.size(); first += settled[g++].size()) {
    for (std::size_t k = 0; k < settled[g].size(); ++k)
      if (read[first + k].state == StageState::failed) failedSamples_.push_back(settled[g][k]);
    for (Found& more : gatheredByHash(settled[g], read.data() + first)) found.push_back(std::move(more));
  }
  return found;
}

}  // namespace DiskScanKit
