#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diskscan/ScanSnapshot.h"
#include "diskscan/SnapshotStore.h"
#include "platform/PathText.h"
#include "platform/Uuid.h"
#include "testsupport/Scratch.h"
#include "trash/EarlierRemovals.h"
#include "trash/RemovalHistory.h"

namespace TrashKit {
namespace {

using DiskScanKit::ScanSnapshot;
using DiskScanKit::SnapshotStore;
using EarlierRemovals::Result;
using Platform::Date;

std::uint64_t inodeOf(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_ino;
}

// A home with a Trash, a removal history and a snapshot store, all in a scratch folder.
// Arrival dates are the real ones unless a test sets one by name.
struct Home {
  Testing::ScratchFolder scratch;
  std::string trash = scratch.folder("home/.Trash");
  std::shared_ptr<RemovalHistory> history = RemovalHistory::make(scratch / "history");
  SnapshotStore store{scratch / "snapshots"};
  std::map<std::string, std::optional<Date>> arrived;
  std::map<std::string, std::int64_t> sizes;
  std::vector<std::string> measured;
  const Platform::FileManager& files = Platform::FileManager::defaultManager();

  std::string folder(const std::string& name) { return scratch.folder("home/.Trash/" + name); }
  std::string file(const std::string& name) { return scratch.write("home/.Trash/" + name, "x"); }

  void snapshot(const std::string& root, double date, ScanSnapshot::Entries entries) {
    store.save(ScanSnapshot({.rootPath = root, .date = Date(date), .entries = std::move(entries)}));
  }

  void record(std::vector<RemovalRecord::Item> items) {
    RemovalRecord record;
    record.id = Platform::Uuid::random();
    record.date = Date(1);
    record.items = std::move(items);
    ASSERT_TRUE(history->save(record));
  }

