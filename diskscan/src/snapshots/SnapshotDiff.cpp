#include "diskscan/SnapshotDiff.h"

#include <algorithm>
#include <limits>

#include "snapshots/SnapshotKeys.h"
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

using Kind = SnapshotChange::Kind;
using SnapshotKeys::Keyed;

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

// One snapshot's entries in key order: the map's order, with its respelled entries
// passed over there and merged in at their keys.
class EntriesByKey {
 public:
  explicit EntriesByKey(const SnapshotKeys::Side& side)
      : at_(side.entries->begin()),
        end_(side.entries->end()),
        skip_(side.respelledInOrder.begin()),
        skipEnd_(side.respelledInOrder.end()),
        respelled_(side.respelled.begin()),
        respelledEnd_(side.respelled.end()) {
    settle();
  }

  bool done() const { return done_; }
  std::string_view key() const { return key_; }
  std::string_view path() const { return fromMap_ ? std::string_view(at_->first) : respelled_->path; }
  std::int64_t bytes() const { return fromMap_ ? at_->second : respelled_->bytes; }
  bool canonical() const { return fromMap_ || respelled_->canonical; }

  void next() {
    if (fromMap_)
      ++at_;
    else
      ++respelled_;
    settle();
  }

 private:
  void settle() {
    while (at_ != end_ && skip_ != skipEnd_ && at_ == *skip_) ++at_, ++skip_;
    const bool inMap = at_ != end_, inRespelled = respelled_ != respelledEnd_;
    done_ = !inMap && !inRespelled;
    fromMap_ = inMap && (!inRespelled || std::string_view(at_->first) < respelled_->key);
    if (!done_) key_ = fromMap_ ? std::string_view(at_->first) : std::string_view(respelled_->key);
  }

  ScanSnapshot::Entries::const_iterator at_, end_;
  std::vector<ScanSnapshot::Entries::const_iterator>::const_iterator skip_, skipEnd_;
  std::vector<Keyed>::const_iterator respelled_, respelledEnd_;
  std::string_view key_;
  bool done_ = true;
  bool fromMap_ = false;
};

// What leaving the unread folders out takes from the size of one folder in each snapshot.
struct Taken {
  std::string_view key;
  std::int64_t earlier = 0;
  std::int64_t later = 0;
};

// The outermost unread folders of both snapshots, by key, and what they take from the
// folders above them: each one, with everything inside it, leaves both snapshots, and the
// folders above it lose its recorded size in each.
struct Unread {
  std::vector<std::string_view> outermost;
  std::vector<Taken> taken;
};

Unread unread(const SnapshotKeys::Sides& sides) {
  Unread result;
  std::vector<std::string_view> all;
  for (const SnapshotKeys::Side* side : {&sides.earlier, &sides.later})
    for (const Keyed& folder : side->unread) all.push_back(folder.key);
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
    const std::int64_t earlier = sides.earlier.bytes(folder).value_or(0);
    const std::int64_t later = sides.later.bytes(folder).value_or(0);
    if (earlier < 1 && later < 1) continue;
    for (auto up = SnapshotPaths::parent(folder); up; up = SnapshotPaths::parent(*up))
      taken.push_back({*up, std::max<std::int64_t>(earlier, 0), std::max<std::int64_t>(later, 0)});
  }
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.key < b.key; });
  for (const Taken& one : taken) {
    if (result.taken.empty() || result.taken.back().key != one.key) result.taken.push_back({one.key});
    result.taken.back().earlier = plus(result.taken.back().earlier, one.earlier);
    result.taken.back().later = plus(result.taken.back().later, one.later);
  }
  return result;
}

// A folder that may be proposed as a change.
struct Candidate {
  std::string_view key;
  std::string_view path;  // as the later snapshot spells it, when it holds the folder
  std::int64_t oldBytes;
  std::int64_t newBytes;
  std::int64_t absorbed = 0;  // the part of its change that candidates below explain
  std::int32_t above;         // the nearest candidate above, or -1
  Kind kind;
  bool canonical;
};

// A folder the walk has met whose contents may still follow.
struct Open {
  std::string_view key;
  bool unread;  // everything inside leaves both snapshots
  std::optional<std::int64_t> old, now;
  std::int32_t candidate;  // the nearest candidate at or above, or -1
};

// One folder as both snapshots hold it, with its sizes once unread folders are left out
// and sizes below the threshold count as absent.
struct Folder {
  std::string_view key;
  std::string_view path;
  std::optional<std::int64_t> old, now;
  bool canonical = true;
  bool unread = false;
};

