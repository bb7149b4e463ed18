#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <unordered_map>

#include "duplicates/Candidate.h"
#include "duplicates/FinderShared.h"
#include "duplicates/FolderCursor.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/BlockMap.h"
#include "platform/Mounts.h"
#include "platform/PageCache.h"
#include "platform/PathText.h"
#include "platform/Thread.h"

namespace DiskScanKit {
namespace {

constexpr std::size_t rereadBuffer = 1 << 20;

constexpr std::size_t lookBlock = 8192;
constexpr std::size_t lookChunk = 128;

// A file of the old report as it is found now: the names that still lead to it, and
// the sharing facts of the file found there.
struct Found {
  Candidate candidate;
  std::string path;
  std::vector<std::string> otherNames;
  FileFacts facts;
};

struct Entry {
  std::size_t group = 0;
  Found found;
  bool rereads = false;
  const DuplicateFile* old = nullptr;  // in the report being rechecked
  bool mayHideMappedWrites = false;    // on a file system whose times may hide them
  std::optional<int> nameless;         // no name leads to it any more: why its path does not
};

// What a worker learnt of one file of the old report: the errno of its lstat, or that
// lstat and, for a regular file of the group's size, the file found.
struct Look {
  int error = 0;
  struct stat info {};
  std::optional<Found> found;
};

// Whether files on `device`, where the file at `path` lies, may share blocks: asked once
// per device of a run of files.
class SharingDevices {
 public:
  bool mayShare(std::int32_t device, const std::string& path) {
    for (const auto& [known, may] : known_)
      if (known == device) return may;
    known_.emplace_back(device, Platform::BlockMap::mayShareBlocks(path.c_str()));
    return known_.back().second;
  }

 private:
  std::vector<std::pair<std::int32_t, bool>> known_;
};

Look lookAt(const DuplicateFile& file, std::int64_t groupSize, FolderCursor& cursor, SharingDevices& devices) {
  Look look;
  look.error = cursor.lstat(file.path, look.info);
  if (look.error != 0 || !S_ISREG(look.info.st_mode) || static_cast<std::int64_t>(look.info.st_size) != groupSize)
    return look;
  Found& found = look.found.emplace(Found{Candidate::from(look.info), file.path, {},
                                          {static_cast<std::int64_t>(look.info.st_blocks) * 512,
                                           static_cast<std::int64_t>(look.info.st_nlink), {}}});
  for (const std::string& other : file.otherNames) {
    struct stat info {};
    if (cursor.lstat(other, info) == 0 && info.st_dev == look.info.st_dev && info.st_ino == look.info.st_ino)
      found.otherNames.push_back(other);
  }
  // Where no file shares blocks, the status read says all there is.
  if (!devices.mayShare(found.candidate.device, file.path)) return look;
  const FolderPlace at = cursor.locate(file.path);
  if (at.error != 0) return look;
  if (const auto open = OpenFile::open(found.candidate, at.folder, at.name, false); open && *open)
    found.facts.sharing = BlockSharing::readOpen((*open)->fd());
  return look;
}

// The files of the old report looked at again: on the workers a block at a time, then
// taken in order on the calling thread into entries, group by group, with the names of
// a file that is now one with another of its group merged into that one's entry.
class Looking {
 public:
  struct Failure {
    std::size_t group;
    DuplicateFile file;
    int error;
  };

  Looking(const DuplicateReport& report, const SearchRoot& root, std::int64_t workers,
          const std::function<bool()>& isCancelled)
      : firstEntry(report.groups.size() + 1),
        report_(report),
        root_(root),
        workers_(static_cast<std::size_t>(workers)),
        isCancelled_(isCancelled) {}

  /// Looks at every file of every group; false when cancelled.
  bool lookAtAll() {
    for (std::size_t g = 0; g < report_.groups.size(); ++g) {
      for (const DuplicateFile& file : report_.groups[g].files()) {
        block_.emplace_back(g, &file);
        if (block_.size() == lookBlock && !takeBlock()) return false;
      }
    }
    if (!takeBlock()) return false;
    for (; filled_ <= report_.groups.size(); ++filled_) firstEntry[filled_] = entries.size();
    return true;
  }

