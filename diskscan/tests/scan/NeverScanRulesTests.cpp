/*
 * Checks what the duplicate search leaves alone. The first test puts plain path strings to the
 * rules, which are built for one home folder, and asks which starting folders count as worth
 * entering. The second builds a small tree in memory and expects the search to apply such rules
 * while collecting candidates, along with a size limit and the skipping of hidden files.
 */
#include <gtest/gtest.h>

#include <set>

#include "TreeBuilding.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/NeverScanRules.h"

namespace {
using DiskScanKit::DuplicateFinder;
using DiskScanKit::NeverScanRules;
using TreeBuilding::add;

TEST(NeverScanRules, WholePathsOffLimits) {
  const NeverScanRules rules("/Users/u1/");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Users/u1/Library", true},
      {"/Users/u1/library/Caches", true},
      {"/Users/u2/Music/Music/Media", true},
      {"/System/Volumes/Data", true},
      {"/private/tmp/x", true},
      {"/Users/u1/.Trash", true},
      {"/Volumes/Disk/.Spotlight-V100", true},
      {"/Users/u1/Code/node_modules/x", true},
      {"/Users/u1/Code/PODS/x", true},
      {"/Users/u1/Pictures/Photos Library.photoslibrary", true},
      {"/Users/u1", false},
      {"/Users/u1/Music", false},
      {"/Users/Shared/Photos", false},
      {"/Users/Shared/Library", false},
      {"/Volumes/Disk", false},
      {"/Systems", false},
      {"/", false},
  };
  // Matching goes by whole path components and ignores case: library and PODS are caught, while
  // /Systems is not taken for /System.
  for (const auto& [path, excluded] : cases) EXPECT_EQ(rules.excludesEverything(path), excluded) << path;
  EXPECT_TRUE(DuplicateFinder::looksInside("/Users/u1", "/Users/u1"));
  EXPECT_TRUE(DuplicateFinder::looksInside("/", "/Users/u1"));
  EXPECT_FALSE(DuplicateFinder::looksInside("/Applications", "/Users/u1"));
  EXPECT_FALSE(DuplicateFinder::looksInside("/Users/u1/Work/Tool.app/Contents", "/Users/u1"));
  // A home deeper than usual moves its trees with it.
  EXPECT_TRUE(NeverScanRules("/Volumes/Data/Users/u1").excludesEverything("/Volumes/Data/Users/u1/Library/x"));
}

TEST(NeverScanRules, CandidatePathsOfAScannedTree) {
  const auto root = TreeBuilding::folder("");
  // The default size is well above the limit of 100 used below, so just the files given a size of
  // their own test that limit.
  const auto file = [](const DiskScanKit::FileNode::Ptr& folder, const char* name, std::int64_t bytes = 4096) {
    add(folder, name, false, bytes);
  };
  const auto system = add(root, "System", true);
  file(system, "kernel");
  file(add(root, "usr", true), "tool");
  const auto users = add(root, "Users", true);
  const auto u1 = add(users, "u1", true);
  file(add(u1, "Library", true), "prefs");
  file(add(u1, "Applications", true), "app");
  file(add(add(u1, "Music", true), "Music", true), "song");
  file(add(add(u1, "Movies", true), "TV", true), "show");
  const auto pictures = add(u1, "Pictures", true);
  // The checks at the end pick a.jpg and .DS_Store as children 0 and 1, so these two must stay
  // first.
  file(pictures, "a.jpg");
  file(pictures, ".DS_Store");
  file(pictures, "empty", 0);
  // With a limit of 100, a file of exactly 100 bytes is kept and one of 99 is dropped.
  file(pictures, "exact", 100);
  file(pictures, "small", 99);
  file(add(add(u1, "Code", true), "node_modules", true), "dep.js");
  file(add(add(add(u1, "Code", true), "deep", true), ".git", true), "object");
  file(add(u1, "Foo.app", true), "binary");
  file(add(add(users, "u2", true), "Library", true), "other");
  // Shared is not treated as a user's home, so its Library is an ordinary folder, while that of u2
  // is off limits.
  file(add(add(users, "Shared", true), "Library", true), "shared");
  file(add(add(root, "Volumes", true), "Disk", true), "b.jpg");

  // A file of no bytes in the tree may be another name of a file that the scan counted
  // under the name it met first: it is measured like the others.
  const std::vector<std::string> found = DuplicateFinder::candidatePaths(*root, 100, "/Users/u1");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"/Users/u1/Pictures/a.jpg", "/Users/u1/Pictures/empty", "/Users/u1/Pictures/exact",
                                   "/Users/Shared/Library/shared", "/Volumes/Disk/b.jpg"}));
  // The set above would hide a path returned twice; the length of the list itself shows it.
  EXPECT_EQ(found.size(), 5u);
  // A single file, a hidden one, and a root inside an excluded tree.
  EXPECT_EQ(DuplicateFinder::candidatePaths(*pictures->children()[0], 1, "/Users/u1"),
            std::vector<std::string>{"/Users/u1/Pictures/a.jpg"});
  EXPECT_TRUE(DuplicateFinder::candidatePaths(*pictures->children()[1], 1, "/Users/u1").empty());
  EXPECT_TRUE(DuplicateFinder::candidatePaths(*system, 1, "/Users/u1").empty());
}

}  // namespace
