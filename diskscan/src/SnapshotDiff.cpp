#include "diskscan/SnapshotDiff.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "platform/PathText.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {

namespace SnapshotPaths {

std::int64_t depth(std::string_view path) {
  if (path == "/") return 0;
  return static_cast<std::int64_t>(std::count(path.begin(), path.end(), '/'));
}

std::optional<std::string_view> parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash != 0) return path.substr(0, slash);
  if (path.size() >= 2) return path.substr(0, 1);
  return std::nullopt;
}

}  // namespace SnapshotPaths

namespace SnapshotDiff {
namespace {

// Sums and differences of sizes from stored files could pass the 64-bit limits; they
// are held there instead of wrapping.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? most : least;
}

std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? most : least;
}

std::int64_t magnitude(std::int64_t a) { return a == least ? most : (a < 0 ? -a : a); }

// Paths are keyed by their canonical (NFC) form, so that two spellings of one folder
// are one folder; the reported path is the spelling a snapshot recorded.
// Looked up by string_view as well, so that walking up a path allocates nothing.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};
template <class Value>
using PathMap = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;
using Sizes = PathMap<std::int64_t>;

struct Row {
  std::optional<std::int64_t> old;
  std::optional<std::int64_t> now;
};
using Rows = PathMap<Row>;

template <class Body>
void eachAncestor(std::string_view path, Body&& body) {
  for (auto up = SnapshotPaths::parent(path); up; up = SnapshotPaths::parent(*up))
    if (!body(*up)) return;
}

template <class Set>
bool hasAncestorIn(std::string_view path, const Set& set) {
  bool found = false;
  eachAncestor(path, [&](std::string_view up) {
    found = set.contains(up);
    return !found;
  });
  return found;
}

PathSet outermost(const PathSet& paths) {
  PathSet result;
  for (const std::string& path : paths)
    if (!hasAncestorIn(path, paths)) result.insert(path);
  return result;
}

// The sizes as if the unread folders had never been there: each one and everything
// inside it goes, and the folders above it shrink by its recorded size.
Sizes leavingOut(const PathSet& folders, const Sizes& sizes) {
  Sizes working = sizes;
  for (const std::string& folder : folders) {
    const auto found = sizes.find(folder);
    if (found == sizes.end() || found->second < 1) continue;
    eachAncestor(folder, [&](std::string_view up) {
      if (const auto above = working.find(up); above != working.end())
        above->second = minus(above->second, found->second);
      return true;
    });
  }
  std::erase_if(working, [&](const auto& entry) {
    return folders.contains(entry.first) || hasAncestorIn(entry.first, folders);
  });
  return working;
}

SnapshotChange::Kind kindOf(const Row& row) {
  if (!row.old) return SnapshotChange::Kind::appeared;
  if (!row.now) return SnapshotChange::Kind::disappeared;
  return *row.now < *row.old ? SnapshotChange::Kind::shrank : SnapshotChange::Kind::grew;
}

// An appearance or disappearance inside a parent that itself appeared or disappeared by
// at least `threshold` is the parent's change, not a change of its own.
bool isInsideParentOfSameKind(SnapshotChange::Kind kind, std::string_view path, const Rows& sizes,
                              std::int64_t threshold) {
  if (kind != SnapshotChange::Kind::appeared && kind != SnapshotChange::Kind::disappeared) return false;
  const auto up = SnapshotPaths::parent(path);
  if (!up) return false;
  const auto found = sizes.find(*up);
  if (found == sizes.end()) return false;
  const Row& parent = found->second;
  if (magnitude(minus(parent.now.value_or(0), parent.old.value_or(0))) < threshold) return false;
  if (kind == SnapshotChange::Kind::appeared) return !parent.old && parent.now;
  return parent.old && !parent.now;
}

struct Candidate {
  const std::string* key;
  SnapshotChange change;
};

// The nearest folder above `path` that has a candidate, reported or not.
Candidate* nearestCandidate(std::string_view path, std::unordered_map<std::string_view, Candidate*>& candidates) {
  Candidate* found = nullptr;
  eachAncestor(path, [&](std::string_view up) {
    const auto hit = candidates.find(up);
    if (hit != candidates.end()) found = hit->second;
    return found == nullptr;
  });
  return found;
}