  std::vector<Entry> entries;
  /// The entries of group g are firstEntry[g] up to firstEntry[g + 1].
  std::vector<std::size_t> firstEntry;
  /// The files not taken in, in report order: the errno of their lstat, or 0 for one
  /// that is no longer a regular file of its group's size.
  std::vector<Failure> failures;

 private:
  bool takeBlock() {
    looks_.resize(block_.size());
    std::atomic<bool> stop = false;
    Platform::inParallel(duplicateWorkerName, block_.size(), lookChunk, workers_,
                         [&](std::size_t from, std::size_t to) {
                           // A group's files often share a folder.
                           FolderCursor cursor(&root_, FolderCursor::Confined::onSearchedMounts);
                           SharingDevices devices;
                           for (std::size_t k = from; k < to && !stop; ++k) {
                             if (isCancelled_ && isCancelled_()) stop = true;
                             looks_[k] = lookAt(*block_[k].second, report_.groups[block_[k].first].logicalSize(), cursor,
                                                devices);
                           }
                         });
    if (stop) return false;
    for (std::size_t k = 0; k < block_.size(); ++k) takeIn(block_[k].first, *block_[k].second, looks_[k]);
    block_.clear();
    return true;
  }

  void takeIn(std::size_t g, const DuplicateFile& file, Look& look) {
    if (look.error != 0 || !look.found) {
      failures.push_back({g, file, look.error});
      return;
    }
    // A file whose times may hide writes through a mapping is read again whatever they
    // say: once marked by the search, and on any file system that never shows them now.
    const bool unseen = hidesMappedWrites(look.found->candidate.device, file.path);
    const bool match = file.isAsCompared(look.info) && !file.mayHideMappedWrites && !unseen;
    const FileID key{static_cast<std::uint64_t>(look.info.st_dev), static_cast<std::uint64_t>(look.info.st_ino)};
    for (; filled_ <= g; ++filled_) {
      firstEntry[filled_] = entries.size();
      lookup_.clear();
    }
    if (const auto at = lookup_.find(key); at != lookup_.end()) {
      merge(entries[at->second], *look.found, match);
      return;
    }
    lookup_.emplace(key, entries.size());
    entries.push_back({g, std::move(*look.found), !match, &file, unseen, std::nullopt});
  }

  bool hidesMappedWrites(std::int32_t device, const std::string& path) {
    for (const auto& [known, unseen] : devices_)
      if (known == device) return unseen;
    devices_.emplace_back(device, Platform::PageCache::showsMappedWrites(path.c_str()) == false);
    return devices_.back().second;
  }

  // Another file of the group is now this entry's file (a hard link): its names join the
  // entry's, which is reread only when neither file matches what was hashed.
  static void merge(Entry& entry, Found& found, bool match) {
    std::vector<std::string>& names = found.otherNames;
    names.emplace(names.begin(), found.path);
    for (const std::string& name : names) {
      const auto& known = entry.found.otherNames;
      if (name != entry.found.path && std::find(known.begin(), known.end(), name) == known.end())
        entry.found.otherNames.push_back(name);
    }
    entry.rereads = entry.rereads && !match;
  }

