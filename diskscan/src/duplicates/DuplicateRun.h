#pragma once
// One run of the duplicate finder: the state its phases share. The phases live in files
// of their own, in the order `execute` calls them: measuring (DuplicateMeasure.cpp),
// sampling (DuplicateSample.cpp), hashing (DuplicateHash.cpp) and grouping
// (DuplicateGrouping.cpp); DuplicateRun.cpp holds the
// order itself, the workers and the stop state. Private to the finder.
//
// Locks, never nested: `resultsLock_` (the stage results), `cancelLock_` (the stop
// state), the meter's lock (progress and the caller's callback) and the watch's own.
// `candidates_` is written only by the calling thread while no worker runs.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duplicates/Candidate.h"
#include "duplicates/CandidatePlaces.h"
#include "duplicates/FinderShared.h"
#include "diskscan/DuplicateFinder.h"
#include "platform/BatchedReads.h"
#include "platform/Date.h"
#include "platform/Mutex.h"

namespace DiskScanKit {

enum class StageState : std::uint8_t { pending = 0, done, failed };  // pending is zero: see ZeroedArray

/// The first bytes of a sample's digest: all that stage two compares. Files whose keys
/// match are read whole in stage three and grouped by their full digests, so a key
/// shared by unequal files costs a read, never a wrong group.
using SampleKey = std::array<unsigned char, 8>;

/// A stage-two result: the key of a sample (the head and tail of a large file, the
/// whole of a small one). 9 bytes: one is kept for every member of a size group.
struct Sampled {
  enum class State : std::uint8_t { pending = 0, sample, whole, failed };  // pending is zero: see ZeroedArray
  State state = State::pending;
  SampleKey key{};
};

/// A stage-three result: the digest of a whole file.
struct Hashed {
  StageState state = StageState::pending;
  Digest digest{};
};

/// Gives back what calloc and aligned_alloc gave.
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};

/// `count` values, all zero until written, from calloc: a page that no one writes is
/// never made, and nothing fills a million entries on one thread first. For types whose
/// zero bytes are their starting state.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void reset(std::size_t count) {
    values_.reset(static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T))));
    if (!values_) throw std::bad_alloc();
  }
  void clear() { values_.reset(); }
  const T* data() const { return values_.get(); }
  bool empty() const { return !values_; }
  T& operator[](std::size_t i) { return values_.get()[i]; }
  const T& operator[](std::size_t i) const { return values_.get()[i]; }

 private:
  std::unique_ptr<T, FreeMemory> values_;
};

/// Hashes a digest or a key by its first bytes, which are already uniformly spread.
struct KeyHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<unsigned char, N>& key) const {
    static_assert(N >= sizeof(std::size_t));
    std::size_t value;
    std::memcpy(&value, key.data(), sizeof value);
    return value;
  }
};

/// The members of a group, each known by its position k from 0 to `count`, gathered per
/// key (a digest or a sample's key), keys in the order first met; `keyOf(k)` gives the
/// key of member k's result, or null for a member left out. Linear in the group's size:
/// a size group of small files can hold many thousands.
template <typename Key, typename KeyOf>
std::vector<std::pair<Key, std::vector<std::size_t>>> gatheredByKey(std::size_t count, const KeyOf& keyOf) {
  std::vector<std::pair<Key, std::vector<std::size_t>>> buckets;
  // Most groups are a few files: compared with each bucket so far, without a map made.
  constexpr std::size_t fewest = 16;
  if (count <= fewest) {
    for (std::size_t i = 0; i < count; ++i) {
      const Key* key = keyOf(i);
      if (!key) continue;
      const auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == *key; });
      if (bucket == buckets.end())
        buckets.push_back({*key, {i}});
      else
        bucket->second.push_back(i);
    }
    return buckets;
  }
  std::unordered_map<Key, std::size_t, KeyHash> bucketOf(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Key* key = keyOf(i);
    if (!key) continue;
    const auto [at, isNew] = bucketOf.try_emplace(*key, buckets.size());
    if (isNew)
      buckets.push_back({*key, {i}});
    else
      buckets[at->second].second.push_back(i);
  }
  return buckets;
}

/// Progress of a run, reported to the caller's callback at most every 0.1 s of the
/// monotonic clock, and at once at the start and end of each phase. The callback runs
/// under the meter's lock.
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
  static constexpr double reportInterval = 0.1;

  void deliver() KELVRA_REQUIRES(lock_) {
    lastReport_ = Platform::monotonicNow();
    report_(progress_);
  }
  const std::function<void(const DuplicateScanProgress&)>& report_;
  Platform::Mutex lock_;
  DuplicateScanProgress progress_ KELVRA_GUARDED_BY(lock_);
  double lastReport_ KELVRA_GUARDED_BY(lock_) = 0;
};

