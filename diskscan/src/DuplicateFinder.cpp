#include "diskscan/DuplicateFinder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <type_traits>

#include "Candidate.h"
#include "FinderShared.h"
#include "diskscan/KeeperRule.h"
#include "platform/Dataless.h"
#include "platform/Mounts.h"
#include "platform/Mutex.h"
#include "platform/System.h"

namespace DiskScanKit {
namespace {

constexpr double reportInterval = 0.1;
constexpr std::int64_t smallestBuffer = 1 << 20;
// Paths are looked at in blocks, each spread over the workers in runs of consecutive
// paths (which share folders, so each worker's folder cursor stays useful); the calling
// thread then takes the block in order, as one thread looking path by path would. A
// block bounds both the memory of the answers and the looking ahead of a stop.
constexpr std::size_t measureBlock = 8192;
constexpr std::size_t measureChunk = 256;
constexpr std::size_t sharingChunk = 64;
constexpr std::size_t sampleChunk = 64;
constexpr std::size_t groupChunk = 16;

enum class State : std::uint8_t { pending = 0, done, failed };  // pending is zero: see ZeroedArray

// A stage-two result: the digest of a sample or of a whole file, pending or failed.
struct Sampled {
  State state = State::pending;
  bool whole = false;
  Digest digest{};
};

struct Hashed {
  State state = State::pending;
  Digest digest{};
};

// Gives back what calloc and aligned_alloc gave.
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};

// `count` values, all zero until written, from calloc: a page that no one writes is never
// made, and nothing fills a million entries on one thread first. For types whose zero
// bytes are their starting state.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void reset(std::size_t count) {
    values_.reset(static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T))));
    if (!values_) throw std::bad_alloc();
  }
  T& operator[](std::size_t i) { return values_.get()[i]; }
  const T& operator[](std::size_t i) const { return values_.get()[i]; }

 private:
  std::unique_ptr<T, FreeMemory> values_;
};

// Which paths of a list came before: their hashes, taken on the workers, in one open-
// addressed array, and the texts compared where two hashes meet. No allocation per path.
class SeenPaths {
 public:
  explicit SeenPaths(const std::vector<std::string>& paths) : paths_(paths) {
    std::size_t capacity = 16;
    while (capacity < paths.size() + paths.size() / 2) capacity *= 2;
    slots_.reset(capacity);
    mask_ = capacity - 1;
  }

  /// Whether paths[index], whose hash is `hash`, equals a path met before; remembers it if not.
  bool repeated(std::size_t index, std::uint64_t hash) {
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.indexPlusOne == 0) {
        slot = {hash, index + 1};
        return false;
      }
      if (slot.hash == hash && paths_[slot.indexPlusOne - 1] == paths_[index]) return true;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t indexPlusOne = 0;  // 0: free
  };
  const std::vector<std::string>& paths_;
  ZeroedArray<Slot> slots_;
  std::size_t mask_ = 0;
};

