#include "diskscan/DuplicateFinder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Candidate.h"
#include "FinderShared.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/KeeperRule.h"
#include "platform/Dataless.h"
#include "platform/Mutex.h"
#include "platform/System.h"

namespace DiskScanKit {
namespace {

constexpr double reportInterval = 0.1;
constexpr std::int64_t smallestBuffer = 1 << 20;

enum class State { pending, done, failed };

// A stage-two result: a sample digest, a whole-file digest (hex), pending or failed.
struct Sampled {
  State state = State::pending;
  bool whole = false;
  std::string key;  // the digest bytes of a sample, the hex string of a whole file
};

struct Hashed {
  State state = State::pending;
  std::string hex;
};

class ProgressMeter {
 public:
  explicit ProgressMeter(const std::function<void(const DuplicateScanProgress&)>& report) : report_(report) {}

  void begin(DuplicateScanProgress::Phase phase, std::int64_t files, std::int64_t bytes) {
    if (!report_) return;
    Platform::MutexLock hold(lock_);
    progress_ = {phase, 0, files, 0, bytes};
    deliver();
  }
  void add(std::int64_t files, std::int64_t bytes) {
    if (!report_) return;
    Platform::MutexLock hold(lock_);
    progress_.filesDone += files;
    progress_.bytesHashed += bytes;
    if (Platform::monotonicNow() - lastReport_ >= reportInterval) deliver();
  }
  void reportNow() {
    if (!report_) return;
    Platform::MutexLock hold(lock_);
    deliver();
  }