  const DuplicateReport& report_;
  const SearchRoot& root_;
  const std::size_t workers_;
  const std::function<bool()>& isCancelled_;
  std::size_t filled_ = 0;                           // groups whose first entry is known
  std::unordered_map<FileID, std::size_t> lookup_;  // of the group being taken in
  std::vector<std::pair<std::size_t, const DuplicateFile*>> block_;  // (group, file)
  std::vector<Look> looks_;
  std::vector<std::pair<std::int32_t, bool>> devices_;  // met, and whether their times hide mapped writes
};

struct RecheckHashes {
  std::map<std::size_t, std::string> hashes;
  std::map<std::size_t, int> failures;
  bool stopped = false;
};

// Reads the entries to reread on one thread of its own while the caller waits; on the
// caller's thread when the system refuses one.
RecheckHashes reread(const std::vector<Entry>& entries, const std::vector<std::size_t>& toReread,
                     const SearchRoot& root, const std::function<bool()>& isCancelled) {
  RecheckHashes result;
  const auto readAll = [&] {
    std::vector<unsigned char> buffer(rereadBuffer);
    Sha256 sha;
    FolderCursor cursor(&root, FolderCursor::Confined::onSearchedMounts);
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    for (std::size_t index : toReread) {
      if (cancelled()) {
        result.stopped = true;
        return;
      }
      const Found& found = entries[index].found;
      const FolderPlace at = cursor.locate(found.path);
      auto file = at.error != 0 ? Platform::Result<std::optional<OpenFile>>(Platform::Failure{at.error})
                                      : OpenFile::openToDigest(found.candidate, at.folder, at.name, true);
      if (!file || !*file) {
        if (!file) result.failures[index] = file.error();
        continue;
      }
      const WholeDigest digest = digestWhole(**file, buffer, sha, [&](std::int64_t) { return cancelled(); });
      if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) {
        result.stopped = true;
        return;
      }
      // Whether its names still lead to the file read is asked of them all afterwards.
      if (const auto* digested = std::get_if<Digest>(&digest.value))
        result.hashes[index] = OpenFile::hex(*digested);
      else if (const int error = std::get<int>(digest.value); error != 0)
        result.failures[index] = error;
    }
  };
  Platform::ThreadGroup reader;
  reader.start("DuplicateFinder.recheck", [&] { DownloadsDeclined::around(readAll); });
  reader.join();
  return result;
}

// The names of an entry as they lead now, looked up afresh from the search's root once
// the reading is done: those that still lead to the file that was looked at and read,
// and, when none does, why its path does not (its errno, or 0 for another file there).
struct NamesNow {
  std::vector<std::string> names;
  int error = 0;
};

// Every name of the entries in `which`, looked up again on the workers, each run of
// entries with a cursor of its own, so that no folder opened before counts: a folder
// swapped for a link meanwhile, or covered by a mount, leads nowhere now.
std::vector<std::optional<NamesNow>> namesNow(const std::vector<Entry>& entries, const std::vector<std::size_t>& which,
                                              const SearchRoot& root, std::int64_t workers) {
  std::vector<std::optional<NamesNow>> now(entries.size());
  Platform::inParallel(duplicateWorkerName, which.size(), lookChunk, static_cast<std::size_t>(workers),
                       [&](std::size_t from, std::size_t to) {
                         FolderCursor cursor(&root, FolderCursor::Confined::onSearchedMounts);
                         for (std::size_t k = from; k < to; ++k) {
                           const Found& found = entries[which[k]].found;
                           NamesNow& names = now[which[k]].emplace();
                           const auto check = [&](const std::string& name, bool isPath) {
                             struct stat info {};
                             int error = cursor.lstat(name, info);
                             if (error == 0 &&
                                 (Platform::Mounts::deviceNumber(info.st_dev) != found.candidate.device ||
                                  static_cast<std::uint64_t>(info.st_ino) != found.candidate.inode))
                               error = -1;
                             if (error == 0)
                               names.names.push_back(name);
                             else if (isPath)
                               names.error = std::max(error, 0);
                           };
                           check(found.path, true);
                           for (const std::string& other : found.otherNames) check(other, false);
                         }
                       });
  return now;
}

const StorageSharing::Mount* lastMountAt(const std::string& point, const std::vector<StorageSharing::Mount>& mounts) {
  for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
    if (at->point == point) return &*at;
  return nullptr;
}

// cannotLook, with the path looked at again through `cursor`: below the search's root a
// path that leads through a link is not there.
bool cannotLookThrough(FolderCursor& cursor, const std::string& path, int error,
                       const std::vector<StorageSharing::Mount>& before,
                       const std::vector<StorageSharing::Mount>& after) {
  if (VolumeWatch::isDeviceError(error)) return true;
  if (error != ENOENT && error != ENOTDIR) return false;
  struct stat info {};
  if (cursor.lstat(path, info) == 0) return true;
  const std::vector<std::string> parts = Platform::PathText::nonEmptyComponents(path);
  if (parts.size() < 3 || parts[0] != "Volumes") return false;
  std::string point = "/Volumes/";
  point.append(parts[1]);
  const StorageSharing::Mount* then = lastMountAt(point, before);
  const StorageSharing::Mount* now = lastMountAt(point, after);
  if (!then || !now) return true;
  return then->isLocal != now->isLocal || then->source != now->source || then->device != now->device;
}

// The old report marked cancelled, its groups, totals and duration unchanged.
DuplicateFinder::Recheck cancelledRecheck(const DuplicateReport& report) {
  DuplicateFinder::Recheck result{report, {}, {}, {}};
  result.report.wasCancelled = true;
  result.report.lostDisk.reset();
  return result;
}

// The files that cannot be looked at because of their volume, kept as they were: the
// failed lstats first, then the failed rereads in entry order. The files that failed
// when looked at for any other reason are dropped.
struct Unreached {
  std::vector<std::string> paths;
  std::vector<bool> entries;                       // per entry: unreached
  std::vector<std::vector<DuplicateFile>> ofGroup;  // per group of the old report, in the order of `paths`
  std::vector<DuplicateFinder::Dropped> droppedLooking;
};

Unreached unreachedFiles(const Looking& looking, const RecheckHashes& read, const SearchRoot& root,
                         const std::vector<StorageSharing::Mount>& before,
                         const std::vector<StorageSharing::Mount>& after) {
  FolderCursor cursor(&root, FolderCursor::Confined::onSearchedMounts);
  Unreached unreached;
  unreached.entries.assign(looking.entries.size(), false);
  unreached.ofGroup.resize(looking.firstEntry.size() - 1);
  const auto add = [&](std::size_t group, const DuplicateFile& file) {
    unreached.paths.push_back(file.path);
    unreached.ofGroup[group].push_back(file);
  };
  for (const Looking::Failure& failure : looking.failures) {
    if (cannotLookThrough(cursor, failure.file.path, failure.error, before, after))
      add(failure.group, failure.file);
    else
      unreached.droppedLooking.push_back({failure.file.path, failure.error});
  }
  for (const auto& [index, error] : read.failures) {
    const Entry& entry = looking.entries[index];
    if (!cannotLookThrough(cursor, entry.found.path, error, before, after)) continue;
    unreached.entries[index] = true;
    add(entry.group, *entry.old);
  }
  return unreached;
}

// Whether entry i, reached, still holds the contents of `old`: it needed no reread, or
// its reread gave the group's digest.
bool stillHolds(const DuplicateGroup& old, std::size_t i, const Looking& looking, const RecheckHashes& read) {
  if (looking.entries[i].nameless) return false;
  if (!looking.entries[i].rereads) return true;
  const auto hashed = read.hashes.find(i);
  return hashed != read.hashes.end() && hashed->second == old.id();
}

// Group g of the old report as it stands now: the files still found that need no reread
// or were reread with the group's contents, and its unreached files as they were; absent
// when fewer than two are left.
std::optional<DuplicateGroup> rebuilt(const DuplicateGroup& old, std::size_t g, const Looking& looking,
                                      const RecheckHashes& read, const Unreached& unreached, const std::string& home) {
  std::vector<DuplicateFile> reached;
  for (std::size_t i = looking.firstEntry[g]; i < looking.firstEntry[g + 1]; ++i)
    if (!unreached.entries[i] && stillHolds(old, i, looking, read)) {
      const Found& found = looking.entries[i].found;
      std::vector<std::string> names{found.path};
      names.insert(names.end(), found.otherNames.begin(), found.otherNames.end());
      reached.push_back(duplicateFile(found.candidate, std::move(names), found.facts, home));
      reached.back().mayHideMappedWrites = looking.entries[i].mayHideMappedWrites;
    }
  const std::vector<DuplicateFile>& gone = unreached.ofGroup[g];
  if (reached.size() + gone.size() < 2) return std::nullopt;
  return DuplicateGroup::rechecked(old.id(), old.logicalSize(), reached, gone, home);
}

}  // namespace