// Walks both snapshots' folders in key order, which puts every folder before the folders
// inside it, and proposes the candidates. `open_` holds the folders met whose contents may
// still follow (each one a prefix of the next), so each folder finds its parent, the
// nearest candidate above it and any unread folder holding it without a look-up.
class Walk {
 public:
  explicit Walk(std::int64_t minimumChange) : minimumChange_(minimumChange) {}

  void meet(const Folder& folder) {
    while (!open_.empty() && !mayStillHold(open_.back().key, folder.key)) open_.pop_back();
    // Every folder still open begins this one, followed by a byte up to "/"; those
    // followed by "/" (and "/" itself) are the folders above it (SnapshotPaths::parent).
    const Open* above = nullptr;
    for (auto at = open_.rbegin(); at != open_.rend() && !above; ++at)
      if (!at->key.empty() && (folder.key[at->key.size()] == '/' || at->key == "/")) above = &*at;
    if (above && above->unread) return;
    if (folder.unread) {
      open_.push_back({folder.key, true, std::nullopt, std::nullopt, -1});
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
      if (magnitude(minus(newBytes, oldBytes)) >= minimumChange_ && !insideParentOfSameKind(kind, folder.key, above)) {
        candidate = static_cast<std::int32_t>(candidates_.size());
        candidates_.push_back(
            {folder.key, folder.path, oldBytes, newBytes, 0, aboveCandidate, kind, folder.canonical});
      }
    }
    open_.push_back({folder.key, false, folder.old, folder.now, candidate});
  }

  std::vector<Candidate>& candidates() { return candidates_; }

 private:
  // An appearance or disappearance inside a parent that itself appeared or disappeared by
  // at least the minimum change is the parent's change, not one of its own. `above` is
  // the nearest folder above that the walk has met.
  bool insideParentOfSameKind(Kind kind, std::string_view key, const Open* above) const {
    if (kind != Kind::appeared && kind != Kind::disappeared) return false;
    if (!above || above->key != SnapshotPaths::parent(key) || (!above->old && !above->now)) return false;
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

// Candidates by the size of their change, larger first, then by path (as text).
bool listedBefore(const Candidate& a, const Candidate& b) {
  const std::int64_t ma = magnitude(minus(a.newBytes, a.oldBytes)), mb = magnitude(minus(b.newBytes, b.oldBytes));
  if (ma != mb) return ma > mb;
  if (a.canonical && b.canonical) return a.key < b.key;
  return Platform::canonicalCompare(a.key, b.key) < 0;
}

}  // namespace

std::vector<SnapshotChange> changes(const ScanSnapshot& from, const ScanSnapshot& to, std::int64_t minimumDelta,
                                    std::int64_t limit) {
  if (limit < 1) return {};
  if (Platform::PathText::standardizingPath(from.rootPath()) != Platform::PathText::standardizingPath(to.rootPath()))
    return {};
  const std::int64_t threshold = std::max({std::int64_t{0}, from.minimumBytes(), to.minimumBytes()});
  const std::int64_t minimumChange = minimumDelta < 2 ? 1 : minimumDelta;

  const SnapshotKeys::Sides sides = SnapshotKeys::keyed(from, to);
  const Unread left = unread(sides);

  // Both snapshots merged by key, with the unread folders among them.
  Walk walk(minimumChange);
  EntriesByKey earlier(sides.earlier), later(sides.later);
  auto outer = left.outermost.begin();
  auto taken = left.taken.begin();
  for (;;) {
    std::optional<std::string_view> next;
    const auto consider = [&next](std::string_view key) {
      if (!next || key < *next) next = key;
    };
    if (!earlier.done()) consider(earlier.key());
    if (!later.done()) consider(later.key());
    if (outer != left.outermost.end()) consider(*outer);
    if (!next) break;
    const std::string_view key = *next;

    Folder folder;
    folder.key = key;
    if (!earlier.done() && earlier.key() == key) {
      folder.old = earlier.bytes();
      folder.path = earlier.path();
      folder.canonical = earlier.canonical();
      earlier.next();
    }
    if (!later.done() && later.key() == key) {
      folder.now = later.bytes();
      folder.path = later.path();
      folder.canonical = later.canonical();
      later.next();
    }
    if (outer != left.outermost.end() && *outer == key) {
      folder.unread = true;
      ++outer;
    }
    while (taken != left.taken.end() && taken->key < key) ++taken;
    if (taken != left.taken.end() && taken->key == key) {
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