/// What one worker keeps for the whole of a stage. Its buffer is page-aligned and left
/// unwritten until read into: most reads fill a few pages of it, the rest is never touched.
struct Worker {
  Worker(std::size_t bufferSize, const CandidatePlaces& places);
  std::unique_ptr<unsigned char[], FreeMemory> memory;
  std::span<unsigned char> buffer;  // empty when the memory could not be had: every read then fails
  Sha256 sha;
  CandidatePlaces::Cursor cursor;
  std::unique_ptr<Platform::BatchedReads> reads;  // made by the stage that reads in batches
};

class SeenPaths;

class DuplicateRun {
 public:
  DuplicateRun(const DuplicateFinder& finder, const std::optional<std::string>& root,
               const std::function<void(const DuplicateScanProgress&)>& progress,
               const std::function<bool()>& isCancelled)
      : finder_(finder), root_(root), isCancelled_(isCancelled), meter_(progress), watch_(finder.volumeProbe, isCancelled) {}

  /// A run over a list of paths.
  DuplicateReport execute(const std::vector<std::string>& paths);
  /// A run over the files of a scanned tree below the folder `node`, whose path is the
  /// run's root, that candidatePaths would give; those that `scanned` (may be null) holds
  /// are measured from there and it is emptied as they are.
  DuplicateReport execute(const FileNode& node, ScannedFiles* scanned);

 private:
  using Group = std::vector<std::size_t>;
  /// The size groups of a run, one after another in one list of candidate indexes (a
  /// run keeps one for nearly every file): group g is `members` from `ends[g - 1]` (0
  /// for the first) to `ends[g]`.
  struct SizeGroups {
    std::vector<std::uint32_t> members;
    std::vector<std::size_t> ends;
    std::span<const std::uint32_t> operator[](std::size_t g) const {
      const std::size_t from = g == 0 ? 0 : ends[g - 1];
      return {members.data() + from, ends[g] - from};
    }
  };
  /// A group of equal files: the hex digest of their contents and their candidates.
  struct Found {
    std::string hash;
    Group members;
  };
  /// What the workers learnt of one path: the hash of its text, and its lstat's errno or
  /// the candidate that it makes (absent for a file that takes no part).
  struct Looked {
    std::uint64_t hash = 0;
    int error = 0;
    std::optional<Candidate> candidate;
  };
  /// A further name of a candidate's file (a hard link), where the run's places say.
  struct OtherName {
    std::uint64_t place;
    std::uint32_t candidate;
  };
  /// Names of one folder of a tree that a run measures by name: `count` places from `first`.
  struct FolderNames {
    std::uint32_t count;
    std::uint64_t first;
  };

  DuplicateReport run(const std::function<SizeGroups()>& measured);

  // Measuring: the paths into size groups of candidates.
  SizeGroups measure(const std::vector<std::string>& paths);
  bool takeIn(const std::vector<std::string>& paths, std::size_t blockStart, std::vector<Looked>& looked,
              SeenPaths& seen);
  void lookAll(const std::vector<std::string>& paths, std::size_t begin, std::size_t end,
               std::vector<Looked>& looked) const;
  // Measuring the files of a tree, folder by folder (DuplicateMeasureTree.cpp).
  SizeGroups measureTree(const FileNode& node, ScannedFiles* scanned);
  std::vector<FolderNames> placesOfTree(const FileNode& node, ScannedFiles* scanned,
                                        std::vector<std::vector<bool>>& taken, std::size_t& names);
  void takeInScanned(ScannedFiles& scanned, const std::vector<std::vector<bool>>& taken);
  void measureByName(const std::vector<FolderNames>& folders);
  void takeInTree(std::size_t base, const std::vector<std::int32_t>& looked);
  void mergeHardLinks();
  SizeGroups sizeGroups() const;

  // Where candidate i is: its names (the first met first), and what to open it by.
  std::vector<std::string> namesOf(std::size_t i) const;
  CandidatePlaces::Located locate(const Candidate& candidate, Worker& worker) const {
    return worker.cursor.locate(candidate.place);
  }
  /// `candidate` opened to be read whole (OpenFile::openToDigest), bypassing the cache
  /// unless it is small enough that its sample read it whole, which cached it already.
  Platform::Result<std::optional<OpenFile>> openWhole(const Candidate& candidate, Worker& worker) const {
    const CandidatePlaces::Located at = locate(candidate, worker);
    if (at.error != 0) return Platform::Failure{at.error};
    return OpenFile::openToDigest(candidate, at.folder, at.name, candidate.size > 2 * finder_.sampleBytes());
  }
  /// Candidate i read whole through every check (`step` as digestWhole's), its facts kept
  /// for the report: its digest; absent when it failed, or when the run must stop
  /// (`stop` set: `step` stopped it, or its failure lost its disk).
  std::optional<Digest> readWhole(std::size_t i, Worker& worker, const std::function<bool(std::int64_t bytes)>& step,
                                  bool& stop);
  /// Tells the volume watch of a device met with the file at `path`, once per device, and
  /// learns whether its file system shows writes through a mapping and may share blocks.
  void meetDevice(std::int32_t device, const std::string& path);
  bool mayShareBlocks(std::int32_t device) const {
    return std::find(sharingDevices_.begin(), sharingDevices_.end(), device) != sharingDevices_.end();
  }

