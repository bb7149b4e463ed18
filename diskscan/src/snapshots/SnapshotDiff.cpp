#include "diskscan/SnapshotDiff.h"

#include <algorithm>
#include <limits>

#include "platform/PathText.h"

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

using Kind = SnapshotChange::Kind;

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

// Whether a path that follows `path` in byte order can still lie below `above`, given
// that `path` itself follows `above`. Everything below a folder "x" sorts before "x0"
// ("0" follows "/"), and only "x" followed by a byte up to "/" sorts between the two; "/"
// holds every absolute path.
bool mayStillHold(std::string_view above, std::string_view path) {
  return path.size() > above.size() && path.starts_with(above) && (path[above.size()] <= '/' || above == "/");
}

// What leaving the unread folders out takes from the size of one folder in each snapshot.
struct Taken {
  std::string_view path;
  std::int64_t earlier = 0;
  std::int64_t later = 0;
};

// The outermost unread folders of both snapshots, in order, and what they take from the
// folders above them: each one, with everything inside it, leaves both snapshots, and the
// folders above it lose its recorded size in each.
struct Unread {
  std::vector<std::string_view> outermost;
  std::vector<Taken> taken;
};

std::optional<std::int64_t> recorded(const ScanSnapshot::Entries& entries, std::string_view path) {
  const auto entry = entries.find(std::string(path));
  return entry == entries.end() ? std::nullopt : std::optional<std::int64_t>(entry->second);
}

Unread unread(const ScanSnapshot& earlier, const ScanSnapshot& later) {
  Unread result;
  std::vector<std::string_view> all;
  for (const ScanSnapshot* side : {&earlier, &later})
    for (const std::string& folder : side->unreadFolders()) all.push_back(folder);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (const std::string_view folder : all) {
    bool inside = false;
    for (auto up = SnapshotPaths::parent(folder); up && !inside; up = SnapshotPaths::parent(*up))
      inside = std::binary_search(all.begin(), all.end(), *up);
    if (!inside) result.outermost.push_back(folder);
  }

  std::vector<Taken> taken;
  for (const std::string_view folder : result.outermost) {
    const std::int64_t before = recorded(earlier.entries(), folder).value_or(0);
    const std::int64_t after = recorded(later.entries(), folder).value_or(0);
    if (before < 1 && after < 1) continue;
    for (auto up = SnapshotPaths::parent(folder); up; up = SnapshotPaths::parent(*up))
      taken.push_back({*up, std::max<std::int64_t>(before, 0), std::max<std::int64_t>(after, 0)});
  }
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.path < b.path; });
  for (const Taken& one : taken) {
    if (result.taken.empty() || result.taken.back().path != one.path) result.taken.push_back({one.path});
    result.taken.back().earlier = plus(result.taken.back().earlier, one.earlier);
    result.taken.back().later = plus(result.taken.back().later, one.later);
  }
  return result;
}

// A folder that may be proposed as a change.
struct Candidate {
  std::string_view path;
  std::int64_t oldBytes;
  std::int64_t newBytes;
  std::int64_t absorbed = 0;  // the part of its change that candidates below explain
  std::int32_t above;         // the nearest candidate above, or -1
  Kind kind;
};

// A folder the walk has met whose contents may still follow.
struct Open {
  std::string_view path;
  bool unread;  // everything inside leaves both snapshots
  std::optional<std::int64_t> old, now;
  std::int32_t candidate;  // the nearest candidate at or above, or -1
};

// One folder as both snapshots hold it, with its sizes once unread folders are left out
// and sizes below the threshold count as absent.
struct Folder {
  std::string_view path;
  std::optional<std::int64_t> old, now;
  bool unread = false;
};

// Walks both snapshots' folders in path order (bytes), which puts every folder before the folders
// inside it, and proposes the candidates. `open_` holds the folders met whose contents may
// still follow (each one a prefix of the next), so each folder finds its parent, the
// nearest candidate above it and any unread folder holding it without a look-up.
class Walk {
 public:
  explicit Walk(std::int64_t minimumChange) : minimumChange_(minimumChange) {}

  void meet(const Folder& folder) {
    while (!open_.empty() && !mayStillHold(open_.back().path, folder.path)) open_.pop_back();
    // Every folder still open begins this one, followed by a byte up to "/"; those
    // followed by "/" (and "/" itself) are the folders above it (SnapshotPaths::parent).
    const Open* above = nullptr;
    for (auto at = open_.rbegin(); at != open_.rend() && !above; ++at)
      if (!at->path.empty() && (folder.path[at->path.size()] == '/' || at->path == "/")) above = &*at;
    if (above && above->unread) return;
    if (folder.unread) {
      open_.push_back({folder.path, true, std::nullopt, std::nullopt, -1});
      return;
    }
    const std::int32_t aboveCandidate = above ? above->candidate : -1;
    std::int32_t candidate = aboveCandidate;
    if (folder.old || folder.now) {
      const Kind kind = !folder.old ? Kind::appeared
                        : !folder.now ? Kind::disappeared
                        : *folder.now < *folder.old ? Kind::shrank
                                                    : Kind::grew;
      const std::int64_t oldBytes = folder.old.value_or(0), newBytes = folder.now.value_or(0);
      if (magnitude(minus(newBytes, oldBytes)) >= minimumChange_ && !insideParentOfSameKind(kind, folder.path, above)) {
        candidate = static_cast<std::int32_t>(candidates_.size());
        candidates_.push_back({folder.path, oldBytes, newBytes, 0, aboveCandidate, kind});
      }
    }
    open_.push_back({folder.path, false, folder.old, folder.now, candidate});
  }

