/*
 * Checks which folder changes SnapshotDiff reports between two snapshots of the same root, in what
 * order and with what sizes. Tables of small cases go through one helper that builds both
 * snapshots and compares the result with the expected list. A second, plainer implementation of
 * the same rules then serves as a model: random pairs of snapshots go through both, and the two
 * lists must be equal. A change to the rules therefore has to be made in the model as well as in
 * the tables.
 */
#include "diskscan/SnapshotDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>


namespace DiskScanKit {
// Found by argument lookup: failures show the changes, not their bytes.
void PrintTo(const SnapshotChange& change, std::ostream* out) {
  *out << change.path << " " << change.oldBytes << "->" << change.newBytes << " " << SnapshotChange::identifier(change.kind);
}
}  // namespace DiskScanKit

namespace {
using namespace DiskScanKit;
using Kind = SnapshotChange::Kind;
using Changes = std::vector<SnapshotChange>;
using Entries = ScanSnapshot::Entries;

// The negative of this value still fits in 64 bits, so -most can be written without overflow.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

// The snapshot's own rules apply here too: an entry below the minimum is dropped before any
// comparison sees it.
ScanSnapshot snap(Entries entries, std::vector<std::string> unread = {}, std::int64_t minimum = 0,
                  std::string root = "/R") {
  return ScanSnapshot({.rootPath = std::move(root),
                       .minimumBytes = minimum,
                       .entries = std::move(entries),
                       .unreadFolders = std::move(unread)});
}

// Two snapshots of "/R" and what their comparison (any change, at most 10) reports.
struct Case {
  const char* what;
  Entries earlier, later;
  Changes expected;
  // The defaults let a row leave these out when every folder could be read.
  std::vector<std::string> unreadEarlier = {}, unreadLater = {};
};

// The minimum change of 0 is treated as 1, so any difference counts. The trace names the row when
// one fails.
void expectReported(const Case& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(SnapshotDiff::changes(snap(c.earlier, c.unreadEarlier), snap(c.later, c.unreadLater), 0, 10), c.expected);
}

TEST(SnapshotPaths, DepthAndParent) {
  struct Row {
    const char* path;
    std::int64_t depth;
    std::optional<std::string_view> parent;
  };
  // Depth counts slashes, except that "/" alone is 0, so the trailing slash in "/a/" adds a level.
  // The parent is what stands before the last slash, or "/" when nothing does. "/" and a bare name
  // have none, which is what ends the walks upwards in the model.
  const Row rows[] = {
      {"/", 0, std::nullopt}, {"/a", 1, "/"},      {"/a/b", 2, "/a"},
      {"/a/", 2, "/a"},       {"a", 0, std::nullopt}, {"a/b", 1, "a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SnapshotPaths::depth(row.path), row.depth) << row.path;
    EXPECT_EQ(SnapshotPaths::parent(row.path), row.parent) << row.path;
  }
}

TEST(SnapshotChange, KindsByTheirIdentifiers) {
  for (const Kind kind : SnapshotChange::allKinds)
    EXPECT_EQ(SnapshotChange::kindNamed(SnapshotChange::identifier(kind)), kind);
  EXPECT_EQ(SnapshotChange::kindNamed("Grew"), std::nullopt);
  // The true difference is twice the largest value, so the result has to stop at the limit.
  EXPECT_EQ((SnapshotChange{"/x", -most, most, Kind::grew}.delta()), most) << "held at the limit";
}

TEST(SnapshotDiff, AttributesEachChangeToTheDeepestFolderThatExplainsIt) {
  // A folder's residual is its change minus what was already attributed below it, and it is
  // reported when that is at least half of its change. In the second row A grows by 200, B
  // explains 190, and the remaining 10 are too few. In the third A grows by 1,000, B explains 300,
  // and 700 are enough, so A appears with its full 1,000.
  const Case rows[] = {
      {"a new folder is reported once, not again for its new subfolder",
       {{"/R", 1000}},
       {{"/R", 1500}, {"/R/N", 500}, {"/R/N/S", 400}},
       {{"/R/N", 0, 500, Kind::appeared}}},
      {"a parent whose residual is less than half of its change stays quiet",
       {{"/R", 1000}, {"/R/A", 500}, {"/R/A/B", 100}},
       {{"/R", 1200}, {"/R/A", 700}, {"/R/A/B", 290}},
       {{"/R/A/B", 100, 290, Kind::grew}}},
      {"a parent with most of its change unexplained is reported with its full change",
       {{"/R", 1000}, {"/R/A", 500}, {"/R/A/B", 100}},
       {{"/R", 2000}, {"/R/A", 1500}, {"/R/A/B", 400}},
       {{"/R/A", 500, 1500, Kind::grew}, {"/R/A/B", 100, 400, Kind::grew}}},
      {"a shrinking child under a growing parent",
       {{"/R", 1000}, {"/R/A", 500}, {"/R/A/B", 400}},
       {{"/R", 2000}, {"/R/A", 1500}, {"/R/A/B", 100}},
       {{"/R/A", 500, 1500, Kind::grew}, {"/R/A/B", 400, 100, Kind::shrank}}},
      {"a folder gone with its parent is the parent's change",
       {{"/R", 1000}, {"/R/A", 600}, {"/R/A/B", 300}},
       {{"/R", 400}},
       {{"/R/A", 600, 0, Kind::disappeared}}},
      {"a folder unreadable later leaves both sides, and its parent counts without it",
       {{"/R", 2000}, {"/R/P", 1000}, {"/R/P/U", 300}, {"/R/P/U/deep", 200}},
       {{"/R", 2000}, {"/R/P", 900}},
       {{"/R/P", 700, 900, Kind::grew}},
       {},
       {"/R/P/U"}},
      {"unread folders inside unread folders count once",
       {{"/R", 1000}, {"/R/U", 300}, {"/R/U/V", 200}},
       {{"/R", 700}},
       {},
       {"/R/U/V"},
       {"/R/U"}},
      {"equal changes by path, unchanged folders never",
       {{"/R", 10}, {"/R/b", 5}, {"/R/a", 5}, {"/R/same", 3}},
       {{"/R", 12}, {"/R/b", 6}, {"/R/a", 6}, {"/R/same", 3}},
       {{"/R/a", 5, 6, Kind::grew}, {"/R/b", 5, 6, Kind::grew}}},
  };
  // In the row with P, the 300 bytes of U come off the earlier side, so P goes from 700 to 900. In
  // the row with U and V, taking off both would leave the root at 500; taking off U alone gives
  // 700 on both sides and no change.
  for (const Case& row : rows) expectReported(row);
}

TEST(SnapshotDiff, MinimumsLimitsAndRoots) {
  // The larger of the two minimums governs both sides. The earlier snapshot has already dropped
  // "grown" at 5,000,000, so it counts as new, and "small" is ignored although the later snapshot
  // recorded it.
  const ScanSnapshot earlier = snap({{"/R", 30'000'000}, {"/R/grown", 5'000'000}}, {}, 10'000'000);
  const ScanSnapshot later = snap({{"/R", 45'000'000}, {"/R/grown", 20'000'000}, {"/R/small", 5'000'000}}, {}, 1'000'000);
  EXPECT_EQ(SnapshotDiff::changes(earlier, later, 1'000'000, 10),
            (Changes{{"/R/grown", 0, 20'000'000, Kind::appeared}}))
      << "sizes below either minimum count as absent";

  // x, y and z grow by 1, 30 and 10 bytes while the root stays the same. A minimum change of 20
  // leaves y, and a limit of 2 keeps the two largest, y and z.
  const ScanSnapshot a = snap({{"/R", 10}, {"/R/x", 1}, {"/R/y", 50}, {"/R/z", 50}});
  const ScanSnapshot b = snap({{"/R", 10}, {"/R/x", 2}, {"/R/y", 80}, {"/R/z", 60}});
  EXPECT_EQ(SnapshotDiff::changes(a, b, -5, 10).size(), 3u) << "a minimum change below 2 is 1";
  EXPECT_EQ(SnapshotDiff::changes(a, b, 20, 10), (Changes{{"/R/y", 50, 80, Kind::grew}}));
  EXPECT_EQ(SnapshotDiff::changes(a, b, 1, 2), (Changes{{"/R/y", 50, 80, Kind::grew}, {"/R/z", 50, 60, Kind::grew}}));
  EXPECT_TRUE(SnapshotDiff::changes(a, b, 1, 0).empty());
  EXPECT_TRUE(SnapshotDiff::changes(a, snap({{"/S/y", 80}}, {}, 0, "/S"), 1, 10).empty()) << "other roots";
  // The three changes are y growing and x and z being gone. Had the roots been taken as different,
  // the list would be empty.
  EXPECT_EQ(SnapshotDiff::changes(a, snap({{"/R/y", 80}, {"/R", 10}}, {}, 0, "/R/"), 1, 10).size(), 3u)
      << "a trailing slash names the same root";
}

TEST(SnapshotDiff, SizesNearTheLimitsDoNotOverflow) {
  // Stored files may hold any 64-bit sizes: sums of changes and of unread folders must
  // be held at the limits, never wrap (the sanitizer build traps signed overflow).
  const ScanSnapshot earlier = snap({{"/R", 0}, {"/R/a", 0}, {"/R/b", 0}, {"/R/c", most}, {"/R/d", most}});
  const ScanSnapshot later = snap({{"/R", most}, {"/R/a", most}, {"/R/b", most}}, {"/R/c", "/R/d"});
  const Changes changes = SnapshotDiff::changes(earlier, later, 1, 10);
  EXPECT_EQ(changes, (Changes{{"/R/a", 0, most, Kind::grew}, {"/R/b", 0, most, Kind::grew}}));
}

// Linux stores names as bytes: "café" spelled composed and decomposed are two folders,
// whether one snapshot holds both or each holds one, as entries or as unread folders.
TEST(SnapshotDiff, SpellingsOfANameAreComparedByteForByte) {
  // The first spelling ends in one code point (C3 A9), the second in a plain e and a combining
  // accent (CC 81). They look the same but differ as bytes, and the second sorts first because e
  // is below C3.
  const std::string nfc = "/R/caf\xC3\xA9", nfd = "/R/cafe\xCC\x81";
  // In the row where one spelling was unread earlier, its 5 bytes come off the root, which then
  // grows from 995 to 1,176. The new twin explains 200 of that 181, and the residual of -19 is too
  // small to report. Matching the spellings to each other would have hidden the new folder
  // instead.
  const Case rows[] = {
      {"one spelling in each snapshot: one folder went, another came",
       {{"/R", 100}, {nfc, 40}},
       {{"/R", 100}, {nfd, 90}},
       {{nfd, 0, 90, Kind::appeared}, {nfc, 40, 0, Kind::disappeared}}},
      {"a folder unread earlier takes out only its own spelling; the other one appeared",
       {{"/R", 1000}, {nfc, 5}},
       {{"/R", 1176}, {nfd, 200}},
       {{nfd, 0, 200, Kind::appeared}},
       {nfc}},
      {"a folder unread later takes out only its own spelling; the other one is gone",
       {{"/R", 1200}, {nfd, 200}},
       {{"/R", 1005}, {nfc, 5}},
       {{nfd, 200, 0, Kind::disappeared}},
       {},
       {nfc}},
      {"growth in one twin is that twin's, not the parent's",
       {{"/R", 300}, {nfc, 100}, {nfd, 100}},
       {{"/R", 400}, {nfc, 100}, {nfd, 200}},
       {{nfd, 100, 200, Kind::grew}}},
      {"one twin unreadable later: nothing readable changed",
       {{"/R", 300}, {nfc, 100}, {nfd, 100}},
       {{"/R", 200}, {nfc, 100}},
       {},
       {},
       {nfd}},
      {"twins below twins stay with their own folder",
       {{"/R", 300}, {nfc, 150}, {nfc + "/x", 50}, {nfd, 100}},
       {{"/R", 300}, {nfc, 100}, {nfd, 150}, {nfd + "/x", 50}},
       {{nfd + "/x", 0, 50, Kind::appeared}, {nfc + "/x", 50, 0, Kind::disappeared}}},
      {"a twin named by an unread folder below it keeps its spellings apart",
       {{"/R", 300}, {nfc, 100}},
       {{"/R", 300}, {nfd, 100}},
       {{nfd, 0, 100, Kind::appeared}, {nfc, 100, 0, Kind::disappeared}},
       {},
       {nfc + "/u"}},
      {"the Kelvin sign and K are twins as well",
       {{"/R", 300}, {"/R/K", 100}, {"/R/\xE2\x84\xAA", 100}},
       {{"/R", 300}, {"/R/K", 50}, {"/R/\xE2\x84\xAA", 150}},
       {{"/R/K", 100, 50, Kind::shrank}, {"/R/\xE2\x84\xAA", 100, 150, Kind::grew}}},
  };
  for (const Case& row : rows) expectReported(row);
}

// The rules of the comparison written out plainly, on hash-free maps and path walks, as
// a model to hold the merge walk against.
class Model {
 public:
  // The model keeps pointers to the snapshots, so both must outlive it.
  Model(const ScanSnapshot& from, const ScanSnapshot& to) : sides_{&from, &to} {}

  Changes changes(std::int64_t minimumDelta, std::int64_t limit) {
    if (limit < 1) return {};
    // Snapshots taken with different minimums can be compared only from the larger one up: below
    // it, one side may simply not have recorded the folder.
    const std::int64_t threshold = std::max({std::int64_t{0}, sides_[0]->minimumBytes(), sides_[1]->minimumBytes()});
    const std::int64_t minimumChange = minimumDelta < 2 ? 1 : minimumDelta;
    std::map<std::string, std::int64_t> sizes[2];
    std::set<std::string> unread;
    for (int s = 0; s < 2; ++s) {
      for (const auto& [path, bytes] : sides_[s]->entries()) sizes[s][path] = bytes;
      for (const std::string& path : sides_[s]->unreadFolders()) unread.insert(path);
    }
    // An unread folder inside another is already part of the outer one's size. Keeping the
    // outermost ones prevents bytes from being taken off the ancestors twice.
    std::set<std::string> outer;
    for (const std::string& folder : unread)
      if (!hasAncestorIn(folder, unread)) outer.insert(folder);
    for (auto& side : sizes) {
      // Sizes are read from the untouched side while the subtraction goes into a copy, so the
      // result does not depend on the order of the unread folders.
      auto working = side;
      for (const std::string& folder : outer)
        if (side.contains(folder) && side[folder] >= 1)
          for (auto up = SnapshotPaths::parent(folder); up; up = SnapshotPaths::parent(*up))
            if (working.contains(std::string(*up))) working[std::string(*up)] -= side[folder];
      // Entries go after the ancestors have been reduced. The unread folder and all below it leave
      // both sides, even if one scan could read them.
      std::erase_if(working, [&](const auto& entry) { return outer.contains(entry.first) || hasAncestorIn(entry.first, outer); });
      side = working;
    }
    // An empty optional means that the folder is absent on that side, which is different from a
    // recorded size of 0.
    std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> rows;
    for (int s = 0; s < 2; ++s)
      for (const auto& [folder, bytes] : sizes[s])
        if (bytes >= threshold) (s == 0 ? rows[folder].first : rows[folder].second) = bytes;
    std::map<std::string, SnapshotChange> candidates;
    for (const auto& [folder, row] : rows) {
      const auto& [old, now] = row;
      // Equal sizes fall through to grew, but their delta of 0 is below the smallest possible
      // minimum change and is skipped two lines on.
      const Kind kind = !old ? Kind::appeared : !now ? Kind::disappeared : *now < *old ? Kind::shrank : Kind::grew;
      const SnapshotChange change{folder, old.value_or(0), now.value_or(0), kind};
      if (std::abs(change.delta()) < minimumChange) continue;
      // A folder that came or went together with its parent is covered by the parent's change.
      // This holds only if the parent's change is itself large enough to be a candidate; otherwise
      // the folder has to stand for itself.
      if (kind == Kind::appeared || kind == Kind::disappeared) {
        const auto up = SnapshotPaths::parent(folder);
        if (up && rows.contains(std::string(*up))) {
          const auto& [parentOld, parentNew] = rows[std::string(*up)];
          const bool same = kind == Kind::appeared ? !parentOld && parentNew : parentOld && !parentNew;
          if (same && std::abs(parentNew.value_or(0) - parentOld.value_or(0)) >= minimumChange) continue;
        }
      }
      candidates.emplace(folder, change);
    }
    std::vector<std::string> order;
    for (const auto& [folder, change] : candidates) order.push_back(folder);
    // Deepest folders come first, so every candidate below a folder has passed its bytes up before
    // the folder is judged. The sort is stable, which keeps equal depths in path order.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return SnapshotPaths::depth(a) > SnapshotPaths::depth(b);
    });
    std::map<std::string, std::int64_t> absorbed;
    std::vector<std::string> results;
    for (const std::string& folder : order) {
      // Children can move against the parent: if a child shrinks by 300 and the parent grows by
      // 1,000, the residual is 1,300.
      const std::int64_t delta = candidates.at(folder).delta(), residual = delta - absorbed[folder];
      const bool reported = std::abs(residual) >= minimumChange && 2 * std::abs(residual) >= std::abs(delta);
      // A reported folder accounts for its whole change towards the folders above it. A quiet one
      // hands on just what came from below, so its own small remainder still counts for an
      // ancestor.
      const std::int64_t passed = reported ? delta : absorbed[folder];
      // The amount goes to the nearest ancestor that is a candidate and no further, since that one
      // passes it on in its own turn.
      for (auto up = SnapshotPaths::parent(folder); up && passed != 0; up = SnapshotPaths::parent(*up))
        if (candidates.contains(std::string(*up))) {
          absorbed[std::string(*up)] += passed;
          break;
        }
      if (reported) results.push_back(folder);
    }
    // Largest change first regardless of direction, ties by path. The limit is applied afterwards,
    // so it cuts off the smallest changes.
    std::sort(results.begin(), results.end(), [&](const std::string& a, const std::string& b) {
      const std::int64_t ma = std::abs(candidates.at(a).delta()), mb = std::abs(candidates.at(b).delta());
      return ma != mb ? ma > mb : a < b;
    });
    Changes changes;
    for (const std::string& folder : results)
      if (static_cast<std::int64_t>(changes.size()) < limit) changes.push_back(candidates.at(folder));
    return changes;
  }