struct DigestHash {
  std::size_t operator()(const Digest& digest) const {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

// The members of `group` gathered per digest, digests in the order first met; `digestOf`
// gives the digest of a member's result, or null for a member left out. Linear in the
// group's size: a size group of small files can hold many thousands.
template <typename Results, typename DigestOf>
std::vector<std::pair<Digest, std::vector<std::size_t>>> gatheredByDigest(const std::vector<std::size_t>& group,
                                                                         const Results& results,
                                                                         const DigestOf& digestOf) {
  std::vector<std::pair<Digest, std::vector<std::size_t>>> buckets;
  std::unordered_map<Digest, std::size_t, DigestHash> bucketOf(group.size());
  for (std::size_t i : group) {
    const Digest* digest = digestOf(results[i]);
    if (!digest) continue;
    const auto [at, isNew] = bucketOf.try_emplace(*digest, buckets.size());
    if (isNew)
      buckets.push_back({*digest, {i}});
    else
      buckets[at->second].second.push_back(i);
  }
  return buckets;
}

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

// What one worker keeps for the whole of a stage. Its buffer is page-aligned and left
// unwritten until read into: most reads fill a few pages of it, the rest is never touched.
struct Worker {
  explicit Worker(std::size_t bufferSize) {
    const auto page = static_cast<std::size_t>(std::max(::getpagesize(), 16));
    memory.reset(static_cast<unsigned char*>(std::aligned_alloc(page, (bufferSize + page - 1) / page * page)));
    if (memory) buffer = {memory.get(), bufferSize};
  }
  std::unique_ptr<unsigned char[], FreeMemory> memory;
  std::span<unsigned char> buffer;  // empty when the memory could not be had: every read then fails
  Sha256 sha;
  FolderCursor cursor;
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

  // What the workers learnt of one path: the hash of its text, and its lstat's errno or
  // the candidate that it makes (absent for a file that takes no part).
  struct Looked {
    std::uint64_t hash = 0;
    int error = 0;
    std::optional<Candidate> candidate;
  };

  std::vector<Group> measure(const std::vector<std::string>& paths);
  void mergeHardLinks();
  void lookAll(const std::vector<std::string>& paths, std::size_t begin, std::size_t end,
               std::vector<Looked>& looked) const;
  void readSharing(const std::vector<Group>& groups);
  void sample(const std::vector<Group>& sizeGroups);
  void bucketsBySample(const std::vector<Group>& sizeGroups, std::vector<Found>& settled, std::vector<Group>& unsettled);
  void hashWhole(const std::vector<Group>& unsettled);
  bool hash(std::size_t candidate, Worker& worker);
  std::vector<Found> groupsByHash(const Group& group);
  void leaveLostDiskUnread();
  void runWorkers(std::size_t count, std::size_t chunk, const std::function<void(std::size_t, Worker&)>& body);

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
  ZeroedArray<Sampled> samples_ KELVRA_GUARDED_BY(resultsLock_);
  ZeroedArray<Hashed> hashes_ KELVRA_GUARDED_BY(resultsLock_);
  Platform::Mutex cancelLock_;
  bool stoppedEarly_ KELVRA_GUARDED_BY(cancelLock_) = false;
  std::optional<LostDisk> lostDisk_ KELVRA_GUARDED_BY(cancelLock_);
  std::optional<std::int32_t> lostDevice_ KELVRA_GUARDED_BY(cancelLock_);
};

std::vector<DuplicateRun::Group> DuplicateRun::measure(const std::vector<std::string>& paths) {
  meter_.begin(DuplicateScanProgress::Phase::sizing, static_cast<std::int64_t>(paths.size()), 0);
  SeenPaths seen(paths);
  candidates_.reserve(paths.size());  // most paths are candidates: spare the moves of regrowing
  std::vector<Looked> looked, ahead;
  lookAll(paths, 0, std::min(paths.size(), measureBlock), looked);
  bool stop = false;
  for (std::size_t blockStart = 0; blockStart < paths.size() && !stop; blockStart += measureBlock) {
    const std::size_t blockEnd = std::min(paths.size(), blockStart + measureBlock);
    const std::size_t nextEnd = std::min(paths.size(), blockEnd + measureBlock);
    // The next block is looked at while this one is taken in.
    std::thread lookahead;
    if (blockEnd < paths.size())
      lookahead = std::thread([&] {
        Platform::nameCurrentThread("DuplicateFinder.worker.0");
        lookAll(paths, blockEnd, nextEnd, ahead);
      });
    for (std::size_t k = blockStart; k < blockEnd; ++k) {
      if (hasLostDisk() || cancelled()) {
        stop = true;
        break;
      }
      const std::string& path = paths[k];
      meter_.add(1, 0);
      Looked& look = looked[k - blockStart];
      if (seen.repeated(k, look.hash)) continue;
      if (look.error != 0) {
        ++unreadablePaths_;
        if (const auto disk = watch_.pathFailed(path, look.error)) {
          lose(*disk);
          stop = true;
          break;
        }
        continue;
      }
      if (!look.candidate) continue;
      candidates_.push_back(std::move(*look.candidate));
      watch_.note(candidates_.back().device, path);
    }
    if (lookahead.joinable()) lookahead.join();
    std::swap(looked, ahead);
  }
  mergeHardLinks();
  // Largest size first, indexes ascending within a size.
  std::vector<std::pair<std::int64_t, std::size_t>> bySize;
  bySize.reserve(candidates_.size());
  for (std::size_t i = 0; i < candidates_.size(); ++i) bySize.emplace_back(-candidates_[i].size, i);
  std::sort(bySize.begin(), bySize.end());
  std::vector<Group> groups;
  for (std::size_t first = 0, end = 0; first < bySize.size(); first = end) {
    end = first + 1;
    while (end < bySize.size() && bySize[end].first == bySize[first].first) ++end;
    if (end - first < 2) continue;
    Group& group = groups.emplace_back();
    for (std::size_t k = first; k < end; ++k) group.push_back(bySize[k].second);
  }
  meter_.reportNow();
  return groups;
}

// Names of one file (device and inode) met after its first become that candidate's other
// names, in the order met, and leave the list. One sort of the indexes in place of a map
// of every file kept while measuring: most files have one name.
void DuplicateRun::mergeHardLinks() {
  std::vector<std::size_t> order(candidates_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) { return std::tuple(candidates_[i].device, candidates_[i].inode, i); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<bool> merged(candidates_.size(), false);
  bool any = false;
  for (std::size_t first = 0, end = 0; first < order.size(); first = end) {
    Candidate& file = candidates_[order[first]];
    for (end = first + 1; end < order.size() && candidates_[order[end]].device == file.device &&
                          candidates_[order[end]].inode == file.inode;
         ++end) {
      file.otherNames.emplace_back(candidates_[order[end]].path);
      merged[order[end]] = any = true;
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (merged[i]) continue;
    if (kept != i) candidates_[kept] = std::move(candidates_[i]);  // never onto itself: that empties it
    ++kept;
  }
  candidates_.resize(kept);
}

void DuplicateRun::lookAll(const std::vector<std::string>& paths, std::size_t begin, std::size_t end,
                           std::vector<Looked>& looked) const {
  looked.resize(end - begin);
  inParallel(end - begin, measureChunk, finder_.workerCount(), [&](std::size_t from, std::size_t to) {
    FolderCursor cursor;
    for (std::size_t k = from; k < to; ++k) {
      const std::string& path = paths[begin + k];
      Looked& look = looked[k];
      look.hash = std::hash<std::string_view>{}(path);
      look.candidate.reset();
      struct stat info {};
      look.error = cursor.lstat(path, info);
      if (look.error == 0 && S_ISREG(info.st_mode) && info.st_size >= finder_.minimumBytes())
        look.candidate = Candidate::from(path, info);
    }
  });
}

// Items are handed out `chunk` at a time; each is started only while the run goes on.
void DuplicateRun::runWorkers(std::size_t count, std::size_t chunk,
                              const std::function<void(std::size_t, Worker&)>& body) {
  Platform::Mutex cursorLock;
  std::size_t next = 0;
  const std::size_t bufferSize = static_cast<std::size_t>(std::max(finder_.sampleBytes(), smallestBuffer));
  std::vector<std::thread> workers;
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(finder_.workerCount()));
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      Platform::nameCurrentThread("DuplicateFinder.worker." + std::to_string(t));
      Platform::Dataless::setDownloadsDeclined(true);
      Worker worker(bufferSize);
      for (;;) {
        std::size_t from;
        {
          Platform::MutexLock hold(cursorLock);
          if (next >= count) break;
          from = next;
          next = std::min(count, next + chunk);
        }
        for (std::size_t item = from; item < std::min(count, from + chunk); ++item) {
          if (hasLostDisk() || cancelled()) return;
          body(item, worker);
        }
      }
    });
  for (std::thread& worker : workers) worker.join();
}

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
      stored.state = State::failed;
    } else if (const auto* whole = std::get_if<SampleResult::Whole>(&result.value)) {
      stored = {State::done, true, whole->digest};
    } else {
      stored = {State::done, false, std::get<SampleResult::Sample>(result.value).digest};
    }
    {
      Platform::MutexLock hold(resultsLock_);
      samples_[work[k]] = std::move(stored);
    }
    meter_.add(1, 0);
  });
  meter_.reportNow();
}