 private:
  void deliver() KELVRA_REQUIRES(lock_) {
    lastReport_ = Platform::monotonicNow();
    report_(progress_);
  }
  const std::function<void(const DuplicateScanProgress&)>& report_;
  Platform::Mutex lock_;
  DuplicateScanProgress progress_ KELVRA_GUARDED_BY(lock_);
  double lastReport_ KELVRA_GUARDED_BY(lock_) = 0;
};

// The sharing facts of the measured file itself, read through a checked descriptor: a
// file changed since it was measured keeps no facts.
void readSharing(Candidate& candidate) {
  int failure = 0;
  if (const std::optional<OpenFile> file = OpenFile::open(candidate, false, failure))
    candidate.sharing = BlockSharing::readOpen(file->fd());
}

// lstat of path after path, looked up from the last folder opened: candidate paths come
// folder by folder, so each file costs one name lookup instead of a walk of the whole
// path. The folder is opened as a path would be walked (links in the folder part
// followed, as lstat follows them), the name is never followed. A folder that does not
// open leaves the path to a plain lstat, which reports its own error.
class FolderCursor {
 public:
  int lstat(const std::string& path, struct stat& info) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size()) {
      const std::string_view folder = std::string_view(path).substr(0, slash == 0 ? 1 : slash);
      if (!folderFD_.valid() || folder != folder_) {
        folder_.assign(folder);
        folderFD_ = Platform::FileDescriptor(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      if (folderFD_.valid())
        return ::fstatat(folderFD_.get(), path.c_str() + slash + 1, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
  }

 private:
  std::string folder_;
  Platform::FileDescriptor folderFD_;
};

struct Stream {
  std::vector<std::size_t> members;
  std::int64_t size = 0;
};

class DuplicateRun {
 public:
  DuplicateRun(const DuplicateFinder& finder, const std::optional<std::string>& root,
               const std::function<void(const DuplicateScanProgress&)>& progress,
               const std::function<bool()>& isCancelled)
      : finder_(finder), root_(root), isCancelled_(isCancelled), meter_(progress), watch_(finder.volumeProbe, isCancelled) {}

  DuplicateReport execute(const std::vector<std::string>& paths);

 private:
  using Group = std::vector<std::size_t>;
  struct Found {
    std::string hash;
    Group members;
  };

  std::vector<Group> measure(const std::vector<std::string>& paths);
  void sample(const std::vector<Group>& sizeGroups);
  void bucketsBySample(const std::vector<Group>& sizeGroups, std::vector<Found>& settled, std::vector<Group>& unsettled);
  void hashWhole(const std::vector<Group>& unsettled);
  bool hash(const Stream& stream, std::vector<unsigned char>& buffer, Sha256& sha);
  std::vector<Found> groupsByHash(const Group& group);
  void leaveLostDiskUnread();
  void runWorkers(std::size_t count, const std::function<void(std::size_t, std::vector<unsigned char>&, Sha256&)>& body);

  bool cancelled() {
    if (!isCancelled_ || !isCancelled_()) return false;
    Platform::MutexLock hold(cancelLock_);
    stoppedEarly_ = true;
    return true;
  }
  bool stopped() {
    Platform::MutexLock hold(cancelLock_);
    return stoppedEarly_;
  }
  bool hasLostDisk() {
    Platform::MutexLock hold(cancelLock_);
    return lostDisk_.has_value();
  }
  // The first lost disk wins; its device is the watched volume's (not the reporting file's).
  void lose(const LostDisk& disk) {
    const std::optional<std::int32_t> device = watch_.lostDevice();
    Platform::MutexLock hold(cancelLock_);
    if (!lostDisk_) {
      lostDisk_ = disk;
      lostDevice_ = device;
    }
    stoppedEarly_ = true;
  }

  const DuplicateFinder& finder_;
  const std::optional<std::string>& root_;
  const std::function<bool()>& isCancelled_;
  ProgressMeter meter_;
  VolumeWatch watch_;
  std::vector<Candidate> candidates_;
  std::int64_t unreadablePaths_ = 0;
  Platform::Mutex resultsLock_;
  std::vector<Sampled> samples_ KELVRA_GUARDED_BY(resultsLock_);
  std::vector<Hashed> hashes_ KELVRA_GUARDED_BY(resultsLock_);
  Platform::Mutex cancelLock_;
  bool stoppedEarly_ KELVRA_GUARDED_BY(cancelLock_) = false;
  std::optional<LostDisk> lostDisk_ KELVRA_GUARDED_BY(cancelLock_);
  std::optional<std::int32_t> lostDevice_ KELVRA_GUARDED_BY(cancelLock_);
};

std::vector<DuplicateRun::Group> DuplicateRun::measure(const std::vector<std::string>& paths) {
  meter_.begin(DuplicateScanProgress::Phase::sizing, static_cast<std::int64_t>(paths.size()), 0);
  std::unordered_set<std::string_view> seen;
  std::unordered_map<FileID, std::size_t> known;
  FolderCursor cursor;
  for (const std::string& path : paths) {
    if (hasLostDisk() || cancelled()) break;
    meter_.add(1, 0);
    if (!seen.insert(path).second) continue;
    struct stat info {};
    if (const int error = cursor.lstat(path, info); error != 0) {
      ++unreadablePaths_;
      if (const auto disk = watch_.pathFailed(path, error)) {
        lose(*disk);
        break;
      }
      continue;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < finder_.minimumBytes()) continue;
    Candidate candidate = Candidate::from(path, info);
    const auto [at, isNew] = known.try_emplace(FileID{static_cast<std::uint32_t>(candidate.device), candidate.inode}, candidates_.size());
    if (!isNew) {
      candidates_[at->second].otherNames.push_back(path);
      continue;
    }
    watch_.note(candidate.device, path);
    candidates_.push_back(std::move(candidate));
  }
  std::map<std::int64_t, Group, std::greater<>> bySize;
  for (std::size_t i = 0; i < candidates_.size(); ++i) bySize[candidates_[i].size].push_back(i);
  std::vector<Group> groups;
  for (auto& [size, members] : bySize)
    if (members.size() >= 2) groups.push_back(std::move(members));
  meter_.reportNow();
  return groups;
}

void DuplicateRun::runWorkers(std::size_t count,
                              const std::function<void(std::size_t, std::vector<unsigned char>&, Sha256&)>& body) {
  Platform::Mutex cursorLock;
  std::size_t next = 0;
  const std::size_t bufferSize = static_cast<std::size_t>(std::max(finder_.sampleBytes(), smallestBuffer));
  std::vector<std::thread> workers;
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(finder_.workerCount()));
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      Platform::nameCurrentThread("DuplicateFinder.worker." + std::to_string(t));
      Platform::Dataless::setDownloadsDeclined(true);
      std::vector<unsigned char> buffer(bufferSize);
      Sha256 sha;
      for (;;) {
        std::size_t item;
        {
          Platform::MutexLock hold(cursorLock);
          if (next >= count) break;
          item = next++;
        }
        if (hasLostDisk() || cancelled()) break;
        body(item, buffer, sha);
      }
    });
  for (std::thread& worker : workers) worker.join();
}

void DuplicateRun::sample(const std::vector<Group>& sizeGroups) {
  std::vector<std::size_t> work;
  std::int64_t bytes = 0;
  for (const Group& group : sizeGroups)
    for (std::size_t i : group) {
      work.push_back(i);
      bytes += std::min(candidates_[i].size, 2 * finder_.sampleBytes());
    }
  if (work.empty()) return;
  meter_.begin(DuplicateScanProgress::Phase::sampling, static_cast<std::int64_t>(work.size()), bytes);
  runWorkers(work.size(), [&](std::size_t k, std::vector<unsigned char>& buffer, Sha256& sha) {
    const Candidate& candidate = candidates_[work[k]];
    const SampleResult result =
        readSample(candidate, finder_.sampleBytes(), buffer, sha, [&](std::int64_t n) { meter_.add(0, n); });
    Sampled stored;
    if (const auto* failed = std::get_if<SampleResult::Failed>(&result.value)) {
      if (const auto disk = watch_.fileFailed(candidate.device, failed->failure)) {
        lose(*disk);
        return;
      }
      stored.state = State::failed;
    } else if (const auto* whole = std::get_if<SampleResult::Whole>(&result.value)) {
      stored = {State::done, true, whole->hex};
    } else {
      const Digest& digest = std::get<SampleResult::Sample>(result.value).digest;
      stored = {State::done, false, std::string(digest.begin(), digest.end())};
    }
    {
      Platform::MutexLock hold(resultsLock_);
      samples_[work[k]] = std::move(stored);
    }
    meter_.add(1, 0);
  });
  meter_.reportNow();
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
    if (samples_[i].state == State::failed) samples_[i] = Sampled{};
    if (hashes_[i].state == State::failed) hashes_[i] = Hashed{};
  }
}

