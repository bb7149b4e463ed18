/*
 * Lists the Trash, sets aside what the removal history explains, and tries to trace the remaining
 * folders to their earlier places through stored scan snapshots. The history supplies the inodes
 * recorded at Trash places and the places already accounted for; the snapshots are reduced to the
 * names being looked for before origin judges each candidate. A single proposed place must also
 * agree in size. Whatever cannot be traced is counted as unmatched.
 */
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "diskscan/ScanSnapshot.h"
#include "diskscan/SnapshotStore.h"
#include "platform/PathText.h"
#include "platform/Preferences.h"
#include "trash/EarlierRemovals.h"
#include "trash/RemovalHistory.h"

namespace TrashKit::EarlierRemovals {

using Platform::PathText::appendingPathComponent;
using Platform::PathText::resolvingSymlinksInPath;

namespace {

using NameSet = std::set<std::string, std::less<>>;

bool startsWith(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Places where a folder of that name is the Trash itself or lies in one, or lies on a
// volume that may be gone.
bool isTrashOrVolumePath(std::string_view path) {
  return path.find("/.Trash/") != std::string_view::npos || endsWith(path, "/.Trash") ||
         path.find("/.Trashes/") != std::string_view::npos || startsWith(path, "/Volumes/");
}

// The last component without a copy where the path has no trailing slash (as scanned
// paths never do); NSString's rule otherwise.
std::string_view lastComponent(std::string_view path, std::string& spare) {
  // The result is a view into either path or spare, so it must be used before spare is filled
  // again.
  if (path.size() > 1 && path.back() != '/') {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  spare = Platform::PathText::lastPathComponent(path);
  return spare;
}

// M within four times R either way, R of 0 or less asking for exactly 0; no product is
// formed, so sizes near the 64-bit limits cannot overflow.
bool sizesAgree(std::int64_t recorded, std::int64_t measured) {
  // With 100 recorded, 25 to 400 agree: 24 is below the quarter of 100, and for 401 the quarter
  // rounds up to 101, more than the 100 recorded.
  if (recorded <= 0) return measured == 0;
  if (measured <= 0) return false;
  const auto atLeastQuarter = [](std::int64_t big, std::int64_t small) {  // small * 4 >= big
    return small >= big / 4 + (big % 4 != 0 ? 1 : 0);
  };
  return atLeastQuarter(recorded, measured) && atLeastQuarter(measured, recorded);
}

std::optional<std::uint64_t> inodeOf(const std::string& path) {
  struct stat facts {};
  // lstat describes a symbolic link itself, not its target, so a link in the Trash is identified
  // by its own inode.
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  return facts.st_ino;
}

// The path is where the item lies now; the name has any added time removed and is what the scans
// are searched for.
struct Candidate {
  std::string path;
  std::string name;
};

}  // namespace

std::string homeTrash() { return appendingPathComponent(Platform::Preferences::currentUserHome(), ".Trash"); }

Result find(const std::string& trash, RemovalHistory& history, const DiskScanKit::SnapshotStore& snapshots,
            const Platform::FileManager& fileManager, const Measure& measure, const ResourceReader& resourceValues) {
  struct stat trashFacts {};
  // A Trash that cannot be examined gives an empty result, whereas one that is there but cannot be
  // listed throws Failure.
  if (::stat(trash.c_str(), &trashFacts) != 0) return {};
  const auto listing = fileManager.contentsOfDirectory(trash);
  if (!listing) throw Failure{};
  const std::vector<std::string>& names = *listing;

  // What the history explains: the inodes recorded at each Trash place still taken, and
  // the places its items left.
  std::unordered_map<std::string, std::vector<std::optional<std::uint64_t>>> recorded;
  NameSet leftFree;
  for (const RemovalRecord& record : history.records()) {
    for (const RemovalRecord::Item& item : record.items) {
      // A restored item has left the Trash, so its record explains neither what lies there now nor
      // a place it left.
      if (item.restored) continue;
      recorded[resolvingSymlinksInPath(item.trashedPath)].push_back(item.inode);
      leftFree.insert(resolvingSymlinksInPath(item.originalPath));
    }
  }

  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    if (startsWith(name, ".")) continue;
    std::string path = appendingPathComponent(trash, name);
    const auto known = recorded.find(resolvingSymlinksInPath(path));
    if (known != recorded.end()) {
      const auto& inodes = known->second;
      // A record without an inode cannot be told from the item present, so the item is taken as
      // explained. Otherwise it becomes a candidate when its inode differs from all those
      // recorded, meaning something else now has that name.
      if (std::find(inodes.begin(), inodes.end(), std::nullopt) != inodes.end()) continue;
      const auto inode = inodeOf(path);
      if (!inode || std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) continue;
    }
    candidates.push_back({std::move(path), strippedName(name)});
  }
  if (candidates.empty()) return {};

  // Gathered first so that, of each snapshot's many entries, just those with a wanted name are
  // copied.
  NameSet wanted;
  for (const Candidate& candidate : candidates) wanted.insert(candidate.name);
  std::vector<Scan> scans;
  snapshots.eachSnapshot([&](const DiskScanKit::ScanSnapshot& snapshot) {
    Scan scan{snapshot.rootPath(), snapshot.date(), {}};
    std::string spare;
    for (const auto& [path, bytes] : snapshot.entries()) {
      const std::string_view last = lastComponent(path, spare);
      const auto name = wanted.find(last);
      if (name == wanted.end() || isTrashOrVolumePath(path)) continue;
      scan.found[*name].push_back({path, bytes});
    }
    // Added even when nothing was found in it: origin takes the absence of a name from a later
    // scan as evidence.
    scans.push_back(std::move(scan));
  });
  // Without snapshots nothing can be traced, so every candidate is unmatched and hasHistory is
  // false, which tells this case from a search that found nothing.
  if (scans.empty()) return Result{{}, static_cast<std::int64_t>(candidates.size()), false};

  Result result;
  result.hasHistory = true;
  for (const Candidate& candidate : candidates) {
    const auto values = resourceValues(candidate.path);
    // Files are not traced, only folders; a file goes straight to the unmatched count.
    auto found = values && values->isDirectory
                     ? origin(candidate.name, values->addedToDirectoryDate, scans, leftFree)
                     : std::nullopt;
    const auto inode = found ? inodeOf(candidate.path) : std::nullopt;
    std::optional<std::int64_t> bytes;
    if (inode) {
      // Several places offer no single recorded size to compare, so such a match is neither
      // measured nor rejected, and its bytes stay empty.
      if (const auto* one = std::get_if<EarlierRemoval::One>(&*found)) {
        bytes = measure(candidate.path);
        if (!bytes || !sizesAgree(one->bytes, *bytes)) found.reset();
      }
    }
    if (!found || !inode) {
      ++result.unmatched;
      continue;
    }
    result.matched.push_back({candidate.path, candidate.name, true, values->addedToDirectoryDate, std::move(*found),
                              bytes, inode});
  }
  // Latest arrivals come first. The stable sort keeps items with equal dates in the order the
  // Trash listed them.
  std::stable_sort(result.matched.begin(), result.matched.end(), [](const EarlierRemoval& a, const EarlierRemoval& b) {
    return a.trashed && (!b.trashed || *a.trashed > *b.trashed);
  });
  return result;
}

}  // namespace TrashKit::EarlierRemovals