bool DuplicateFinder::cannotLook(const std::string& path, int error, const std::vector<StorageSharing::Mount>& before,
                                 const std::vector<StorageSharing::Mount>& after) {
  FolderCursor cursor;
  return cannotLookThrough(cursor, path, error, before, after);
}

DuplicateFinder::Recheck DuplicateFinder::recheck(const DuplicateReport& report,
                                                  const std::function<bool()>& isCancelled) const {
  const Platform::Date started = Platform::wallNow();
  const std::vector<StorageSharing::Mount> before = StorageSharing::Mount::current();
  const SearchRoot root(report.root, report.mountsBelowRoot);
  Looking looking(report, root, workerCount_, isCancelled);
  if (!looking.lookAtAll()) return cancelledRecheck(report);
  std::vector<Entry>& entries = looking.entries;

  std::vector<std::size_t> toReread;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].rereads) toReread.push_back(i);
  RecheckHashes read;
  if (!toReread.empty()) {
    read = reread(entries, toReread, root, isCancelled);
    if (read.stopped) return cancelledRecheck(report);
  }
  const std::vector<StorageSharing::Mount> after = StorageSharing::Mount::current();
  Unreached unreached = unreachedFiles(looking, read, root, before, after);
  if (!toReread.empty()) {
    // The reading took its time: what is kept is looked up again from the root, and
    // keeps only the names that still lead to it. So is what changed as it was read
    // again, for a file unlinked meanwhile is gone rather than changed.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!unreached.entries[i] && !read.failures.contains(i)) kept.push_back(i);
    std::vector<std::optional<NamesNow>> now = namesNow(entries, kept, root, workerCount_);
    for (std::size_t i : kept) {
      NamesNow& names = *now[i];
      if (names.names.empty()) {
        entries[i].nameless = names.error;
        continue;
      }
      entries[i].found.path = std::move(names.names.front());
      entries[i].found.otherNames.assign(std::make_move_iterator(names.names.begin() + 1),
                                         std::make_move_iterator(names.names.end()));
    }
  }

  Recheck result;
  for (std::size_t g = 0; g < report.groups.size(); ++g)
    if (auto group = rebuilt(report.groups[g], g, looking, read, unreached, home_))
      result.report.groups.push_back(std::move(*group));
  sortGroups(result.report.groups);
  for (const DuplicateGroup& group : result.report.groups) result.report.totalReclaimableBytes += group.reclaimableBytes();
  result.report.filesExamined = report.filesExamined;
  result.report.root = report.root;
  result.report.mountsBelowRoot = report.mountsBelowRoot;
  result.report.unreadable = report.unreadable;
  result.report.duration = report.duration + (Platform::wallNow() - started);
  for (std::size_t i : toReread) result.reread.push_back(entries[i].found.path);
  result.unreached = std::move(unreached.paths);
  result.dropped = std::move(unreached.droppedLooking);
  for (std::size_t i : toReread) {
    if (unreached.entries[i] || entries[i].nameless || stillHolds(report.groups[entries[i].group], i, looking, read))
      continue;
    const auto failed = read.failures.find(i);
    const int error = failed == read.failures.end() ? 0 : failed->second;
    result.dropped.push_back({entries[i].found.path, error});
  }
  for (const Entry& entry : entries)
    if (entry.nameless) result.dropped.push_back({entry.found.path, *entry.nameless});
  return result;
}

}  // namespace DiskScanKit
