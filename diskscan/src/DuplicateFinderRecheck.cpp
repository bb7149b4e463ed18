/*
 * Checks an earlier duplicate report against the disk as it is now and builds a new report from
 * what still holds. Workers lstat the files a block at a time, and the calling thread merges their
 * results in report order into one list of entries per inode and group. Entries that no longer
 * look as they did when compared are hashed again on a separate thread. Failures are then split
 * into files that are gone and files that could not be reached, using mount tables taken before
 * and after. Cancelling at any of these stages returns the old report, marked as cancelled.
 */
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "Candidate.h"
#include "FinderShared.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/Dataless.h"
#include "platform/Mounts.h"
#include "platform/PathText.h"
#include "platform/System.h"

namespace DiskScanKit {
namespace {

constexpr std::size_t rereadBuffer = 1 << 20;

// Bounds how many results are held at once. A full block of 8192 files is handed out in 64 runs of
// 128.
constexpr std::size_t lookBlock = 8192;
constexpr std::size_t lookChunk = 128;

struct Entry {
  std::size_t group = 0;
  Candidate candidate;
  // Starts true when the first name seen differs from what was compared; one matching name of the
  // same inode clears it for good.
  bool rereads = false;
  const DuplicateFile* old = nullptr;  // in the report being rechecked
};

// What a worker learnt of one file of the old report: the errno of its lstat, or that
// lstat and, for a regular file of the group's size, the candidate it makes (the names
// that still lead to it, and the sharing facts of the file found there).
struct Look {
  // Zero with no candidate means that something is there, but it is not a regular file of the
  // group's size.
  int error = 0;
  struct stat info {};
  std::optional<Candidate> candidate;
};

Look lookAt(const DuplicateFile& file, std::int64_t groupSize, FolderCursor& cursor) {
  Look look;
  look.error = cursor.lstat(file.path, look.info);
  if (look.error != 0 || !S_ISREG(look.info.st_mode) || static_cast<std::int64_t>(look.info.st_size) != groupSize)
    return look;
  Candidate& candidate = look.candidate.emplace(Candidate::from(file.path, look.info));
  for (const std::string& other : file.otherNames) {
    // Another name counts only while it leads to the same device and inode; one that was deleted
    // or now names a different file is left out without an error.
    struct stat info {};
    if (cursor.lstat(other, info) == 0 && info.st_dev == look.info.st_dev && info.st_ino == look.info.st_ino)
      candidate.otherNames.push_back(other);
  }
  // Opened just for the sharing facts. A failure here leaves the candidate in place, so it does
  // not cost the file its place in the report.
  if (const auto open = OpenFile::open(candidate, false, &cursor); open && *open)
    candidate.sharing = BlockSharing::readOpen((*open)->fd());
  return look;
}

// Both maps are keyed by index into the entries. An index in neither was read without yielding a
// digest or an error, and such an entry is neither kept nor listed as unreached. When `stopped` is
// set the maps are incomplete.
struct RecheckHashes {
  std::map<std::size_t, std::string> hashes;
  std::map<std::size_t, int> failures;
  bool stopped = false;
};

// Reads the entries to reread on one thread of its own while the caller waits.
RecheckHashes reread(const std::vector<Entry>& entries, const std::vector<std::size_t>& toReread,
                     const std::function<bool()>& isCancelled) {
  RecheckHashes result;
  // Capturing locals by reference holds because the thread is joined before this function returns.
  std::thread reader([&] {
    Platform::nameCurrentThread("DuplicateFinder.recheck");
    Platform::Dataless::setDownloadsDeclined(true);
    std::vector<unsigned char> buffer(rereadBuffer);
    Sha256 sha;
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    for (std::size_t index : toReread) {
      if (cancelled()) {
        result.stopped = true;
        return;
      }
      const auto file = OpenFile::open(entries[index].candidate, true);
      if (!file || !*file) {
        if (!file) result.failures[index] = file.error();
        continue;
      }
      const WholeDigest digest =
          digestWhole(**file, entries[index].candidate.size, buffer, sha, [&](std::int64_t) { return cancelled(); });
      // Must come before the `std::get<int>` below, which would throw on a stopped digest.
      if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) {
        result.stopped = true;
        return;
      }
      if (const auto* digested = std::get_if<Digest>(&digest.value))
        result.hashes[index] = OpenFile::hex(*digested);
      else if (const int error = std::get<int>(digest.value); error != 0)
        result.failures[index] = error;
    }
  });
  reader.join();
  return result;
}

// Searches from the back, so of several mounts on one point the last listed wins. The pointer
// leads into `mounts` and lasts only as long as that vector is unchanged.
const StorageSharing::Mount* lastMountAt(const std::string& point, const std::vector<StorageSharing::Mount>& mounts) {
  for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
    if (at->point == point) return &*at;
  return nullptr;
}

}  // namespace

