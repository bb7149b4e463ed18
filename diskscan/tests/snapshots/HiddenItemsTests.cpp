/*
 * Checks the explanations given for known dot names and the search for dot-named items in a tree.
 * Explanations are looked up by name alone. The search walks a tree built in memory, reports the
 * topmost matches and sorts them by size; the limit cuts the list but not the totals.
 */
#include "diskscan/HiddenItems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TreeBuilding.h"

namespace {
using namespace DiskScanKit;
using TreeBuilding::add;

std::vector<std::string> names(const std::vector<FileNode::Ptr>& nodes) {
  std::vector<std::string> result;
  for (const FileNode::Ptr& node : nodes) result.emplace_back(node->name());
  return result;
}

TEST(HiddenItems, Explanations) {
  const auto finder = HiddenItems::explanation(".DS_Store");
  ASSERT_TRUE(finder);
  EXPECT_TRUE(finder->rebuildsItself);
  EXPECT_EQ(finder->summary,
            "Finder's view settings for this folder: icon positions, window size and sort order. Finder writes it "
            "again the next time the folder is opened.");
  EXPECT_EQ(HiddenItems::explanation(".zshrc"), HiddenItems::explanation(".profile")) << "one shared text";
  EXPECT_FALSE(HiddenItems::explanation(".ssh")->rebuildsItself);

  // Names that start with ._ share one text whatever follows, but the bare prefix has none.
  const auto appleDouble = HiddenItems::explanation("._Report.pdf");
  ASSERT_TRUE(appleDouble);
  EXPECT_TRUE(appleDouble->summary.starts_with("Finder information for the file with the same name minus the ._"));
  EXPECT_EQ(HiddenItems::explanation("._x"), appleDouble);
  // Lookup is case-sensitive, and an unknown dot name gets no text.
  for (const char* none : {".ds_store", "._", ".something", "DS_Store", ""})
    EXPECT_EQ(HiddenItems::explanation(none), std::nullopt) << none;

  int rebuilding = 0, known = 0;
  for (const char* name : {".Trashes", ".Trash", ".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100",
                           ".TemporaryItems", ".VolumeIcon.icns", ".DS_Store", ".localized", ".CFUserTextEncoding",
                           ".zshrc", ".zprofile", ".zshenv", ".zlogin", ".bashrc", ".bash_profile", ".profile",
                           ".zsh_history", ".bash_history", ".oh-my-zsh", ".ssh", ".gnupg", ".aws", ".kube", ".config",
                           ".cache", ".local", ".git", ".vscode", ".idea", ".build", ".docker", ".npm", ".nvm", ".next",
                           ".gradle", ".m2", ".sdkman", ".android", ".cargo", ".rustup", ".nuget", ".pub-cache",
                           ".cocoapods", ".conda", ".pyenv", ".venv", ".rbenv", ".gem"}) {
    const auto note = HiddenItems::explanation(name);
    ASSERT_TRUE(note) << name;
    known += 1;
    // Adds 1 for a true flag, so a flag changed on one of these names shows up in the total of 8.
    rebuilding += note->rebuildsItself;
  }
  EXPECT_EQ(known, 49);
  EXPECT_EQ(rebuilding, 8);
}

TEST(HiddenItems, FindsDotNamedItemsLargestFirstWithTotalsOverAll) {
  // A root named like a hidden item is not itself a match.
  auto home = TreeBuilding::folder("/Users/ada/.Trash");
  add(home, ".cache", true, 10'000);
  add(home, ".npm", true, 2'000);
  auto venv = add(home, ".venv", true, 500);
  add(venv, ".gitignore", false, 400);  // inside a match: not reported separately
  // Not a match itself, so the walk goes on inside it and finds .git, .a and .b.
  auto project = add(home, "project", true);
  add(project, ".git", true, 1'000);
  add(project, "main.c", false, 5);
  add(project, ".b", false, 7);
  add(project, ".a", false, 7);

  struct Row {
    std::int64_t limit;
    std::vector<std::string> listed;
    bool truncated;
  };
  // A limit below zero acts like zero. .a comes before .b although it was added later: equal sizes
  // are ordered by name.
  const Row rows[] = {
      {2, {".cache", ".npm"}, true},
      {10, {".cache", ".npm", ".git", ".venv", ".a", ".b"}, false},
      {0, {}, true},
      {-3, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    const SearchResults found = HiddenItems::results(*home, row.limit);
    EXPECT_EQ(names(found.matches), row.listed);
    EXPECT_EQ(found.totalMatched, 6);
    // .venv counts as 900, its own 500 plus the 400 of .gitignore inside it, and 14 is .a and .b
    // at 7 each. The sum covers the six matches and does not shrink with the limit.
    EXPECT_EQ(found.totalBytes, 10'000 + 2'000 + 900 + 1'000 + 14);
    EXPECT_EQ(found.truncated, row.truncated);
    EXPECT_EQ(found.unchecked, 0);
    EXPECT_EQ(names(HiddenItems::find(*home, row.limit)), row.listed);
  }
  // truncated means that matches were left out, so a limit of 0 does not set it by itself.
  EXPECT_FALSE(HiddenItems::results(*TreeBuilding::folder("/empty"), 0).truncated) << "nothing matched";
}

}  // namespace
