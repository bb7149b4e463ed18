/*
 * Compares pairs of hand-made snapshots and checks which folders are reported as changed, with
 * what sizes and in what order. Each snapshot comes from snap(), which fixes everything a test
 * does not vary, and goes through SnapshotDiff::changes with a minimum change and a limit on the
 * results. The path and kind tests cover the helpers separately. Expected lists are compared
 * whole, so a wrong order fails as surely as a wrong size.
 */
#include "diskscan/SnapshotDiff.h"

#include <gtest/gtest.h>

#include <limits>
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

// The negation of this value also fits in 64 bits, so tests can write both extremes as -most and
// most.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

// The root must name the same folder in both snapshots for any change to come out, hence the
// shared default "/R".
ScanSnapshot snap(Entries entries, std::vector<std::string> unread = {}, std::int64_t minimum = 0,
                  std::string root = "/R") {
  return ScanSnapshot(std::move(root), Platform::Date(0), 0, minimum, std::move(entries), std::move(unread));
}

// Depth equals the number of slashes, except that "/" alone is 0; a trailing slash therefore
// counts, and "/a/" is 2 deep with parent "/a". A path without a slash has no parent.
TEST(SnapshotPaths, DepthAndParent) {
  struct Row {
    const char* path;
    std::int64_t depth;
    std::optional<std::string_view> parent;
  };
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
  // Identifiers are matched by exact case, and an unknown one gives no kind.
  EXPECT_EQ(SnapshotChange::kindNamed("Grew"), std::nullopt);
  // The true difference is twice the 64-bit maximum, so delta() must saturate.
  EXPECT_EQ((SnapshotChange{"/x", -most, most, Kind::grew}.delta()), most) << "held at the limit";
}

// A parent is reported when the part of its change that its children leave unexplained is large
// enough. With /R/A up 200 and /R/A/B up 190, the remaining 10 is under half of 200, so only B
// appears; with 1000 and 300, the remaining 700 brings A in too.
TEST(SnapshotDiff, AttributesEachChangeToTheDeepestFolderThatExplainsIt) {
  struct Row {
    const char* what;
    Entries earlier, later;
    Changes expected;
    // Rows that leave these out have every folder readable on both sides.
    std::vector<std::string> unreadEarlier = {}, unreadLater = {};
  };
  // Larger changes come first whatever their sign. In the unreadable row, P's earlier 1000 loses
  // U's 300, giving 700. In the nested row only U's 300 is taken from the root: 1000 becomes 700
  // and matches the later size, while also subtracting V's 200 would show a false change.
  const Row rows[] = {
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
      {"two spellings of one name are one folder, reported as the later one spells it",
       {{"/R", 100}, {"/R/caf\xC3\xA9", 40}},
       {{"/R", 100}, {"/R/cafe\xCC\x81", 90}},
       {{"/R/cafe\xCC\x81", 40, 90, Kind::grew}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The limit of 10 exceeds every expected list, so no row is cut short.
    EXPECT_EQ(SnapshotDiff::changes(snap(row.earlier, row.unreadEarlier), snap(row.later, row.unreadLater), 0, 10),
              row.expected);
  }
}

TEST(SnapshotDiff, MinimumsLimitsAndRoots) {
  const ScanSnapshot earlier = snap({{"/R", 30'000'000}, {"/R/grown", 5'000'000}}, {}, 10'000'000);
  const ScanSnapshot later = snap({{"/R", 45'000'000}, {"/R/grown", 20'000'000}, {"/R/small", 5'000'000}}, {}, 1'000'000);
  // The larger minimum, 10,000,000, applies to both sides: the earlier 5,000,000 of "grown"
  // becomes 0, and "small" drops out.
  EXPECT_EQ(SnapshotDiff::changes(earlier, later, 1'000'000, 10),
            (Changes{{"/R/grown", 0, 20'000'000, Kind::appeared}}))
      << "sizes below either minimum count as absent";

  // The changes are 1, 30 and 10 for x, y and z, and the root stays equal, so each threshold or
  // limit below selects a known subset.
  const ScanSnapshot a = snap({{"/R", 10}, {"/R/x", 1}, {"/R/y", 50}, {"/R/z", 50}});
  const ScanSnapshot b = snap({{"/R", 10}, {"/R/x", 2}, {"/R/y", 80}, {"/R/z", 60}});
  EXPECT_EQ(SnapshotDiff::changes(a, b, -5, 10).size(), 3u) << "a minimum change below 2 is 1";
  EXPECT_EQ(SnapshotDiff::changes(a, b, 20, 10), (Changes{{"/R/y", 50, 80, Kind::grew}}));
  EXPECT_EQ(SnapshotDiff::changes(a, b, 1, 2), (Changes{{"/R/y", 50, 80, Kind::grew}, {"/R/z", 50, 60, Kind::grew}}));
  EXPECT_TRUE(SnapshotDiff::changes(a, b, 1, 0).empty());
  EXPECT_TRUE(SnapshotDiff::changes(a, snap({{"/S/y", 80}}, {}, 0, "/S"), 1, 10).empty()) << "other roots";
  // Entry order does not matter here either; x and z have disappeared and y grew, which makes
  // three.
  EXPECT_EQ(SnapshotDiff::changes(a, snap({{"/R/y", 80}, {"/R", 10}}, {}, 0, "/R/"), 1, 10).size(), 3u)
      << "a trailing slash names the same root";
}

TEST(SnapshotDiff, SizesNearTheLimitsDoNotOverflow) {
  // Stored files may hold any 64-bit sizes: sums of changes and of unread folders must
  // be held at the limits, never wrap (the sanitizer build traps signed overflow).
  const ScanSnapshot earlier = snap({{"/R", 0}, {"/R/a", 0}, {"/R/b", 0}, {"/R/c", most}, {"/R/d", most}});
  // Subtracting c and d from the root, or adding up the changes of a and b, would each exceed 64
  // bits.
  const ScanSnapshot later = snap({{"/R", most}, {"/R/a", most}, {"/R/b", most}}, {"/R/c", "/R/d"});
  const Changes changes = SnapshotDiff::changes(earlier, later, 1, 10);
  EXPECT_EQ(changes, (Changes{{"/R/a", 0, most, Kind::grew}, {"/R/b", 0, most, Kind::grew}}));
}

}  // namespace