void DuplicateRun::bucketsBySample(const std::vector<Group>& sizeGroups, std::vector<Found>& settled,
                                   std::vector<Group>& unsettled) {
  Platform::MutexLock hold(resultsLock_);
  for (const Group& group : sizeGroups) {
    bool pending = false;
    for (std::size_t i : group) pending = pending || samples_[i].state == State::pending;
    if (pending) continue;
    std::vector<std::pair<const Sampled*, Group>> buckets;
    for (std::size_t i : group) {
      const Sampled& s = samples_[i];
      if (s.state == State::failed) continue;
      const auto at = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) {
        return b.first->whole == s.whole && b.first->key == s.key;
      });
      if (at == buckets.end())
        buckets.push_back({&s, {i}});
      else
        at->second.push_back(i);
    }
    for (auto& [key, members] : buckets) {
      if (members.size() < 2) continue;
      if (key->whole)
        settled.push_back({key->key, std::move(members)});
      else
        unsettled.push_back(std::move(members));
    }
  }
}

bool DuplicateRun::hash(const Stream& stream, std::vector<unsigned char>& buffer, Sha256& sha) {
  for (std::size_t p = 0; p < stream.members.size(); ++p) {
    const Candidate& member = candidates_[stream.members[p]];
    int failure = 0;
    std::optional<OpenFile> file = OpenFile::open(member, true, failure);
    if (file) {
      const WholeDigest digest = digestWhole(*file, member.size, buffer, sha, [&](std::int64_t n) {
        meter_.add(0, n);
        return hasLostDisk() || cancelled();
      });
      if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) return false;
      if (const auto* hex = std::get_if<std::string>(&digest.value)) {
        // The members after p share all their blocks with it: they are never read.
        Platform::MutexLock hold(resultsLock_);
        for (std::size_t q = p; q < stream.members.size(); ++q) hashes_[stream.members[q]] = {State::done, *hex};
        return true;
      }
      failure = std::get<int>(digest.value);
    }
    if (const auto disk = watch_.fileFailed(member.device, failure)) {
      lose(*disk);
      return false;
    }
    Platform::MutexLock hold(resultsLock_);
    hashes_[stream.members[p]].state = State::failed;
  }
  return true;
}

void DuplicateRun::hashWhole(const std::vector<Group>& unsettled) {
  std::vector<Stream> streams;
  for (const Group& group : unsettled) {
    std::vector<std::pair<CloneStream::Key, Stream>> clones;
    for (std::size_t i : group) {
      const auto assessed = candidates_[i].sharing.assess(candidates_[i].allocated, 1, candidates_[i].device);
      if (!assessed.cloneStream) {
        streams.push_back({{i}, candidates_[i].size});
        continue;
      }
      const auto at = std::find_if(clones.begin(), clones.end(),
                                   [&](const auto& c) { return c.first == assessed.cloneStream->key; });
      if (at == clones.end())
        clones.push_back({assessed.cloneStream->key, Stream{{i}, candidates_[i].size}});
      else
        at->second.members.push_back(i);
    }
    for (auto& [key, stream] : clones) streams.push_back(std::move(stream));
  }
  if (streams.empty()) return;
  std::stable_sort(streams.begin(), streams.end(), [](const Stream& a, const Stream& b) { return a.size > b.size; });
  std::int64_t bytes = 0;
  for (const Stream& stream : streams) bytes += stream.size;
  meter_.begin(DuplicateScanProgress::Phase::hashing, static_cast<std::int64_t>(streams.size()), bytes);
  runWorkers(streams.size(), [&](std::size_t k, std::vector<unsigned char>& buffer, Sha256& sha) {
    if (hash(streams[k], buffer, sha)) meter_.add(1, 0);
  });
  meter_.reportNow();
}