  // Sampling: keys of heads and tails, and of whole small files; the groups of small
  // files whose keys matched, settled by reading each member again through every check.
  void sample(const SizeGroups& sizeGroups);
  /// Samples candidate i where `at` says, and records it; false when the run must stop.
  bool sampleOne(std::uint32_t i, const CandidatePlaces::Located& at, Worker& worker);
  /// Stores candidate i's sample and counts it with the `read` bytes; false when its
  /// failure lost its disk (nothing stored, nothing counted), so the run stops.
  bool record(std::uint32_t i, const SampleResult& result, std::int64_t read);
  void bucketsBySample(const SizeGroups& sizeGroups, std::vector<Group>& settled, std::vector<Group>& unsettled);
  std::vector<Found> settle(const std::vector<Group>& settled);

  // Hashing: whole files whose samples matched, each read as the file that was measured.
  // A member's result is at its position in `hashed_`, the members of all unsettled
  // groups, group after group.
  void hashWhole(const std::vector<Group>& unsettled);
  bool hash(std::size_t position, Worker& worker);
  std::vector<Found> groupsByHash(const Group& group, std::size_t first);
  /// The members of `group` whose reads are done (results[k] for member k), gathered by
  /// their digests, in groups of two or more.
  static std::vector<Found> gatheredByHash(const Group& group, const Hashed* results);

  // Grouping: the report's groups, in their order, made once the run keeps nothing but
  // what they need (the candidates of their members).
  std::unordered_map<std::size_t, FileFacts> keepOnlyReported(std::vector<Found>& found);
  std::vector<DuplicateGroup> buildGroups(const std::vector<Found>& found,
                                          const std::unordered_map<std::size_t, FileFacts>& facts) const;

  // The workers and the stop state.
  void runWorkers(std::size_t count, std::size_t chunk, const std::function<void(std::size_t, Worker&)>& body);
  /// As runWorkers, `body` given each chunk whole (from, to): it asks whether the run
  /// goes on itself, and answers false to end its worker.
  void runChunks(std::size_t count, std::size_t chunk,
                 const std::function<bool(std::size_t from, std::size_t to, Worker&)>& body);
  void leaveLostDiskUnread();
  DuplicateReport finishReport(DuplicateReport report, Platform::Date started, std::int64_t examined,
                               std::int64_t unreadable);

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
  /// Asked before every item and chunk: one load, no lock.
  bool hasLostDisk() const { return lost_.load(std::memory_order_acquire); }
  /// The first lost disk wins; its device is the watched volume's (not the reporting file's).
  void lose(const LostDisk& disk) {
    const std::optional<std::int32_t> device = watch_.lostDevice();
    Platform::MutexLock hold(cancelLock_);
    if (!lostDisk_) {
      lostDisk_ = disk;
      lostDevice_ = device;
      lost_.store(true, std::memory_order_release);
    }
    stoppedEarly_ = true;
  }

  const DuplicateFinder& finder_;
  const std::optional<std::string>& root_;
  const std::function<bool()>& isCancelled_;
  ProgressMeter meter_;
  VolumeWatch watch_;
  std::vector<std::int32_t> devices_;  // met while measuring
  std::vector<std::int32_t> unseenDevices_;  // of those, the ones whose times hide writes through a mapping
  std::vector<std::int32_t> sharingDevices_;  // of those, the ones whose files may share blocks
  std::unique_ptr<CandidatePlaces> places_;
  std::vector<Candidate> candidates_;  // fewer than 2^32: indexes are kept in 32 bits
  std::vector<OtherName> otherNames_;  // by candidate, each candidate's in the order met
  std::int64_t unreadablePaths_ = 0;
  Platform::Mutex resultsLock_;
  /// What the report tells of the members of the groups found, read as they are opened.
  std::unordered_map<std::size_t, FileFacts> facts_ KELVRA_GUARDED_BY(resultsLock_);
  ZeroedArray<Sampled> samples_ KELVRA_GUARDED_BY(resultsLock_);  // emptied once the size groups are split
  std::vector<std::size_t> failedSamples_;  // the candidates whose samples failed, kept past that
  std::vector<std::size_t> hashed_;         // the candidates of `hashes_`
  ZeroedArray<Hashed> hashes_ KELVRA_GUARDED_BY(resultsLock_);
  Platform::Mutex cancelLock_;
  bool stoppedEarly_ KELVRA_GUARDED_BY(cancelLock_) = false;
  std::optional<LostDisk> lostDisk_ KELVRA_GUARDED_BY(cancelLock_);
  std::atomic<bool> lost_ = false;  // lostDisk_ is set
  std::optional<std::int32_t> lostDevice_ KELVRA_GUARDED_BY(cancelLock_);
};

}  // namespace DiskScanKit