// Tells a file that could not be reached (true) from one that is gone or otherwise no longer
// usable (false). Only true puts it on the unreached list; false drops it from its group.
bool DuplicateFinder::cannotLook(const std::string& path, int error, const std::vector<StorageSharing::Mount>& before,
                                 const std::vector<StorageSharing::Mount>& after) {
  if (VolumeWatch::isDeviceError(error)) return true;
  if (error != ENOENT && error != ENOTDIR) return false;
  struct stat info {};
  // The path answers again, so the earlier "not found" does not prove that the file is gone.
  if (::lstat(path.c_str(), &info) == 0) return true;
  const std::vector<std::string> parts = Platform::PathText::nonEmptyComponents(path);
  // For /Volumes/Disk/a.txt the parts are Volumes, Disk and a.txt, and the mount point is
  // /Volumes/Disk. Elsewhere a missing file is taken as gone.
  if (parts.size() < 3 || parts[0] != "Volumes") return false;
  std::string point = "/Volumes/";
  point.append(parts[1]);
  const StorageSharing::Mount* then = lastMountAt(point, before);
  const StorageSharing::Mount* now = lastMountAt(point, after);
  // Only a volume mounted at both times, with the same source, device and locality, makes "not
  // found" believable. Otherwise the path may have led to an empty mount point or another disk.
  if (!then || !now) return true;
  return then->isLocal != now->isLocal || then->source != now->source || then->device != now->device;
}