std::vector<DuplicateRun::Found> DuplicateRun::groupsByHash(const Group& group) {
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t i : group)
    if (hashes_[i].state == State::pending) return {};
  std::vector<Found> found;
  for (std::size_t i : group) {
    if (hashes_[i].state != State::done) continue;
    const std::string& hex = hashes_[i].hex;
    auto at = found.begin();
    while (at != found.end() && at->hash != hex) ++at;
    if (at == found.end())
      found.push_back({hex, {i}});
    else
      at->members.push_back(i);
  }
  std::erase_if(found, [](const Found& f) { return f.members.size() < 2; });
  return found;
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
    samples_.assign(candidates_.size(), Sampled{});
    hashes_.assign(candidates_.size(), Hashed{});
  }
  if (!stopped()) sample(sizeGroups);
  leaveLostDiskUnread();
  std::vector<Found> found;
  std::vector<Group> unsettled;
  bucketsBySample(sizeGroups, found, unsettled);
  for (const Found& group : found)
    for (std::size_t i : group.members) readSharing(candidates_[i]);
  if (!stopped()) {
    for (const Group& group : unsettled)
      for (std::size_t i : group) readSharing(candidates_[i]);
    hashWhole(unsettled);
  }
  leaveLostDiskUnread();
  for (const Group& group : unsettled)
    for (Found& more : groupsByHash(group)) found.push_back(std::move(more));

  for (const Found& group : found) {
    std::vector<DuplicateFile> files;
    for (std::size_t i : group.members) files.push_back(duplicateFile(candidates_[i], finder_.home()));
    report.groups.emplace_back(group.hash, candidates_[group.members.front()].size, files, finder_.home());
  }
  sortGroups(report.groups);
  for (const DuplicateGroup& group : report.groups) report.totalReclaimableBytes += group.reclaimableBytes();
  report.filesExamined = static_cast<std::int64_t>(candidates_.size());
  report.unreadable = unreadablePaths_;
  {
    Platform::MutexLock hold(resultsLock_);
    for (std::size_t i = 0; i < candidates_.size(); ++i)
      report.unreadable += (samples_[i].state == State::failed) + (hashes_[i].state == State::failed);
  }
  {
    Platform::MutexLock hold(cancelLock_);
    report.wasCancelled = stoppedEarly_;
    report.lostDisk = lostDisk_;
  }
  report.duration = Platform::wallNow() - started;
  return report;
}

}  // namespace

DuplicateFile duplicateFile(const Candidate& candidate, const std::string& home) {
  std::vector<std::string> names{candidate.path};
  names.insert(names.end(), candidate.otherNames.begin(), candidate.otherNames.end());
  names = KeeperRule::ordered(names, home);
  const auto assessed = candidate.sharing.assess(candidate.allocated, candidate.linkCount, candidate.device);
  DuplicateFile file;
  file.path = names.front();
  file.otherNames.assign(names.begin() + 1, names.end());
  file.logicalSize = candidate.size;
  file.allocatedBytes = candidate.allocated;
  file.privateBytes = candidate.linkCount >= 2 ? 0 : assessed.unsharedBytes;
  file.modified = Platform::Date::fromTimespec(candidate.modified);
  file.sharing = assessed.sharing;
  file.linkCount = candidate.linkCount;
  file.unsharedBytes = assessed.unsharedBytes;
  file.cloneStream = assessed.cloneStream;
  file.fileNumber = candidate.inode;
  file.device = candidate.device;
  file.changeTime = candidate.changeTime;
  return file;
}

void sortGroups(std::vector<DuplicateGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.reclaimableBytes() != b.reclaimableBytes()) return a.reclaimableBytes() > b.reclaimableBytes();
    if (a.apparentBytes() != b.apparentBytes()) return a.apparentBytes() > b.apparentBytes();
    return a.id() < b.id();
  });
}

DuplicateFinder::DuplicateFinder(std::int64_t minimumBytes, std::int64_t sampleBytes, std::int64_t workerCount,
                                 std::string home)
    : minimumBytes_(std::max<std::int64_t>(minimumBytes, 1)),
      sampleBytes_(std::max<std::int64_t>(sampleBytes, 1)),
      workerCount_(std::max<std::int64_t>(workerCount, 1)),
      home_(std::move(home)) {}

std::int64_t DuplicateFinder::defaultWorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::clamp<std::int64_t>(processors, 1, 4);
}

DuplicateReport DuplicateFinder::find(const std::vector<std::string>& paths, const std::optional<std::string>& root,
                                      const std::function<void(const DuplicateScanProgress&)>& progress,
                                      const std::function<bool()>& isCancelled) const {
  DuplicateRun run(*this, root, progress, isCancelled);
  return run.execute(paths);
}

}  // namespace DiskScanKit
