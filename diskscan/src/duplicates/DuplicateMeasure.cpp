// The first phase of a duplicate run: every path measured by lstat, names of one file
// merged, and the candidates grouped by size.
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>

#include "duplicates/DuplicateRun.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

// Paths are looked at in blocks, each spread over the workers in runs of consecutive
// paths (which share folders, so each worker's folder cursor stays useful); the calling
// thread then takes the block in order, as one thread looking path by path would. A
// block bounds both the memory of the answers and the looking ahead of a stop.
constexpr std::size_t measureBlock = 8192;
constexpr std::size_t measureChunk = 256;

}  // namespace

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

DuplicateRun::SizeGroups DuplicateRun::measure(const std::vector<std::string>& paths) {
  meter_.begin(DuplicateScanProgress::Phase::sizing, static_cast<std::int64_t>(paths.size()), 0);
  SeenPaths seen(paths);
  candidates_.reserve(paths.size());  // most paths are candidates: spare the moves of regrowing
  std::vector<Looked> looked, ahead;
  lookAll(paths, 0, std::min(paths.size(), measureBlock), looked);
  for (std::size_t blockStart = 0; blockStart < paths.size(); blockStart += measureBlock) {
    const std::size_t blockEnd = std::min(paths.size(), blockStart + measureBlock);
    const std::size_t nextEnd = std::min(paths.size(), blockEnd + measureBlock);
    // The next block is looked at while this one is taken in.
    Platform::ThreadGroup lookahead;
    if (blockEnd < paths.size())
      lookahead.start(std::string(duplicateWorkerName) + "0", [&] { lookAll(paths, blockEnd, nextEnd, ahead); });
    const bool goesOn = takeIn(paths, blockStart, looked, seen);
    lookahead.join();
    if (!goesOn) break;
    std::swap(looked, ahead);
  }
  mergeHardLinks();
  SizeGroups groups = sizeGroups();
  meter_.reportNow();
  return groups;
}

// Takes one block of looked-at paths in, in order; false when the run stops.
bool DuplicateRun::takeIn(const std::vector<std::string>& paths, std::size_t blockStart, std::vector<Looked>& looked,
                          SeenPaths& seen) {
  const std::size_t blockEnd = blockStart + looked.size();
  for (std::size_t k = blockStart; k < blockEnd; ++k) {
    if (hasLostDisk() || cancelled()) return false;
    const std::string& path = paths[k];
    meter_.add(1, 0);
    Looked& look = looked[k - blockStart];
    if (seen.repeated(k, look.hash)) continue;
    if (look.error != 0) {
      ++unreadablePaths_;
      if (const auto disk = watch_.pathFailed(path, look.error)) {
        lose(*disk);
        return false;
      }
      continue;
    }
    if (!look.candidate) continue;
    candidates_.push_back(std::move(*look.candidate));
    meetDevice(candidates_.back().device, path);
  }
  return true;
}

void DuplicateRun::lookAll(const std::vector<std::string>& paths, std::size_t begin, std::size_t end,
                           std::vector<Looked>& looked) const {
  looked.resize(end - begin);
  Platform::inParallel(duplicateWorkerName, end - begin, measureChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         FolderCursor cursor(&places_->root());
                         for (std::size_t k = from; k < to; ++k) {
                           const std::string& path = paths[begin + k];
                           Looked& look = looked[k];
                           look.hash = std::hash<std::string_view>{}(path);
                           look.candidate.reset();
                           struct stat info {};
                           look.error = cursor.lstat(path, info);
                           if (look.error == 0 && S_ISREG(info.st_mode) && info.st_size >= finder_.minimumBytes()) {
                             look.candidate = Candidate::from(info);
                             look.candidate->place = begin + k;
                           }
                         }
                       });
}

// Names of one file (device and inode) met after its first become that candidate's other
// names, in the order met, and leave the list. One sort of the indexes in place of a map
// of every file kept while measuring: most files have one name.
void DuplicateRun::mergeHardLinks() {
  std::vector<std::size_t> order(candidates_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) { return std::tuple(candidates_[i].device, candidates_[i].inode, i); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::pair<std::size_t, std::size_t>> merges;  // (first name's candidate, another's)
  for (std::size_t first = 0, end = 0; first < order.size(); first = end) {
    const Candidate& file = candidates_[order[first]];
    for (end = first + 1; end < order.size() && candidates_[order[end]].device == file.device &&
                          candidates_[order[end]].inode == file.inode;
         ++end)
      merges.emplace_back(order[first], order[end]);
  }
  if (merges.empty()) return;
  order.clear();
  order.shrink_to_fit();
  std::vector<bool> merged(candidates_.size(), false);
  for (const auto& [first, other] : merges) merged[other] = true;
  // Each kept candidate's new index, in place of its old one, before the list closes up.
  std::vector<std::size_t> renumbered(candidates_.size());
  for (std::size_t i = 0, kept = 0; i < candidates_.size(); ++i) renumbered[i] = merged[i] ? SIZE_MAX : kept++;
  for (const auto& [first, other] : merges)
    otherNames_.push_back({candidates_[other].place, static_cast<std::uint32_t>(renumbered[first])});
  std::stable_sort(otherNames_.begin(), otherNames_.end(),
                   [](const OtherName& a, const OtherName& b) { return a.candidate < b.candidate; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates_.size(); ++i)
    if (!merged[i]) candidates_[kept++] = candidates_[i];
  candidates_.resize(kept);
}

// The candidates of each size shared by two or more: largest size first, indexes
// ascending within a size. One sort of the indexes, each group then in place.
DuplicateRun::SizeGroups DuplicateRun::sizeGroups() const {
  std::vector<std::uint32_t> bySize(candidates_.size());
  std::iota(bySize.begin(), bySize.end(), std::uint32_t{0});
  std::sort(bySize.begin(), bySize.end(), [&](std::uint32_t a, std::uint32_t b) {
    return candidates_[a].size != candidates_[b].size ? candidates_[a].size > candidates_[b].size : a < b;
  });
  SizeGroups groups;
  std::size_t kept = 0;
  for (std::size_t first = 0, end = 0; first < bySize.size(); first = end) {
    end = first + 1;
    while (end < bySize.size() && candidates_[bySize[end]].size == candidates_[bySize[first]].size) ++end;
    if (end - first < 2) continue;
    for (std::size_t k = first; k < end; ++k) bySize[kept++] = bySize[k];
    groups.ends.push_back(kept);
  }
  bySize.resize(kept);
  bySize.shrink_to_fit();
  groups.members = std::move(bySize);
  return groups;
}

}  // namespace DiskScanKit