  Result find() {
    const auto measure = [this](const std::string& path) -> std::optional<std::int64_t> {
      measured.push_back(path);
      const auto size = sizes.find(Platform::PathText::lastPathComponent(path));
      if (size == sizes.end()) return std::nullopt;
      return size->second;
    };
    const auto values = [this](const std::string& path) {
      auto values = Platform::resourceValues(path);
      const auto date = arrived.find(Platform::PathText::lastPathComponent(path));
      if (values && date != arrived.end()) values->addedToDirectoryDate = date->second;
      return values;
    };
    return EarlierRemovals::find(trash, *history, store, files, measure, values);
  }
};

TEST(EarlierRemovalsFind, NoTrashIsNoResultAndATrashThatCannotBeListedThrows) {
  Home home;
  EXPECT_EQ(EarlierRemovals::find(home.scratch / "none", *home.history, home.store, home.files, {}), Result{});
  const std::string notAFolder = home.scratch.write("file");
  EXPECT_THROW(EarlierRemovals::find(notAFolder, *home.history, home.store, home.files, {}), EarlierRemovals::Failure);
}

TEST(EarlierRemovalsFind, TheHistoryExplainsOnlyUnrestoredItemsAtTheirInode) {
  Home home;
  const auto item = [&](const std::string& name, std::optional<std::uint64_t> inode, bool restored) {
    RemovalRecord::Item i;
    i.originalPath = home.scratch / ("was/" + name);
    i.trashedPath = home.trash + "/" + name;
    i.inode = inode;
    if (restored) i.restored = Date(2);
    return i;
  };
  const std::string same = home.folder("same inode");
  home.folder("no inode");
  home.folder("other inode");
  home.folder("restored");
  home.folder(".hidden");
  home.file("loose file");
  home.record({item("same inode", inodeOf(same), false), item("no inode", std::nullopt, false),
               item("other inode", inodeOf(same), false), item("restored", std::nullopt, true),
               item("gone", std::nullopt, false)});
  // Without snapshots, every candidate (files too) is unmatched and nothing is measured.
  EXPECT_EQ(home.find(), (Result{{}, 3, false}));
  EXPECT_TRUE(home.measured.empty());
  // With a snapshot, even of an unrelated root, there is history to compare with.
  home.snapshot("/elsewhere", 1, {{"/elsewhere/x", 5}});
  EXPECT_EQ(home.find(), (Result{{}, 3, true}));
}

TEST(EarlierRemovalsFind, RecognisesFoldersNewestFirstAndCountsTheRest) {
  Home home;
  const std::string projects = home.folder("Projects 10-22-33-123");
  const std::string photos = home.folder("Photos");
  const std::string older = home.folder("Older");
  home.folder("Undated");
  home.folder("Unmeasured");
  home.folder("Left");
  home.folder("Bigger");
  home.file("Notes");
  home.arrived = {{"Projects 10-22-33-123", Date(500)}, {"Photos", Date(400)}, {"Older", Date(300)},
                  {"Undated", std::nullopt},           {"Unmeasured", Date(500)}, {"Left", Date(500)},
                  {"Bigger", Date(500)},               {"Notes", Date(500)}};
  home.sizes = {{"Projects 10-22-33-123", 1200}, {"Older", 10}, {"Left", 1}, {"Bigger", 4001}};
  home.snapshot("/Users/a", 100,
                {{"/Users/a/Projects", 1000},
                 {"/Users/a/Photos", 1},
                 {"/Users/a/Desktop/Photos", 2},
                 {"/Users/a/Older", 10},
                 {"/Users/a/Undated", 1},
                 {"/Users/a/Unmeasured", 1},
                 {"/Users/a/Left", 1},
                 {"/Users/a/Bigger", 1000},
                 {"/Users/a/Notes", 1},
                 {"/Users/a/.Trash/Projects", 1000},
                 {"/Volumes/Disk/Projects", 1000}});
  RemovalRecord::Item left;
  left.originalPath = "/Users/a/Left";
  left.trashedPath = home.trash + "/Elsewhere";
  home.record({left});

  const Result result = home.find();
  const std::vector<EarlierRemoval> expected = {
      {projects, "Projects", true, Date(500), EarlierRemoval::One{"/Users/a/Projects", Date(100), 1000}, 1200,
       inodeOf(projects)},
      {photos, "Photos", true, Date(400), EarlierRemoval::Several{{"/Users/a/Desktop/Photos", "/Users/a/Photos"}},
       std::nullopt, inodeOf(photos)},
      {older, "Older", true, Date(300), EarlierRemoval::One{"/Users/a/Older", Date(100), 10}, 10, inodeOf(older)},
  };
  EXPECT_EQ(result.matched, expected);
  EXPECT_EQ(result.unmatched, 5);
  EXPECT_TRUE(result.hasHistory);
  // Only folders with a single origin are measured: never Photos, Notes or Undated.
  EXPECT_EQ(std::set<std::string>(home.measured.begin(), home.measured.end()),
            (std::set<std::string>{projects, older, home.trash + "/Unmeasured", home.trash + "/Bigger"}));
}

TEST(EarlierRemovalsFind, SizesWithinFourTimesEitherWayWithoutOverflow) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t recorded, measured;
    bool passes;
  } cases[] = {
      {1000, 250, true},         {1000, 4000, true},  {1000, 249, false},         {1000, 4001, false},
      {0, 0, true},              {0, 1, false},       {1000, -1, false},          {most, most / 4 + 1, true},
      {most, most / 4, false},   {1, most, false},    {most / 4 + 1, most, true}, {most / 4, most, false},
  };
  for (const auto& c : cases) {
    Home home;
    home.folder("Box");
    home.arrived["Box"] = Date(500);
    home.sizes["Box"] = c.measured;
    home.snapshot("/Users/a", 100, {{"/Users/a/Box", c.recorded}});
    const Result result = home.find();
    EXPECT_EQ(result.matched.size(), c.passes ? 1u : 0u) << c.recorded << " " << c.measured;
    EXPECT_EQ(result.unmatched, c.passes ? 0 : 1);
  }
}

TEST(EarlierRemovalsFind, AFolderMovedIntoTheTrashArrivesWhenItIsMoved) {
  Home home;
  const Date hourAgo = Platform::wallNow() - 3600;
  home.snapshot("/Users/a", hourAgo.secondsSinceReferenceDate, {{"/Users/a/Moved", 0}});
  const std::string was = home.scratch.folder("Moved");
  ASSERT_EQ(::rename(was.c_str(), (home.trash + "/Moved").c_str()), 0);
  const Result result = EarlierRemovals::find(home.trash, *home.history, home.store, home.files,
                                              [](const std::string&) { return std::optional<std::int64_t>(0); });
  ASSERT_EQ(result.matched.size(), 1u);
  EXPECT_GT(*result.matched[0].trashed, hourAgo);
}

}  // namespace
}  // namespace TrashKit
