/*
 * Checks how copies of a file are put in order of preference, judged from the text of their paths:
 * no test here creates a file. A path and a home folder give a rank, which holds the kind of place
 * the file lies in, whether its name looks copied and how many of its folders do. The first three
 * tests check these parts one at a time, together with the marker test on bare names. The last
 * sorts whole paths, where the parts, then the names themselves, decide which comes first.
 */
#include <gtest/gtest.h>

#include "diskscan/DuplicateFile.h"
#include "diskscan/KeeperRule.h"

namespace {
using namespace DiskScanKit::KeeperRule;

const std::string home = "/Users/u1";

TEST(KeeperRule, PlaceOfAFile) {
  // Each row names the folder that holds the file. Lying directly in Pictures gives
  // standardFolder, and a named folder below it, such as Trip, lifts the file to organised. A
  // default name or a hidden folder does not lift it, and below Downloads even Trip stays
  // downloads.
  const std::vector<std::pair<std::string, Place>> cases = {
      {"/Users/u1/Pictures/Trip", Place::organised},
      {"/Users/u1/Pictures", Place::standardFolder},
      {"/Users/u1/Pictures/untitled folder", Place::standardFolder},
      {"/Users/u1/Pictures/New Folder (2)", Place::standardFolder},
      {"/Users/u1/Pictures/.thumbs", Place::standardFolder},
      {"/Users/u1", Place::elsewhere},
      {"/Users/u1/Library/Caches", Place::elsewhere},
      {"/Users/u1/Downloads/Trip", Place::downloads},
      {"/Users/u1/Projects", Place::organised},
      {"/Users/u1/.cache", Place::elsewhere},
      {"/users/U1/pictures", Place::standardFolder},
      {"/Users/u2/Pictures", Place::standardFolder},
      {"/Users/Shared/Trip", Place::organised},
      {"/Users/Shared", Place::elsewhere},
      {"/Volumes/Disk/Trip", Place::organised},
      {"/Volumes/Disk", Place::elsewhere},
      {"/private/tmp/Trip", Place::elsewhere},
  };
  for (const auto& [folder, place] : cases) {
    EXPECT_EQ(rank(folder + "/a.jpg", home).place, place) << folder;
    // A doubled or trailing slash in the home must not change the place.
    EXPECT_EQ(rank(folder + "/a.jpg", "//Users/u1/").place, place) << folder << ", home written untidily";
  }
  // A home of / has no folders; /Users/x still counts as a home.
  EXPECT_EQ(rank("/Users/u1/Pictures/a.jpg", "/").place, Place::standardFolder);
  // If / were taken as the home, srv would stand where Projects does above and the file would be
  // organised.
  EXPECT_EQ(rank("/srv/Trip/a.jpg", "/").place, Place::elsewhere);
  EXPECT_EQ(placeFromRawValue(3), Place::downloads);
  // A number that stands for no place gives an empty result, not an invalid enum value.
  EXPECT_EQ(placeFromRawValue(4), std::nullopt);
  EXPECT_EQ(placeFromRawValue(-1), std::nullopt);
}

TEST(KeeperRule, CopyMarkers) {
  struct Case {
    std::string name;
    // Words such as Old and Backups count only when this is set; counters and copy words count
    // either way.
    bool withBackupWords, marked;
  };
  // A counter is one to three digits in brackets at the very end, so 007 passes and 1234 does not.
  // The names are tested as given, extension included, which is why "photo (1).jpg" fails. A copy
  // word may stand elsewhere in the name but must be a whole word, unlike in copyedit.
  const std::vector<Case> cases = {
      {"photo (1)", false, true},
      {"photo(12)", false, true},
      {"(007)", false, true},
      {"photo (3)   ", false, true},
      {"photo (3)\u00a0", false, true},        // a no-break space is white space too
      {"\u3000photo (3)\u3000\t", false, true},  // and so is an ideographic space
      {"photo (3)\n", false, false},           // a line break is not trimmed
      {"photo (1234)", false, false},
      {"photo ()", false, false},
      {"photo (a1)", false, false},
      {"photo (\u0661)", false, false},  // an Arabic-Indic digit is not a counter
      {"photo (1).jpg", false, false},
      {"Copy of plan.txt", false, true},
      {"plan - Kopie.txt", false, true},
      {"copyedit.txt", false, false},
      {"old", false, false},
      {"Old", true, true},
      {"Backups", true, true},
      {"Photos (2)", true, true},
      {"plan c\u00f3pia", false, true},
      {"plan co\u0301pia", false, true},  // the same word with its accent stored apart
      {"CÓPIA", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(hasCopyMarker(c.name, c.withBackupWords), c.marked) << c.name;
  EXPECT_FALSE(DiskScanKit::DuplicateFile::nameHasCopyMarker("backup.txt"));
  EXPECT_TRUE(DiskScanKit::DuplicateFile::nameHasCopyMarker("a copy.txt"));
}

TEST(KeeperRule, NamesAndFoldersThatLookCopied) {
  // Only the last extension is set aside: "archive (2).tar.gz" leaves "archive (2).tar", where the
  // counter is no longer at the end.
  const std::vector<std::pair<std::string, bool>> names = {
      {"IMG_0001 (2).jpg", true},  {"IMG_0001 (2) final.jpg", false}, {"Copy of plan.txt", true},
      {"plan - Kopie.txt", true},  {"plan conflicted copy.txt", true}, {"copyedit.txt", false},
      {"old.txt", false},          {".copy", true},                    {"archive (2).tar.gz", false},
  };
  for (const auto& [name, copied] : names)
    EXPECT_EQ(rank("/Users/u1/Documents/" + name, home).nameLooksCopied, copied) << name;
  // Old, Backups and Photos (2) make three; Documents adds nothing.
  EXPECT_EQ(rank("/Users/u1/Documents/Old/Backups/Photos (2)/a.jpg", home).copiedFolders, 3);
  // Folders before the starting point never count.
  EXPECT_EQ(rank("/Volumes/Backup/Trip/a.jpg", home).copiedFolders, 0);
  // The home belongs to another user, yet counting still starts inside /Users/u1, so Backup below
  // Documents counts once.
  EXPECT_EQ(rank("/Users/u1/Documents/Backup/a.jpg", "/Users/Backup").copiedFolders, 1);
}

TEST(KeeperRule, Order) {
  struct Case {
    const char* what;
    std::vector<std::string> paths, expected;
  };
  // The inputs start in the wrong order, except for the equal paths, so a sort that did nothing
  // would fail. By value 9 comes before 10, though as text "1" sorts before "9".
  const std::vector<Case> cases = {
      {"organised before a standard folder",
       {"/Users/u1/Documents/a.jpg", "/Users/u1/Documents/Taxes/a.jpg"},
       {"/Users/u1/Documents/Taxes/a.jpg", "/Users/u1/Documents/a.jpg"}},
      {"a name without a counter first",
       {"/Users/u1/Pictures/a (1).jpg", "/Users/u1/Pictures/a.jpg"},
       {"/Users/u1/Pictures/a.jpg", "/Users/u1/Pictures/a (1).jpg"}},
      {"digits by value",
       {"/Users/u1/Pictures/file10.txt", "/Users/u1/Pictures/file9.txt"},
       {"/Users/u1/Pictures/file9.txt", "/Users/u1/Pictures/file10.txt"}},
      {"fewer copied folders first",
       {"/Users/u1/Work/old/a.jpg", "/Users/u1/Work/new/a.jpg"},
       {"/Users/u1/Work/new/a.jpg", "/Users/u1/Work/old/a.jpg"}},
      {"downloads last",
       {"/Users/u1/Downloads/a.jpg", "/private/tmp/a.jpg", "/Users/u1/Desktop/a.jpg"},
       {"/Users/u1/Desktop/a.jpg", "/private/tmp/a.jpg", "/Users/u1/Downloads/a.jpg"}},
      {"case alone: plain order decides",
       {"/Users/u1/Work/b.jpg", "/Users/u1/Work/B.jpg"},
       {"/Users/u1/Work/B.jpg", "/Users/u1/Work/b.jpg"}},
      {"equal paths keep their order",
       {"/Users/u1/x", "/Users/u1/x", "/Users/u1/x"},
       {"/Users/u1/x", "/Users/u1/x", "/Users/u1/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ordered(c.paths, home), c.expected) << c.what;
  // Canonically equivalent paths are equal ranks, neither before the other.
  const Rank composed = rank("/Users/u1/Work/\u00e9.txt", home), decomposed = rank("/Users/u1/Work/e\u0301.txt", home);
  EXPECT_EQ(composed, decomposed);
  // Equality and order must agree, or sorting with this comparison would be unreliable.
  EXPECT_FALSE(composed < decomposed);
  EXPECT_FALSE(decomposed < composed);
  // The strings are compared byte for byte here, so each path must also come back in its own
  // spelling.
  EXPECT_EQ(ordered(std::vector<std::string>{"/Users/u1/Work/e\u0301.txt", "/Users/u1/Work/\u00e9.txt"}, home),
            (std::vector<std::string>{"/Users/u1/Work/e\u0301.txt", "/Users/u1/Work/\u00e9.txt"}));
}

}  // namespace