// The sharing facts of the measured files themselves, read through checked descriptors:
// a file changed since it was measured keeps no facts. Each worker writes only the
// candidates it was handed.
void DuplicateRun::readSharing(const std::vector<Group>& groups) {
  std::vector<std::size_t> members;
  for (const Group& group : groups) members.insert(members.end(), group.begin(), group.end());
  std::sort(members.begin(), members.end());
  inParallel(members.size(), sharingChunk, finder_.workerCount(), [&](std::size_t from, std::size_t to) {
    FolderCursor cursor;
    for (std::size_t k = from; k < to; ++k) {
      Candidate& candidate = candidates_[members[k]];
      if (const auto file = OpenFile::open(candidate, false, &cursor); file && *file)
        candidate.sharing = BlockSharing::readOpen((*file)->fd());
    }
  });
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
    for (auto& [digest, members] : gatheredByDigest(group, samples_, [](const Sampled& s) {
           return s.state == State::failed ? nullptr : &s.digest;
         })) {
      if (members.size() < 2) continue;
      if (samples_[members.front()].whole)
        settled.push_back({OpenFile::hex(digest), std::move(members)});
      else
        unsettled.push_back(std::move(members));
    }
  }
}

bool DuplicateRun::hash(std::size_t i, Worker& worker) {
  Candidate& member = candidates_[i];
  const auto opened = OpenFile::open(member, true);
  int failure = opened.error();
  if (opened && *opened) {
    const OpenFile& file = **opened;
    // The sharing facts of the very file that is read: they serve what a removal frees.
    member.sharing = BlockSharing::readOpen(file.fd());
    const WholeDigest digest = digestWhole(file, member.size, worker.buffer, worker.sha, [&](std::int64_t n) {
      meter_.add(0, n);
      return hasLostDisk() || cancelled();
    });
    if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) return false;
    if (const auto* digested = std::get_if<Digest>(&digest.value)) {
      Platform::MutexLock hold(resultsLock_);
      hashes_[i] = {State::done, *digested};
      return true;
    }
    failure = std::get<int>(digest.value);
  }
  if (const auto disk = watch_.fileFailed(member.device, failure)) {
    lose(*disk);
    return false;
  }
  Platform::MutexLock hold(resultsLock_);
  hashes_[i].state = State::failed;
  return true;
}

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

