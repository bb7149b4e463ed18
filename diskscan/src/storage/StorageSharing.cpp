/*
 * Works out what removing a set of items would free when hard links and clones may share blocks.
 * removal() counts remote items by their given size and feeds local files to Tally, directly or
 * through a folder walk. Tally adds what a file frees on its own at once, but gathers hard-linked
 * and cloned files into groups, as those free their common blocks only when every member is
 * removed. Tally::result() settles the groups, so it must come after the last item. file() judges
 * a single path without groups.
 */
#include "diskscan/StorageSharing.h"

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "diskscan/HardLinkLedger.h"
#include "platform/Mounts.h"

namespace DiskScanKit::StorageSharing {
namespace {

// Whole components are compared: "/a/b" holds "/a/b/c" but not "/a/bc". The root needs its own
// case, as its point already ends in the slash looked for after it.
bool contains(const std::string& point, const std::string& path) {
  if (point == "/") return !path.empty() && path[0] == '/';
  return path.size() >= point.size() && path.compare(0, point.size(), point) == 0 &&
         (path.size() == point.size() || path[point.size()] == '/');
}

// The mount that holds `path` with the longest point; the later of two equally long ones.
const Mount* deepestMount(const std::string& path, const std::vector<Mount>& mounts) {
  const Mount* deepest = nullptr;
  for (const Mount& mount : mounts)
    if (contains(mount.point, path) && (!deepest || mount.point.size() >= deepest->point.size())) deepest = &mount;
  return deepest;
}

std::int64_t nonNegative(std::int64_t bytes) { return std::max<std::int64_t>(bytes, 0); }

BlockSharing readFacts(const std::string& path, const BlockSharing::AttributeCall& attributes) {
  return attributes ? BlockSharing::read(path, attributes) : BlockSharing::read(path);
}

// Keeps references to the caller's clock, cancellation check and attribute call, so it must not
// outlive them.
class Tally {
 public:
  Tally(std::int64_t limit, double deadline, const Platform::WallClock& now, const std::function<bool()>& isCancelled,
        const BlockSharing::AttributeCall& attributes)
      : limit_(limit), deadline_(deadline), now_(now), isCancelled_(isCancelled), attributes_(attributes),
        started_(now()) {}

  // Whether looking must stop here: the limit, the deadline or cancellation, asked in that order.
  bool mustStop() const {
    // Only regular files count towards the limit, and the deadline is a span since construction,
    // not a point in time.
    return looked_ >= limit_ || now_() - started_ > deadline_ || (isCancelled_ && isCancelled_());
  }

  void count(std::int64_t bytes) { freed_ += nonNegative(bytes); }
  // For bytes taken from an item's given size instead of from its files. A negative remainder adds
  // nothing but still marks the result as an estimate: 100 given and 120 seen add 0.
  void estimate(std::int64_t bytes) {
    count(bytes);
    isEstimate_ = true;
  }

  void walk(const Item& item, std::size_t owner, const std::vector<std::string>& shares);
  std::int64_t look(const std::string& path, std::size_t owner, const struct stat* known = nullptr);
  Removal result() const;

 private:
  // Members that free their common blocks only together: `chosen` must reach `users`, and an empty
  // `users` means their number is unknown. `owners` holds indexes of items, not of files.
  struct Group {
    std::optional<std::int64_t> users;
    std::int64_t allocated = 0;
    std::int64_t chosen = 0;
    std::set<std::size_t> owners;
  };
  // A hard-linked file: its names, and what removing every one of them frees.
  struct LinkedGroup : Group {
    std::int64_t unshared = 0;
    bool held = false;
    std::optional<CloneStream::Key> stream;
  };
  // The first member met sets the group's size and user count; later ones only find it. Raising
  // `chosen` is left to the caller, as a hard-linked file must not count before all its names are
  // in.
  Group& streamGroup(const CloneStream& stream, std::int64_t allocated) {
    auto [at, isNew] = streams_.try_emplace(stream.key);
    if (isNew) {
      at->second.users = stream.files;
      at->second.allocated = allocated;
    }
    return at->second;
  }