// The entries keyed canonically, with the spelling of each key.
Sizes keyed(const ScanSnapshot::Entries& entries, PathMap<const std::string*>& spellings) {
  Sizes sizes;
  sizes.reserve(entries.size());
  for (const auto& [path, bytes] : entries) {
    std::string key = Platform::canonicalKey(path);
    spellings[key] = &path;
    sizes[std::move(key)] = bytes;
  }
  return sizes;
}

}  // namespace

std::vector<SnapshotChange> changes(const ScanSnapshot& from, const ScanSnapshot& to, std::int64_t minimumDelta,
                                    std::int64_t limit) {
  if (limit < 1) return {};
  if (Platform::PathText::standardizingPath(from.rootPath()) != Platform::PathText::standardizingPath(to.rootPath()))
    return {};
  const std::int64_t threshold = std::max({std::int64_t{0}, from.minimumBytes(), to.minimumBytes()});
  const std::int64_t minimumChange = minimumDelta < 2 ? 1 : minimumDelta;

  // The later snapshot's spelling of a path wins, so it is entered last.
  PathMap<const std::string*> spellings;
  Sizes earlier = keyed(from.entries(), spellings);
  Sizes later = keyed(to.entries(), spellings);

  PathSet unread;
  for (const ScanSnapshot* snapshot : {&from, &to})
    for (const std::string& path : snapshot->unreadFolders()) unread.insert(Platform::canonicalKey(path));
  if (const auto outer = outermost(unread); !outer.empty()) {
    earlier = leavingOut(outer, earlier);
    later = leavingOut(outer, later);
  }

  Rows sizes;
  sizes.reserve(std::max(earlier.size(), later.size()));
  for (const auto& [path, bytes] : earlier)
    if (bytes >= threshold) sizes[path].old = bytes;
  for (const auto& [path, bytes] : later)
    if (bytes >= threshold) sizes[path].now = bytes;

  std::vector<Candidate> candidates;
  for (auto& [path, row] : sizes) {
    const SnapshotChange::Kind kind = kindOf(row);
    SnapshotChange change{*spellings.at(path), row.old.value_or(0), row.now.value_or(0), kind};
    if (magnitude(change.delta()) < minimumChange) continue;
    if (isInsideParentOfSameKind(kind, path, sizes, minimumChange)) continue;
    candidates.push_back({&path, std::move(change)});
  }
  // Deepest first, so that a folder's absorbed amount is complete when its turn comes.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const std::int64_t da = SnapshotPaths::depth(*a.key), db = SnapshotPaths::depth(*b.key);
    if (da != db) return da > db;
    return *a.key < *b.key;
  });
  std::unordered_map<std::string_view, Candidate*> byPath;
  byPath.reserve(candidates.size());
  for (Candidate& candidate : candidates) byPath.emplace(*candidate.key, &candidate);

  std::unordered_map<const Candidate*, std::int64_t> absorbed;
  std::vector<const Candidate*> results;
  for (const Candidate& candidate : candidates) {
    const std::int64_t delta = candidate.change.delta();
    const auto found = absorbed.find(&candidate);
    const std::int64_t explained = found == absorbed.end() ? 0 : found->second;
    const std::int64_t residual = magnitude(minus(delta, explained));
    // Twice the residual at least the whole change, without doubling anything.
    const bool reported = residual >= minimumChange && residual >= magnitude(delta) - residual;
    const std::int64_t passed = reported ? delta : explained;
    if (passed != 0)
      if (Candidate* above = nearestCandidate(*candidate.key, byPath)) absorbed[above] = plus(absorbed[above], passed);
    if (reported) results.push_back(&candidate);
  }

  std::sort(results.begin(), results.end(), [](const Candidate* a, const Candidate* b) {
    const std::int64_t ma = magnitude(a->change.delta()), mb = magnitude(b->change.delta());
    if (ma != mb) return ma > mb;
    return *a->key < *b->key;
  });
  if (results.size() > static_cast<std::size_t>(limit)) results.resize(static_cast<std::size_t>(limit));
  std::vector<SnapshotChange> changes;
  changes.reserve(results.size());
  for (const Candidate* result : results) changes.push_back(result->change);
  return changes;
}

}  // namespace SnapshotDiff
}  // namespace DiskScanKit
