/*
 * Checks how scan snapshots are kept on disk: a folder for each scanned root, named by a hash of
 * its path, and a JSON file for each save. Small snapshots are saved below a scratch folder and
 * read back by listing, loading, pruning or a walk over all roots. Dates are seconds from the
 * start of 2001, so 100 shows in a file name as 00-01-40. Tests that write use scratch folders of
 * their own, so none sees the files of another.
 */
#include "diskscan/SnapshotStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/PathText.h"
#include "platform/Preferences.h"
#include "testsupport/Scratch.h"

namespace {
using namespace DiskScanKit;

ScanSnapshot snapshotOf(const std::string& root, double date, std::int64_t total = 10) {
  return ScanSnapshot(
      {.rootPath = root, .date = Platform::Date(date), .totalBytes = total, .entries = {{root, total}}});
}

std::vector<double> datesOf(const std::vector<SnapshotInfo>& infos) {
  std::vector<double> dates;
  for (const SnapshotInfo& info : infos) dates.push_back(info.date.secondsSinceReferenceDate);
  return dates;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also demands that none of these is set. A failed stat is reported and then yields 0, as st
// starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string lastComponent(const std::string& path) { return Platform::PathText::lastPathComponent(path); }

TEST(SnapshotStore, FolderNameIsTheStandardizedRootsHash) {
  // FNV-1a of "" is the offset basis; of "a" a known value.
  EXPECT_EQ(SnapshotStore::folderName("a"), "af63dc4c8601ec8c");
  // Trailing slashes, doubled slashes and a final dot are folded before hashing; otherwise one
  // root would be spread over several folders.
  EXPECT_EQ(SnapshotStore::folderName("/Users/ada/"), SnapshotStore::folderName("/Users//ada/."));
  EXPECT_NE(SnapshotStore::folderName("/Users/ada"), SnapshotStore::folderName("/Users/bob"));
}

TEST(SnapshotStore, SavesPrivatelyListsNewestFirstAndLoadsWhatItSaved) {
  Testing::ScratchFolder scratch;
  const SnapshotStore store(scratch / "store/Snapshots");
  const std::string root = scratch.folder("scanned");

  EXPECT_TRUE(store.snapshots(root).empty());
  EXPECT_FALSE(std::filesystem::exists(store.directory())) << "listing creates nothing";

  std::vector<SnapshotInfo> saved;
  // Saved out of date order, so that newest first cannot come from the order of saving; the
  // snapshot of 300 is saved[1].
  for (const double date : {100.0, 300.0, 200.0}) saved.push_back(store.save(snapshotOf(root, date)));
  EXPECT_EQ(modeOf(scratch / "store"), 0700u);
  EXPECT_EQ(modeOf(store.directory()), 0700u);
  EXPECT_EQ(modeOf(store.folder(root)), 0700u);
  for (const SnapshotInfo& info : saved) {
    EXPECT_EQ(modeOf(info.url), 0600u);
    EXPECT_EQ(Platform::PathText::deletingLastPathComponent(info.url), store.folder(root));
    // The name is the time with hyphens for colons, the milliseconds and eight upper-case hex
    // digits. The latest date, 300, gives 00-05-00, so a minute pattern of 0[0-9] is enough.
    EXPECT_TRUE(std::regex_match(lastComponent(info.url),
                                 std::regex(R"(2001-01-01T00-0[0-9]-[0-9]{2}-000Z-[0-9A-F]{8}\.json)")))
        << info.url;
  }
  EXPECT_EQ(lastComponent(saved[0].url).substr(0, 24), "2001-01-01T00-01-40-000Z");

  // Every spelling of the root finds the same folder.
  for (const std::string& spelling : {root, root + "/", root + "/./"}) {
    const std::vector<SnapshotInfo> listed = store.snapshots(spelling);
    EXPECT_EQ(datesOf(listed), (std::vector<double>{300, 200, 100})) << spelling;
  }
  const SnapshotInfo newest = store.snapshots(root).front();
  EXPECT_EQ(newest, saved[1]);
  EXPECT_EQ(store.load(newest), snapshotOf(root, 300));
}

TEST(SnapshotStore, EqualDatesListTheGreaterFileNameFirst) {
  Testing::ScratchFolder scratch;
  const SnapshotStore store(scratch / "store");
  const std::string root = scratch.folder("scanned");
  std::set<std::string> names;
  // The dates lie nanoseconds apart, so all eight names share the time part ending in
  // 00-00-50-000Z, and only the random digits keep one save from replacing another.
  for (int i = 0; i < 8; ++i) names.insert(lastComponent(store.save(snapshotOf(root, 50.0001 + i * 1e-9)).url));
  ASSERT_EQ(names.size(), 8u) << "snapshots of one millisecond differ in their random part";

  Testing::ScratchFolder same;
  const SnapshotStore tied(same / "store");
  for (int i = 0; i < 5; ++i) tied.save(snapshotOf(root, 77));
  std::vector<std::string> tiedNames;
  for (const SnapshotInfo& info : tied.snapshots(root)) tiedNames.push_back(lastComponent(info.url));
  // Read backwards, the names must ascend. With equal dates the name breaks the tie, so the
  // listing does not depend on the order in which the directory is read.
  EXPECT_TRUE(std::is_sorted(tiedNames.rbegin(), tiedNames.rend())) << "greater name first";
  EXPECT_EQ(tiedNames.size(), 5u);
}

TEST(SnapshotStore, PrunesAllButTheNewest) {
  struct Row {
    std::int64_t keeping;
    std::vector<double> left;
  };
  // Of the dates 1 to 4, keeping 2 leaves 4 and 3. Keeping 10 is more than there are and removes
  // nothing, and a negative number acts like 0.
  const Row rows[] = {{2, {4, 3}}, {10, {4, 3, 2, 1}}, {0, {}}, {-1, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keeping);
    Testing::ScratchFolder scratch;
    const SnapshotStore store(scratch / "store");
    const std::string root = scratch.folder("scanned");
    for (const double date : {1.0, 4.0, 2.0, 3.0}) store.save(snapshotOf(root, date));
    store.prune(root + "/", row.keeping);
    EXPECT_EQ(datesOf(store.snapshots(root)), row.left);
    EXPECT_TRUE(std::filesystem::is_directory(store.folder(root))) << "pruning leaves the folder";
  }
}

TEST(SnapshotStore, FilesThatAreNotThisRootsSnapshotsAreLeftAlone) {
  Testing::ScratchFolder scratch;
  const SnapshotStore store(scratch / "store");
  const std::string root = scratch.folder("scanned");
  const std::string other = scratch.folder("other");
  const std::string folder = store.folder(root);
  const SnapshotInfo mine = store.save(snapshotOf(root, 10));

  const std::string newer = R"({"formatVersion":2,"rootPath":")" + root +
                            R"(","date":20,"totalBytes":1,"minimumBytes":0,"entries":{}})";
  const auto place = [&](const std::string& name, const std::string& contents) {
    const std::string path = folder + "/" + name;
    std::filesystem::create_directories(Platform::PathText::deletingLastPathComponent(path));
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(contents.c_str(), file);
    std::fclose(file);
    return path;
  };
  // Each file is kept out for a reason of its own: this one for its leading dot, the next for its
  // extension, then cut-off JSON, a newer format number and a root that is not this folder's.
  const std::string hidden = place(".hidden.json", snapshotOf(root, 30).json());
  const std::string text = place("notes.txt", snapshotOf(root, 40).json());
  const std::string broken = place("broken.json", "{\"formatVersion\":1,");
  const std::string newerFile = place("newer.json", newer);
  const std::string foreign = place("foreign.json", snapshotOf(other, 50).json());
  // A folder the store does not enter, and a file where a root's folder would be.
  const std::string dotFolder = store.directory() + "/.aside/x.json";
  std::filesystem::create_directories(store.directory() + "/.aside");
  { FILE* file = std::fopen(dotFolder.c_str(), "w"); std::fputs(snapshotOf(root, 60).json().c_str(), file); std::fclose(file); }
  { FILE* file = std::fopen((store.directory() + "/stray.json").c_str(), "w"); std::fclose(file); }

  EXPECT_EQ(store.snapshots(root), std::vector<SnapshotInfo>{mine});
  // The foreign file lies in the folder of root but names other, so neither listing shows it: one
  // finds the wrong root inside, the other looks in a different folder.
  EXPECT_TRUE(store.snapshots(other).empty()) << "a file of another root is listed nowhere";

  std::vector<double> handed;
  store.eachSnapshot([&](const ScanSnapshot& snapshot) { handed.push_back(snapshot.date().secondsSinceReferenceDate); });
  // Sorted because the order of visiting is not what is checked. Absent are 20 (newer format), 30
  // (hidden), 40 (text file) and 60 (dot folder). The foreign 50 arrives because the walk does not
  // hold a file's root against the folder it lies in.
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<double>{10, 50})) << "the foreign file is handed over, the rest passed over";

  try {
    // Loading goes straight to the path in the info, so a file that listings pass over still
    // reaches the decoder, and the decoder's own error comes out.
    store.load(SnapshotInfo{newerFile, root, Platform::Date(20), 1});
    ADD_FAILURE() << "a newer format loaded";
  } catch (const ScanSnapshot::DecodingError& error) {
    EXPECT_STREQ(error.what(), "Snapshot format 2 is newer than this build understands.");
  }
  EXPECT_THROW(store.load(SnapshotInfo{folder + "/missing.json", root, {}, 0}), SnapshotStore::Error);

  // Pruning to 0 deletes just what a listing of this root shows. Files of a newer format or of
  // another root must outlive it.
  store.prune(root, 0);
  EXPECT_FALSE(std::filesystem::exists(mine.url));
  for (const std::string& kept : {hidden, text, broken, newerFile, foreign, dotFolder})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

TEST(SnapshotStore, AFailedSaveLeavesNoSnapshotBehind) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("scanned");
  const SnapshotStore blocked(scratch.write("store"));  // a file where the folder should be
  try {
    blocked.save(snapshotOf(root, 1));
    ADD_FAILURE() << "saved below a file";
  } catch (const SnapshotStore::Error& error) {
    EXPECT_EQ(error.error, ENOTDIR);
  }

  const SnapshotStore store(scratch / "fresh");
  // A NaN date cannot be encoded. Encoding has to come before any folder is made, or the next
  // check would find an empty store.
  EXPECT_THROW(store.save(snapshotOf(root, std::nan(""))), ScanSnapshot::EncodingError);
  EXPECT_FALSE(std::filesystem::exists(store.directory())) << "nothing is made for a snapshot that cannot be stored";
}

TEST(SnapshotStore, DefaultDirectoryIsInTheHomesApplicationSupport) {
  EXPECT_EQ(SnapshotStore::defaultDirectory(),
            Platform::Preferences::currentUserHome() + "/Library/Application Support/Kelvra/Snapshots");
  EXPECT_EQ(SnapshotStore().directory(), SnapshotStore::defaultDirectory());
}

}  // namespace
