// The second phase of a duplicate run: a key of the head and tail of every member of a
// size group (of the whole of a small one), and the size groups split by it. A small
// file is sampled without the checks of a read that groups it (its status after the read,
// its writeback before): they would cost two calls more for each of them, and most match
// no other. The members of the groups they settle are read again with them.
#include <algorithm>
#include <array>
#include <cerrno>

#include "duplicates/DuplicateRun.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t sampleChunk = 64;
// Small files up to this size are read a batch at a time (Platform::BatchedReads).
constexpr std::int64_t largestBatched = 64 << 10;

}  // namespace

void DuplicateRun::sample(const SizeGroups& sizeGroups) {
  // Sampled in the order of their file numbers: on a cold disk that is close to the order
  // of their blocks (a million files read in 34 s instead of 144), and files made
  // together, as those of one folder often are, lie side by side, so each worker's runs
  // of neighbours open from their folder instead of walking every path, and are read in
  // one batch.
  std::vector<std::uint32_t> work = sizeGroups.members;
  std::int64_t bytes = 0;
  for (std::uint32_t i : work) bytes += std::min(candidates_[i].size, 2 * finder_.sampleBytes());
  if (work.empty()) return;
  std::sort(work.begin(), work.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(candidates_[a].device, candidates_[a].inode) < std::pair(candidates_[b].device, candidates_[b].inode);
  });
  const std::int64_t batchedSize = std::min(2 * finder_.sampleBytes(), largestBatched);
  meter_.begin(DuplicateScanProgress::Phase::sampling, static_cast<std::int64_t>(work.size()), bytes);
  runChunks(work.size(), sampleChunk, [&](std::size_t from, std::size_t to, Worker& worker) {
    if (!worker.reads)
      worker.reads = std::make_unique<Platform::BatchedReads>(sampleChunk, sampleChunk * (batchedSize + 1));
    Platform::BatchedReads& reads = *worker.reads;
    std::array<std::uint32_t, sampleChunk> queued{};  // the candidates of the batch, in its order
    // The batch is read before the cursor leaves its folder: its names are opened there.
    const auto readQueued = [&] {
      const std::size_t count = reads.size();
      reads.run();
      bool goesOn = true;
      for (std::size_t j = 0; j < count && goesOn; ++j) {
        const std::uint32_t i = queued[j];
        const std::int64_t got = reads.result(j), size = candidates_[i].size;
        if (got == size) {
          worker.sha.reset();
          worker.sha.update(reads.data(j).data(), reads.data(j).size());
          goesOn = record(i, {SampleResult::Whole{worker.sha.finish()}}, size);
        } else if (got > size || (got < 0 && got != -EAGAIN && got != -ECANCELED)) {
          goesOn = record(i, {SampleResult::Failed{got > size ? 0 : static_cast<int>(-got)}}, 0);
        } else {
          // Shorter than measured, or a read the ring would not do or gave up (it could
          // not start a thread for it): read as a file of its own, which tells which.
          goesOn = sampleOne(i, locate(candidates_[i], worker), worker);
        }
      }
      return goesOn;
    };
    for (std::size_t k = from; k < to; ++k) {
      if (hasLostDisk() || cancelled()) return false;
      const std::uint32_t i = work[k];
      const Candidate& candidate = candidates_[i];
      if (reads.size() > 0 && !worker.cursor.keepsFolderOf(candidate.place) && !readQueued()) return false;
      const CandidatePlaces::Located at = locate(candidate, worker);
      if (at.error == 0 && candidate.size <= batchedSize && !worker.buffer.empty()) {
        // A byte more than measured: a file grown since fills it.
        const auto length = static_cast<std::size_t>(candidate.size) + 1;
        if (!reads.add(at.folder, at.name, OpenFile::openFlags, length) &&
            (!readQueued() || !reads.add(at.folder, at.name, OpenFile::openFlags, length)))
          return false;
        queued[reads.size() - 1] = i;
      } else if (!sampleOne(i, at, worker)) {
        return false;
      }
    }
    return readQueued();
  });
  meter_.reportNow();
}

bool DuplicateRun::sampleOne(std::uint32_t i, const CandidatePlaces::Located& at, Worker& worker) {
  std::int64_t read = 0;
  const SampleResult result =
      at.error != 0 ? SampleResult{SampleResult::Failed{at.error}}
                    : readSample(candidates_[i], at.folder, at.name, finder_.sampleBytes(), worker.buffer, worker.sha,
                                 [&](std::int64_t n) { read += n; });
  return record(i, result, read);
}

// A failure that lost its disk stores nothing and is not counted: false, the run stops.
bool DuplicateRun::record(std::uint32_t i, const SampleResult& result, std::int64_t read) {
  Sampled stored;
  if (const auto* failed = std::get_if<SampleResult::Failed>(&result.value)) {
    if (const auto disk = watch_.fileFailed(candidates_[i].device, failed->failure)) {
      lose(*disk);
      return false;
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
    samples_[i] = stored;
  }
  meter_.add(1, read);  // the file and its bytes: one lock for both
  return true;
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
