// A duplicate run's order of phases, its workers and its stop state.
#include "duplicates/DuplicateRun.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "diskscan/DownloadsDeclined.h"
#include "platform/BlockMap.h"
#include "platform/Mounts.h"
#include "platform/PageCache.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

constexpr std::int64_t smallestBuffer = 1 << 20;

}  // namespace

Worker::Worker(std::size_t bufferSize, const CandidatePlaces& places) : cursor(places) {
  const auto page = static_cast<std::size_t>(std::max(::getpagesize(), 16));
  memory.reset(static_cast<unsigned char*>(std::aligned_alloc(page, (bufferSize + page - 1) / page * page)));
  if (memory) buffer = {memory.get(), bufferSize};
}

DuplicateReport DuplicateRun::execute(const std::vector<std::string>& paths) {
  places_ = std::make_unique<CandidatePlaces>(paths, root_);
  return run([&] { return measure(paths); });
}

DuplicateReport DuplicateRun::execute(const FileNode& node, ScannedFiles* scanned) {
  return run([&] { return measureTree(node, scanned); });
}

DuplicateReport DuplicateRun::run(const std::function<SizeGroups()>& measured) {
  const Platform::Date started = Platform::wallNow();
  DuplicateReport report;
  report.root = root_;
  if (root_) {
    // Before anything is read: a mount placed later is one the recheck will not cross.
    for (Platform::Mounts::MountBelow& mount : Platform::Mounts::below(*root_))
      report.mountsBelowRoot.push_back({std::move(mount.point), mount.id});
    if (const auto disk = watch_.checkRoot(*root_)) {
      report.wasCancelled = true;
      report.lostDisk = disk;
      report.duration = Platform::wallNow() - started;
      return report;
    }
  }
  std::vector<Found> found;
  std::vector<Group> unsettled;
  {
    const SizeGroups sizeGroups = measured();
    {
      Platform::MutexLock hold(resultsLock_);
      samples_.reset(candidates_.size());
    }
    if (!stopped()) sample(sizeGroups);
    leaveLostDiskUnread();
    std::vector<Group> settled;
    bucketsBySample(sizeGroups, settled, unsettled);
    if (!stopped()) found = settle(settled);
  }
  if (!stopped()) hashWhole(unsettled);
  leaveLostDiskUnread();
  for (std::size_t g = 0, first = 0; g < unsettled.size(); first += unsettled[g++].size())
    for (Found& more : groupsByHash(unsettled[g], first)) found.push_back(std::move(more));
  std::int64_t unreadable = unreadablePaths_ + static_cast<std::int64_t>(failedSamples_.size());
  {
    Platform::MutexLock hold(resultsLock_);
    for (std::size_t k = 0; k < hashed_.size(); ++k) unreadable += hashes_[k].state == StageState::failed;
    hashes_.clear();
  }
  const auto examined = static_cast<std::int64_t>(candidates_.size());
  const std::unordered_map<std::size_t, FileFacts> facts = keepOnlyReported(found);
  report.groups = buildGroups(found, facts);
  return finishReport(std::move(report), started, examined, unreadable);
}

// The candidates of the groups' members, renumbered in their order, become the run's
// only ones (with their other names and facts): the others' records are given back
// before the report's files are made. Gives the facts. A file read in full that joined
// no group has facts too: they go with it, lest its number fall on a member's.
std::unordered_map<std::size_t, FileFacts> DuplicateRun::keepOnlyReported(std::vector<Found>& found) {
  std::vector<std::size_t> members;
  for (const Found& group : found) members.insert(members.end(), group.members.begin(), group.members.end());
  std::sort(members.begin(), members.end());
  const auto renumbered = [&](std::size_t i) {
    return static_cast<std::size_t>(std::lower_bound(members.begin(), members.end(), i) - members.begin());
  };
  for (Found& group : found)
    for (std::size_t& i : group.members) i = renumbered(i);
  std::vector<Candidate> kept;
  kept.reserve(members.size());
  for (std::size_t i : members) kept.push_back(candidates_[i]);
  candidates_.swap(kept);
  kept = {};
  std::vector<OtherName> names;
  for (const OtherName& name : otherNames_)
    if (std::binary_search(members.begin(), members.end(), name.candidate))
      names.push_back({name.place, static_cast<std::uint32_t>(renumbered(name.candidate))});
  otherNames_.swap(names);
  std::unordered_map<std::size_t, FileFacts> facts;
  Platform::MutexLock hold(resultsLock_);
  for (auto& [i, known] : facts_)
    if (std::binary_search(members.begin(), members.end(), i)) facts.emplace(renumbered(i), std::move(known));
  facts_.clear();
  return facts;
}

void DuplicateRun::meetDevice(std::int32_t device, const std::string& path) {
  if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) return;
  devices_.push_back(device);
  watch_.note(device, path);
  // Unknown (statfs failed): its files are treated as the common case; a file system
  // whose paths cannot even be looked at yields no groups to mark.
  if (Platform::PageCache::showsMappedWrites(path.c_str()) == false) unseenDevices_.push_back(device);
  if (Platform::BlockMap::mayShareBlocks(path.c_str())) sharingDevices_.push_back(device);
}

std::vector<std::string> DuplicateRun::namesOf(std::size_t i) const {
  const Candidate& candidate = candidates_[i];
  std::vector<std::string> names{places_->path(candidate.place)};
  const auto first = std::lower_bound(otherNames_.begin(), otherNames_.end(), i,
                                      [](const OtherName& name, std::size_t c) { return name.candidate < c; });
  for (auto at = first; at != otherNames_.end() && at->candidate == i; ++at)
    names.push_back(places_->path(at->place));
  return names;
}

DuplicateReport DuplicateRun::finishReport(DuplicateReport report, Platform::Date started, std::int64_t examined,
                                           std::int64_t unreadable) {
  for (const DuplicateGroup& group : report.groups) report.totalReclaimableBytes += group.reclaimableBytes();
  report.filesExamined = examined;
  report.unreadable = unreadable;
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
  runChunks(count, chunk, [&](std::size_t from, std::size_t to, Worker& worker) {
    for (std::size_t item = from; item < to; ++item) {
      if (hasLostDisk() || cancelled()) return false;
      body(item, worker);
    }
    return true;
  });
}

void DuplicateRun::runChunks(std::size_t count, std::size_t chunk,
                             const std::function<bool(std::size_t, std::size_t, Worker&)>& body) {
  Platform::Mutex cursorLock;
  std::size_t next = 0;
  const std::size_t bufferSize = static_cast<std::size_t>(std::max(finder_.sampleBytes(), smallestBuffer));
  const auto work = [&] {
    DownloadsDeclined::around([&] {
      Worker worker(bufferSize, *places_);
      for (;;) {
        std::size_t from;
        {
          Platform::MutexLock hold(cursorLock);
          if (next >= count) return;
          from = next;
          next = std::min(count, next + chunk);
        }
        if (!body(from, std::min(count, from + chunk), worker)) return;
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
  const auto onDevice = [&](std::size_t i) { return candidates_[i].device == *device; };
  std::erase_if(failedSamples_, onDevice);
  Platform::MutexLock hold(resultsLock_);
  if (!samples_.empty())
    for (std::size_t i = 0; i < candidates_.size(); ++i)
      if (onDevice(i) && samples_[i].state == Sampled::State::failed) samples_[i] = Sampled{};
  for (std::size_t k = 0; k < hashed_.size(); ++k)
    if (onDevice(hashed_[k]) && hashes_[k].state == StageState::failed) hashes_[k] = Hashed{};
}

}  // namespace DiskScanKit