std::vector<DuplicateRun::Found> DuplicateRun::groupsByHash(const Group& group) {
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t i : group)
    if (hashes_[i].state == State::pending) return {};
  std::vector<Found> found;
  for (auto& [digest, members] : gatheredByDigest(group, hashes_, [](const Hashed& h) {
         return h.state == State::done ? &h.digest : nullptr;
       }))
    if (members.size() >= 2) found.push_back({OpenFile::hex(digest), std::move(members)});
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

  // Built apart, each by the worker that was handed it, then kept in the order found.
  std::vector<std::optional<DuplicateGroup>> built(found.size());
  inParallel(found.size(), groupChunk, finder_.workerCount(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      std::vector<DuplicateFile> files;
      for (std::size_t i : found[k].members) files.push_back(duplicateFile(candidates_[i], finder_.home()));
      built[k].emplace(found[k].hash, candidates_[found[k].members.front()].size, files, finder_.home());
    }
  });
  report.groups.reserve(built.size());
  for (std::optional<DuplicateGroup>& group : built) report.groups.push_back(std::move(*group));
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
  std::vector<std::string> names{std::string(candidate.path)};
  names.insert(names.end(), candidate.otherNames.begin(), candidate.otherNames.end());
  if (names.size() > 1) names = KeeperRule::ordered(names, home);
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

void inParallel(std::size_t count, std::size_t chunk, std::int64_t workers,
                const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t threads = std::min<std::size_t>((count + chunk - 1) / chunk, static_cast<std::size_t>(workers));
  if (threads <= 1) {
    if (count > 0) body(0, count);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t from = next.fetch_add(chunk); from < count; from = next.fetch_add(chunk))
      body(from, std::min(count, from + chunk));
  };
  std::vector<std::thread> others;
  for (std::size_t t = 1; t < threads; ++t)
    others.emplace_back([&, t] {
      Platform::nameCurrentThread("DuplicateFinder.worker." + std::to_string(t));
      work();
    });
  work();
  for (std::thread& other : others) other.join();
}

DuplicateFinder::DuplicateFinder(std::int64_t minimumBytes, std::int64_t sampleBytes, std::int64_t workerCount,
                                 std::string home)
    : minimumBytes_(std::max<std::int64_t>(minimumBytes, 1)),
      sampleBytes_(std::clamp<std::int64_t>(sampleBytes, 1, largestSampleBytes)),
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