  std::vector<Candidate>& candidates() { return candidates_; }

 private:
  // An appearance or disappearance inside a parent that itself appeared or disappeared by
  // at least the minimum change is the parent's change, not one of its own. `above` is
  // the nearest folder above that the walk has met.
  bool insideParentOfSameKind(Kind kind, std::string_view path, const Open* above) const {
    if (kind != Kind::appeared && kind != Kind::disappeared) return false;
    if (!above || above->path != SnapshotPaths::parent(path) || (!above->old && !above->now)) return false;
    if (magnitude(minus(above->now.value_or(0), above->old.value_or(0))) < minimumChange_) return false;
    if (kind == Kind::appeared) return !above->old && above->now;
    return above->old && !above->now;
  }

  std::int64_t minimumChange_;
  std::vector<Open> open_;
  std::vector<Candidate> candidates_;
};

std::optional<std::int64_t> atLeast(std::optional<std::int64_t> bytes, std::int64_t threshold) {
  return bytes && *bytes >= threshold ? bytes : std::nullopt;
}

// Candidates by the size of their change, larger first, then by path (bytes, which is
// Unicode scalar order for UTF-8).
bool listedBefore(const Candidate& a, const Candidate& b) {
  const std::int64_t ma = magnitude(minus(a.newBytes, a.oldBytes)), mb = magnitude(minus(b.newBytes, b.oldBytes));
  if (ma != mb) return ma > mb;
  return a.path < b.path;
}

}  // namespace

std::vector<SnapshotChange> changes(const ScanSnapshot& from, const ScanSnapshot& to, std::int64_t minimumDelta,
                                    std::int64_t limit) {
  if (limit < 1) return {};
  if (Platform::PathText::standardizingPath(from.rootPath()) != Platform::PathText::standardizingPath(to.rootPath()))
    return {};
  const std::int64_t threshold = std::max({std::int64_t{0}, from.minimumBytes(), to.minimumBytes()});
  const std::int64_t minimumChange = minimumDelta < 2 ? 1 : minimumDelta;

  const Unread left = unread(from, to);

  // Both snapshots merged by path, with the unread folders among them.
  Walk walk(minimumChange);
  auto earlier = from.entries().begin(), later = to.entries().begin();
  const auto earlierEnd = from.entries().end(), laterEnd = to.entries().end();
  auto outer = left.outermost.begin();
  auto taken = left.taken.begin();
  for (;;) {
    std::optional<std::string_view> next;
    const auto consider = [&next](std::string_view path) {
      if (!next || path < *next) next = path;
    };
    if (earlier != earlierEnd) consider(earlier->first);
    if (later != laterEnd) consider(later->first);
    if (outer != left.outermost.end()) consider(*outer);
    if (!next) break;

    Folder folder;
    folder.path = *next;
    if (earlier != earlierEnd && earlier->first == folder.path) folder.old = (earlier++)->second;
    if (later != laterEnd && later->first == folder.path) folder.now = (later++)->second;
    if (outer != left.outermost.end() && *outer == folder.path) {
      folder.unread = true;
      ++outer;
    }
    while (taken != left.taken.end() && taken->path < folder.path) ++taken;
    if (taken != left.taken.end() && taken->path == folder.path) {
      if (folder.old) folder.old = minus(*folder.old, taken->earlier);
      if (folder.now) folder.now = minus(*folder.now, taken->later);
    }
    folder.old = atLeast(folder.old, threshold);
    folder.now = atLeast(folder.now, threshold);
    walk.meet(folder);
  }

  // Every folder comes after the folders above it, so taking the candidates from the
  // last one back settles everything below a candidate before the candidate itself.
  std::vector<Candidate>& candidates = walk.candidates();
  std::vector<const Candidate*> results;
  for (std::size_t i = candidates.size(); i-- > 0;) {
    Candidate& candidate = candidates[i];
    const std::int64_t delta = minus(candidate.newBytes, candidate.oldBytes);
    const std::int64_t residual = magnitude(minus(delta, candidate.absorbed));
    // Twice the residual at least the whole change, without doubling anything.
    const bool reported = residual >= minimumChange && residual >= magnitude(delta) - residual;
    const std::int64_t passed = reported ? delta : candidate.absorbed;
    if (passed != 0 && candidate.above >= 0) {
      std::int64_t& above = candidates[static_cast<std::size_t>(candidate.above)].absorbed;
      above = plus(above, passed);
    }
    if (reported) results.push_back(&candidate);
  }

  const std::size_t listed = std::min(results.size(), static_cast<std::size_t>(limit));
  std::partial_sort(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(listed), results.end(),
                    [](const Candidate* a, const Candidate* b) { return listedBefore(*a, *b); });
  std::vector<SnapshotChange> changes;
  changes.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) {
    const Candidate& result = *results[i];
    changes.push_back({std::string(result.path), result.oldBytes, result.newBytes, result.kind});
  }
  return changes;
}

}  // namespace SnapshotDiff
}  // namespace DiskScanKit