  std::int64_t limit_;
  double deadline_;
  const Platform::WallClock& now_;
  const std::function<bool()>& isCancelled_;
  const BlockSharing::AttributeCall& attributes_;
  Platform::Date started_;
  std::int64_t freed_ = 0;
  std::int64_t looked_ = 0;
  bool isEstimate_ = false;
  bool unreadable_ = false;
  std::set<std::size_t> held_;
  std::unordered_map<CloneStream::Key, Group> streams_;
  std::unordered_map<FileID, LinkedGroup> linked_;
  std::vector<FileID> linkOrder_;
};

void Tally::walk(const Item& item, std::size_t owner, const std::vector<std::string>& shares) {
  char* roots[] = {const_cast<char*>(item.path.c_str()), nullptr};
  FTS* tree = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!tree) {
    unreadable_ = true;
    estimate(item.bytes);
    return;
  }
  std::int64_t seen = 0;
  bool failed = false, skipped = false, stopped = false;
  errno = 0;
  while (FTSENT* entry = ::fts_read(tree)) {
    if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR || (entry->fts_level == 0 && entry->fts_info == FTS_NS)) {
      failed = true;  // noted and passed over: the rest of the folder is still read
      continue;
    }
    if (entry->fts_level == 0 || entry->fts_info == FTS_DP) continue;  // the folder itself, and leaving a folder
    if (mustStop()) {
      stopped = true;
      break;
    }
    const std::string path(entry->fts_path, entry->fts_pathlen);
    if (entry->fts_info == FTS_D && std::find(shares.begin(), shares.end(), path) != shares.end()) {
      ::fts_set(tree, entry, FTS_SKIP);
      skipped = true;
      continue;
    }
    seen += look(path, owner, entry->fts_info == FTS_NS ? nullptr : entry->fts_statp);
    // look() may leave an errno behind, which the test after the loop would take for a failed
    // read.
    errno = 0;
  }
  if (!stopped && errno != 0) failed = true;
  ::fts_close(tree);
  if (!stopped && failed) unreadable_ = true;
  // What was not looked at is filled in from the item's given size: 1000 given and 700 seen add
  // 300.
  if (stopped || failed || skipped) estimate(item.bytes - seen);
}

// Returns the allocated size, not what the file frees, so that walk() can tell how much of the
// item it has seen. A path that cannot be read or is no regular file gives 0 and does not use up
// the limit.
std::int64_t Tally::look(const std::string& path, std::size_t owner, const struct stat* known) {
  struct stat status {};
  if (known)
    status = *known;
  else if (::lstat(path.c_str(), &status) != 0)
    return 0;
  if (!S_ISREG(status.st_mode)) return 0;
  ++looked_;
  const std::int64_t allocated = static_cast<std::int64_t>(status.st_blocks) * 512;
  const std::int32_t device = Platform::Mounts::deviceNumber(status.st_dev);
  const auto links = static_cast<std::int64_t>(status.st_nlink);
  // Judged as if it had one name: the hard links are counted here, by their group.
  const BlockSharing::Assessment assessment = readFacts(path, attributes_).assess(allocated, 1, device);
  const bool held = assessment.sharing == DuplicateFile::Sharing::partial();
  // Blocks whose size on disk no one tells are left out: what is counted is sure to be
  // freed, and the result says it is not the whole.
  if (assessment.uncounted) isEstimate_ = true;
  if (links >= 2) {
    const FileID key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    auto [at, isNew] = linked_.try_emplace(key);
    LinkedGroup& group = at->second;
    if (isNew) {
      group.users = links;
      group.allocated = allocated;
      // The names of one file free what the file frees alone: nothing of blocks it
      // shares with a clone stream, of which it is then one member.
      group.unshared = assessment.unsharedBytes;
      group.held = held;
      // The stream is entered here without a chosen member, so that result() can find it; the file
      // counts there as one only when all its names are chosen.
      if (assessment.cloneStream) {
        group.stream = assessment.cloneStream->key;
        streamGroup(*assessment.cloneStream, allocated);
      }
      linkOrder_.push_back(key);
    }
    ++group.chosen;
    group.owners.insert(owner);
  } else if (assessment.cloneStream) {
    Group& group = streamGroup(*assessment.cloneStream, allocated);
    ++group.chosen;
    group.owners.insert(owner);
  } else {
    freed_ += assessment.unsharedBytes;
    if (held) held_.insert(owner);
  }
  return allocated;
}