DuplicateFinder::Recheck DuplicateFinder::recheck(const DuplicateReport& report,
                                                  const std::function<bool()>& isCancelled) const {
  const Platform::Date started = Platform::wallNow();
  const auto cancelledResult = [&] {
    Recheck result{report, {}, {}};
    result.report.wasCancelled = true;
    result.report.lostDisk.reset();
    return result;
  };
  // Taken before the first lstat and matched by `after` once the last read is done, so that a
  // volume that changed in between shows up as a difference.
  const std::vector<StorageSharing::Mount> before = StorageSharing::Mount::current();
  struct Failure {
    std::size_t group;
    DuplicateFile file;
    int error;
  };
  // Entries come group by group: those of group g are firstEntry[g] up to firstEntry[g + 1].
  std::vector<Entry> entries;
  // One slot more than there are groups, so that the last group also has an end.
  std::vector<std::size_t> firstEntry(report.groups.size() + 1);
  std::size_t filled = 0;  // groups whose first entry is known
  std::unordered_map<FileID, std::size_t> lookup;  // of the group being looked at
  std::vector<Failure> lstatFailures;
  // The files are looked at on the workers a block at a time and taken in order here.
  std::vector<std::pair<std::size_t, const DuplicateFile*>> block;  // (group, file)
  std::vector<Look> looks;
  std::atomic<bool> stop = false;
  // Works through the current block and empties it; false means cancelled. Each worker writes only
  // its own slots of `looks`, so these need no lock, and everything after the parallel part runs
  // on the calling thread.
  const auto takeBlock = [&] {
    looks.resize(block.size());
    inParallel(block.size(), lookChunk, workerCount_, [&](std::size_t from, std::size_t to) {
      FolderCursor cursor;  // a group's files often share a folder
      for (std::size_t k = from; k < to && !stop; ++k) {
        if (isCancelled && isCancelled()) stop = true;
        looks[k] = lookAt(*block[k].second, report.groups[block[k].first].logicalSize(), cursor);
      }
    });
    // Must precede the loop below: after a stop some slots may be unfilled or still hold the
    // previous block's results.
    if (stop) return false;
    for (std::size_t k = 0; k < block.size(); ++k) {
      const auto [g, file] = block[k];
      Look& look = looks[k];
      if (look.error != 0) {
        lstatFailures.push_back({g, *file, look.error});
        continue;
      }
      if (!look.candidate) continue;
      const bool match = file->isAsCompared(look.info);
      const FileID key{static_cast<std::uint64_t>(look.info.st_dev), static_cast<std::uint64_t>(look.info.st_ino)};
      // Also gives skipped groups an empty range. If group 0 made entries 0 to 2, group 1 none and
      // group 2 comes next, `firstEntry[1]` and `firstEntry[2]` both become 3. A group that spans
      // two blocks keeps its `lookup`, since `filled` is already past it.
      for (; filled <= g; ++filled) {
        firstEntry[filled] = entries.size();
        lookup.clear();
      }
      // Two files of the old report can by now be names of one inode. Their names are merged into
      // the first entry, so that one file is not counted as two duplicates.
      if (const auto at = lookup.find(key); at != lookup.end()) {
        Entry& entry = entries[at->second];
        std::vector<std::string>& names = look.candidate->otherNames;
        names.emplace(names.begin(), look.candidate->path);
        for (const std::string& name : names) {
          const auto& known = entry.candidate.otherNames;
          if (name != entry.candidate.path && std::find(known.begin(), known.end(), name) == known.end())
            entry.candidate.otherNames.push_back(name);
        }
        entry.rereads = entry.rereads && !match;
        continue;
      }
      lookup.emplace(key, entries.size());
      entries.push_back({g, std::move(*look.candidate), !match, file});
    }
    block.clear();
    return true;
  };
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    for (const DuplicateFile& file : report.groups[g].files()) {
      block.emplace_back(g, &file);
      if (block.size() == lookBlock && !takeBlock()) return cancelledResult();
    }
  }
  // Takes the remainder that did not fill a block.
  if (!takeBlock()) return cancelledResult();
  for (; filled <= report.groups.size(); ++filled) firstEntry[filled] = entries.size();

  std::vector<std::size_t> toReread;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].rereads) toReread.push_back(i);
  RecheckHashes read;
  if (!toReread.empty()) {
    read = reread(entries, toReread, isCancelled);
    if (read.stopped) return cancelledResult();
  }
  const std::vector<StorageSharing::Mount> after = StorageSharing::Mount::current();

  // The unreached list in its order, and each group's share of it.
  std::vector<std::pair<std::size_t, const DuplicateFile*>> unreached;
  // Keeps an entry that is listed as unreached from being considered for `kept` as well.
  std::vector<bool> entryUnreached(entries.size(), false);
  for (const Failure& failure : lstatFailures)
    if (cannotLook(failure.file.path, failure.error, before, after)) unreached.emplace_back(failure.group, &failure.file);
  for (const auto& [index, error] : read.failures)
    if (cannotLook(std::string(entries[index].candidate.path), error, before, after)) {
      entryUnreached[index] = true;
      unreached.emplace_back(entries[index].group, entries[index].old);
    }
  std::vector<std::vector<DuplicateFile>> unreachedOf(report.groups.size());
  for (const auto& [group, file] : unreached) unreachedOf[group].push_back(*file);

  Recheck result;
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    const DuplicateGroup& old = report.groups[g];
    std::vector<std::size_t> kept;
    for (std::size_t i = firstEntry[g]; i < firstEntry[g + 1]; ++i) {
      if (entryUnreached[i]) continue;
      // An entry stays if it needed no reading or its new hash equals the group's id. One whose
      // read failed has no hash and drops out here.
      const auto hashed = read.hashes.find(i);
      if (!entries[i].rereads || (hashed != read.hashes.end() && hashed->second == old.id())) kept.push_back(i);
    }
    const std::vector<DuplicateFile>& gone = unreachedOf[g];
    // Unreached files count towards the two a group needs: one kept and one unreached keep it, one
    // kept alone does not.
    if (kept.size() + gone.size() < 2) continue;
    std::vector<DuplicateFile> reached;
    for (std::size_t i : kept) reached.push_back(duplicateFile(entries[i].candidate, home_));
    result.report.groups.push_back(DuplicateGroup::rechecked(old.id(), old.logicalSize(), reached, gone, home_));
  }
  sortGroups(result.report.groups);
  for (const DuplicateGroup& group : result.report.groups) result.report.totalReclaimableBytes += group.reclaimableBytes();
  result.report.filesExamined = report.filesExamined;
  result.report.unreadable = report.unreadable;
  result.report.duration = report.duration + (Platform::wallNow() - started);
  // Lists what was due for rereading, including files whose read failed.
  for (std::size_t i : toReread) result.reread.emplace_back(entries[i].candidate.path);
  for (const auto& [group, file] : unreached) result.unreached.push_back(file->path);
  return result;
}

}  // namespace DiskScanKit
