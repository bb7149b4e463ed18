// A duplicate run's order of phases, its workers and its stop state.
#include "duplicates/DuplicateRun.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "diskscan/DownloadsDeclined.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

constexpr std::int64_t smallestBuffer = 1 << 20;

}  // namespace

Worker::Worker(std::size_t bufferSize) {
  const auto page = static_cast<std::size_t>(std::max(::getpagesize(), 16));
  memory.reset(static_cast<unsigned char*>(std::aligned_alloc(page, (bufferSize + page - 1) / page * page)));
  if (memory) buffer = {memory.get(), bufferSize};
}

DuplicateReport DuplicateRun::execute(const std::vector<std::string>& paths) {
  const Platform::Date started = Platform::wallNow();
  DuplicateReport report;
  if (root_) {
    if (const auto disk = watch_.checkRoot(*root_)) {
      report.wasCancelled = true;
      report.lostDisk = disk;
      report.duration = Platform::wallNow() - started;
      return report;
    }
  }
  const std::vector<Group> sizeGroups = measure(paths);
  {
    Platform::MutexLock hold(resultsLock_);
    samples_.reset(candidates_.size());
    hashes_.reset(candidates_.size());
  }
  if (!stopped()) sample(sizeGroups);
  leaveLostDiskUnread();
  std::vector<Found> found;
  std::vector<Group> unsettled;
  bucketsBySample(sizeGroups, found, unsettled);
  {
    std::vector<Group> settled;
    for (const Found& group : found) settled.push_back(group.members);
    readSharing(settled);
  }
  if (!stopped()) hashWhole(unsettled);
  leaveLostDiskUnread();
  for (const Group& group : unsettled)
    for (Found& more : groupsByHash(group)) found.push_back(std::move(more));
  report.groups = buildGroups(found);
  return finishReport(std::move(report), started);
}

DuplicateReport DuplicateRun::finishReport(DuplicateReport report, Platform::Date started) {
  for (const DuplicateGroup& group : report.groups) report.totalReclaimableBytes += group.reclaimableBytes();
  report.filesExamined = static_cast<std::int64_t>(candidates_.size());
  report.unreadable = unreadablePaths_;
  {
    Platform::MutexLock hold(resultsLock_);
    for (std::size_t i = 0; i < candidates_.size(); ++i)
      report.unreadable += (samples_[i].state == StageState::failed) + (hashes_[i].state == StageState::failed);
  }
  {
    Platform::MutexLock hold(cancelLock_);
    report.wasCancelled = stoppedEarly_;
    report.lostDisk = lostDisk_;
  }
  report.duration = Platform::wallNow() - started;
  return report;
}

// Up to `workerCount` named workers, each with its own buffer and declining downloads,
// take the items `chunk` at a time; each item is started only while the run goes on. A
// worker the system cannot start leaves its share to the others, and to this thread
// when none started: the stage is done either way.
void DuplicateRun::runWorkers(std::size_t count, std::size_t chunk,
                              const std::function<void(std::size_t, Worker&)>& body) {
  Platform::Mutex cursorLock;
  std::size_t next = 0;
  const std::size_t bufferSize = static_cast<std::size_t>(std::max(finder_.sampleBytes(), smallestBuffer));
  const auto work = [&] {
    DownloadsDeclined::around([&] {
      Worker worker(bufferSize);
      for (;;) {
        std::size_t from;
        {
          Platform::MutexLock hold(cursorLock);
          if (next >= count) return;
          from = next;
          next = std::min(count, next + chunk);
        }
        for (std::size_t item = from; item < std::min(count, from + chunk); ++item) {
          if (hasLostDisk() || cancelled()) return;
          body(item, worker);
        }
      }
    });
  };
  Platform::ThreadGroup workers;
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(finder_.workerCount()));
  for (std::size_t t = 0; t < threads; ++t) workers.start(duplicateWorkerName + std::to_string(t), work);
  workers.join();
}

void DuplicateRun::leaveLostDiskUnread() {
  std::optional<std::int32_t> device;
  {
    Platform::MutexLock hold(cancelLock_);
    device = lostDevice_;
  }
  if (!device) return;
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (candidates_[i].device != *device) continue;
    if (samples_[i].state == StageState::failed) samples_[i] = Sampled{};
    if (hashes_[i].state == StageState::failed) hashes_[i] = Hashed{};
  }
}

}  // namespace DiskScanKit