// Hard links are settled before streams, because a file with all its names chosen becomes one
// member of its stream. Say a file with two names shares a 4096-byte stream with one other file:
// all three paths make 2 of 2 and free 4096 bytes, while a missing name leaves 1 of 2 and frees
// none. This counting works on a copy of the streams, so the tally itself stays unchanged.
Removal Tally::result() const {
  std::int64_t bytes = freed_;
  std::set<std::size_t> sharing;
  std::set<std::size_t> held = held_;
  auto streams = streams_;
  for (const FileID& key : linkOrder_) {
    const LinkedGroup& group = linked_.at(key);
    if (!group.users || group.chosen < *group.users) {
      sharing.insert(group.owners.begin(), group.owners.end());
    } else if (group.stream) {
      Group& stream = streams.at(*group.stream);
      ++stream.chosen;
      stream.owners.insert(group.owners.begin(), group.owners.end());
    } else {
      bytes += group.unshared;
      if (group.held) held.insert(group.owners.begin(), group.owners.end());
    }
  }
  bool isEstimate = isEstimate_;
  for (const auto& [key, group] : streams) {
    if (group.users && group.chosen >= *group.users)
      bytes += group.allocated;
    else
      sharing.insert(group.owners.begin(), group.owners.end());
    // Where the system does not tell how many files share a stream, the items may hold
    // every one of them, and the stream's blocks would then go too.
    if (!group.users) isEstimate = true;
  }
  return Removal{bytes, static_cast<std::int64_t>(sharing.size()), static_cast<std::int64_t>(held.size()),
                 isEstimate, unreadable_};
}

}  // namespace

std::vector<Mount> Mount::current() {
  std::vector<Mount> mounts;
  for (const Platform::Mounts::Mount& mount : Platform::Mounts::current())
    mounts.push_back({mount.point, mount.isLocal, mount.source, Platform::Mounts::deviceNumber(mount.device)});
  return mounts;
}

bool isLocal(const std::string& path, const std::vector<Mount>& mounts) {
  const Mount* deepest = deepestMount(path, mounts);
  return !deepest || deepest->isLocal;
}

std::optional<File> file(const std::string& path, const std::vector<Mount>& mounts) {
  // Asked first, so that a path on a remote mount is answered without touching the file.
  if (!isLocal(path, mounts)) return std::nullopt;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const std::int64_t allocated = static_cast<std::int64_t>(status.st_blocks) * 512;
  // Removing one of several names frees nothing, so the block facts are not even read.
  if (status.st_nlink >= 2) return File{allocated, 0, true};
  const BlockSharing::Assessment assessment =
      BlockSharing::read(path).assess(allocated, 1, Platform::Mounts::deviceNumber(status.st_dev));
  if (assessment.cloneStream) return File{allocated, 0, true};
  return File{allocated, assessment.unsharedBytes, false};
}

Removal removal(const std::vector<Item>& items, std::int64_t limit, double deadline, const Platform::WallClock& now,
                const std::vector<Mount>& mounts, const std::function<bool()>& isCancelled,
                const BlockSharing::AttributeCall& attributes) {
  Tally tally(limit, deadline, now, isCancelled, attributes);
  std::vector<std::string> remote;
  for (const Mount& mount : mounts)
    if (!mount.isLocal) remote.push_back(mount.point);
  for (std::size_t owner = 0; owner < items.size(); ++owner) {
    const Item& item = items[owner];
    const Mount* deepest = deepestMount(item.path, mounts);
    // Remote items are taken at their given size without a look, so they neither use up the limit
    // nor make the result an estimate.
    if (deepest && !deepest->isLocal) {
      tally.count(item.bytes);
      continue;
    }
    // Once looking must stop, the remaining local items still count, each by its given size.
    if (tally.mustStop()) {
      tally.estimate(item.bytes);
      continue;
    }
    if (item.isDirectory) {
      std::vector<std::string> shares;
      // Here the item is the holder: remote mount points inside it are handed to walk(), which
      // skips them.
      for (const std::string& point : remote)
        if (point != item.path && contains(item.path, point)) shares.push_back(point);
      tally.walk(item, owner, shares);
    } else {
      tally.look(item.path, owner);
    }
  }
  return tally.result();
}

}  // namespace DiskScanKit::StorageSharing