 private:
  static bool hasAncestorIn(const std::string& path, const std::set<std::string>& set) {
    // The walk starts at the parent, so a path that is itself in the set does not count as its own
    // ancestor.
    for (auto up = SnapshotPaths::parent(path); up; up = SnapshotPaths::parent(*up))
      if (set.contains(std::string(*up))) return true;
    return false;
  }

  // Index 0 is the earlier snapshot and 1 the later one, as in the arrays inside changes().
  const ScanSnapshot* sides_[2];
};

// Random pairs of snapshots of one tree, with names chosen to sort around "/" (" ", "-",
// "."), in two normalisations, as twins, and with unread folders, held against the model.
TEST(SnapshotDiff, AgreesWithTheModelOnRandomSnapshots) {
  // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a failing
  // round can be run again. pick uses a plain remainder because the library's distributions may
  // differ between platforms.
  std::mt19937 random(30);
  // A space, "-" and "." sort before "/", so "/R/a b" falls between "/R/a" and "/R/a/x". In plain
  // byte order a folder's contents therefore do not always follow it directly, which a walk over
  // sorted entries has to cope with.
  const std::vector<std::string> names = {"a", "a b", "a-", "a.x", "b", "caf\xC3\xA9", "cafe\xCC\x81",
                                          "K", "\xE2\x84\xAA"};
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 1500; ++round) {
    // Folders of one tree as (path, own bytes); the later scan changes some, drops
    // some, adds some and cannot read some.
    std::map<std::string, std::int64_t> own[2];
    std::function<void(const std::string&, int)> grow = [&](const std::string& folder, int depth) {
      own[0][folder] = 10 * pick(20);
      // Each folder gets up to three children, at most three levels below the root. A name drawn
      // twice leads to the same path, whose bytes are then drawn again. The root "/" is replaced
      // by nothing so that paths do not begin with two slashes.
      if (depth < 3)
        for (int i = 0, n = pick(4); i < n; ++i) grow((folder == "/" ? "" : folder) + "/" + names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))], depth + 1);
    };
    const std::string root = pick(5) == 0 ? "/" : "/R";
    grow(root, 0);
    std::vector<std::string> unread[2];
    for (const auto& [folder, bytes] : own[0]) {
      // Half of the folders stay as they are. The rest grow, vanish, become unread on one side,
      // gain a subfolder or lose half their bytes. The root always stays, since without it there
      // would be nothing to compare.
      const int fate = pick(10);
      if (folder == root || fate > 4) own[1][folder] = bytes;
      else if (fate == 0) own[1][folder] = bytes + 10 * pick(30);
      else if (fate == 1) continue;
      else if (fate == 2) unread[pick(2)].push_back(folder);
      else if (fate == 3) {
        own[1][folder] = bytes;
        own[1][folder + "/" + names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))]] = 10 * pick(30);
      } else own[1][folder] = bytes / 2;
    }
    if (pick(4) == 0) {
      // The later scan spells every "café" decomposed (as if the folders were renamed).
      const auto respelled = [&](std::string path) {
        // The loop ends because the decomposed spelling does not contain the composed one.
        for (std::size_t at; (at = path.find(names[5])) != std::string::npos;) path.replace(at, names[5].size(), names[6]);
        return path;
      };
      std::map<std::string, std::int64_t> renamed;
      for (const auto& [folder, bytes] : own[1]) renamed[respelled(folder)] = bytes;
      own[1] = renamed;
      // The unread paths must be renamed along with the entries, or they would name folders that
      // the later scan does not have.
      for (std::string& folder : unread[1]) folder = respelled(folder);
    }
    ScanSnapshot::Entries entries[2];
    for (int s = 0; s < 2; ++s) {
      // Totals up the tree; nothing is recorded below a folder that is gone or unread.
      for (const auto& [folder, bytes] : own[s]) {
        bool hidden = false;
        // Ancestors shorter than the root are not checked for being missing: with the root "/R",
        // the walk also reaches "/", which is never part of the tree.
        for (auto up = SnapshotPaths::parent(folder); up && !hidden; up = SnapshotPaths::parent(*up))
          hidden = (!own[s].contains(std::string(*up)) && std::string(*up).size() >= root.size()) ||
                   std::count(unread[s].begin(), unread[s].end(), std::string(*up)) > 0;
        if (hidden || std::count(unread[s].begin(), unread[s].end(), folder) > 0) continue;
        // Each folder adds its own bytes to itself and to every ancestor down to the root's
        // length, so the entries become totals like those of a real scan. Bytes of hidden or
        // unread folders were skipped above and reach no total.
        for (std::optional<std::string_view> at = folder; at; at = SnapshotPaths::parent(*at)) {
          if (std::string(*at).size() < root.size()) break;
          entries[s][std::string(*at)] += bytes;
        }
      }
    }
    const std::int64_t minimum = pick(3) == 0 ? 30 : 0;
    const ScanSnapshot earlier(
        {.rootPath = root, .minimumBytes = minimum, .entries = entries[0], .unreadFolders = unread[0]});
    const ScanSnapshot later({.rootPath = root,
                              .date = Platform::Date(1),
                              .minimumBytes = pick(2) * minimum,
                              .entries = entries[1],
                              .unreadFolders = unread[1]});
    const std::int64_t minimumDelta = std::vector<std::int64_t>{0, 10, 40, 100}[static_cast<std::size_t>(pick(4))];
    // The small limit tests the order of the changes as well, because a wrong order would cut off
    // the wrong ones.
    const std::int64_t limit = pick(4) == 0 ? 2 : 100;
    SCOPED_TRACE(testing::Message() << "round " << round);
    // The test stops at the first disagreement, and the trace gives its round.
    ASSERT_EQ(SnapshotDiff::changes(earlier, later, minimumDelta, limit),
              Model(earlier, later).changes(minimumDelta, limit));
  }
}

}  // namespace
