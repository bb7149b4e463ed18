/*
 * Builds real folders on disk and compares what FolderListing::read reports with what was put
 * there: subfolders by name, big files one by one, and the remaining files folded into a count and
 * byte totals. Expected sizes and ids are taken with lstat from the same paths, so they hold
 * whatever block size the file system uses. Read gives an empty result when it cannot list a
 * folder, so the tests check for one before looking at the contents. The root folder and mount
 * tests do without the common fixture.
 */
#include "diskscan/FolderListing.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "platform/Dataless.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"

namespace {
using namespace DiskScanKit;

ScanOptions withThreshold(std::int64_t threshold) {
  return ScanOptions({.fileNodeThreshold = threshold, .skippedPaths = {}, .skippedNames = {}});
}

// Space taken on disk, not the file's length: st_blocks counts units of 512 bytes. As lstat does
// not follow links, a symbolic link gives its own size.
std::int64_t allocated(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

// An inode number is unique only within its device, so the id needs both. Two hard links to one
// file give equal ids.
FileID idOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return FileID{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// small (one name), tiny (two names here), big (one name), big2 (two names), a link to
// a folder, and folders: kept, skipped by name, skipped by path.
struct Fixture {
  // Has to stay the first member: the initialisers below create their files through it, and
  // members initialise in declaration order.
  Testing::ScratchFolder scratch;
  std::string top = scratch.folder("top");
  std::string small = scratch.write("top/small", "x");
  std::string tiny = scratch.write("top/tiny", "y");
  std::string big = scratch.write("top/big", std::string(200000, 'b'));
  std::string big2 = scratch.write("top/big2", std::string(100000, 'c'));
  Fixture() {
    scratch.folder("top/kept");
    scratch.folder("top/.skippedName");
    scratch.folder("top/skippedPath");
    EXPECT_EQ(::link(tiny.c_str(), (top + "/tiny2").c_str()), 0);
    // The second name lies outside top, so a listing of top meets big2 once and can tell only from
    // its link count that the file has another name.
    EXPECT_EQ(::link(big2.c_str(), (scratch / "elsewhere").c_str()), 0);
    EXPECT_EQ(::symlink("kept", (top + "/linkToFolder").c_str()), 0);
  }
};

TEST(FolderListing, SortsEntriesIntoFoldersBigFilesAndSmallFiles) {
  Fixture f;
  ScanOptions options = withThreshold(65536);
  options.skippedNames = {".skippedName"};
  options.skippedPaths = {f.top + "/skippedPath"};
  const auto listing = FolderListing::read(f.top, options);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, f.top);
  EXPECT_EQ(listing->folders(), (std::unordered_set<std::string>{"kept"}));
  // Only a file with several names carries its id: big has one name and gets none, while big2 has
  // its other name outside the folder and still gets one.
  EXPECT_EQ(listing->bigFiles(), (std::unordered_map<std::string, FolderListing::BigFile>{
                                   {"big", {allocated(f.big), std::nullopt}},
                                   {"big2", {allocated(f.big2), idOf(f.big2)}},
                               }));
  // small, tiny, tiny2 and the link: a file of two names counts twice, its bytes once
  // and apart from those of single names.
  EXPECT_EQ(listing->small.count, 4);
  // Only the single names add up here. The bytes of tiny are expected in the linked map alone,
  // under one id for both of its names.
  EXPECT_EQ(listing->small.bytes, allocated(f.small) + allocated(f.top + "/linkToFolder"));
  EXPECT_EQ(listing->small.linked, (std::unordered_map<FileID, std::int64_t>{{idOf(f.tiny), allocated(f.tiny)}}));
}

// A refresh compares an unchanged folder with its children in step: the listing keeps
// the order in which a scan gives them.
TEST(FolderListing, EntriesComeInTheOrderOfAScansChildren) {
  Fixture f;
  // Every third file is big, so i = 0, 3, ... 297 gives 100 entries, and the other 200 fold into
  // the small totals without an entry of their own.
  for (int i = 0; i < 300; ++i) f.scratch.write("top/more" + std::to_string(i), std::string(i % 3 ? 1 : 100000, 'm'));
  ScanOptions options = withThreshold(65536);
  options.skippedNames = {".skippedName"};
  const auto listing = FolderListing::read(f.top, options);
  ASSERT_TRUE(listing);
  std::vector<std::string> listed, scanned;
  for (std::size_t at = 0; at < listing->entryCount(); ++at) listed.emplace_back(listing->entry(at).name);
  const ScanResult scan = DiskScanner().scan(f.top, options);
  for (const FileNode::Ptr& child : scan.root->children()) scanned.emplace_back(child->name());
  EXPECT_EQ(listed, scanned);
  EXPECT_EQ(listed.size(), 104u);  // 100 big files of the 300, big, big2, kept, skippedPath
}

// A folder that gained thousands of entries has them examined side by side: what it
// lists, and in what order, is what one thread examining them one by one gives.
TEST(FolderListing, AHugeFolderListsAsOneExaminedEntryByEntry) {
  Fixture f;
  // The remainders keep the kinds apart. Multiples of 5 become 600 folders, and i % 50 == 1 gives
  // 60 big files. The rest hold 0 to 6 bytes. Second names go to i % 40 == 2, such as 2, 42 and
  // 82; these end in 2, so they are never folders, which cannot be hard linked, and never big
  // files.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "top/more" + std::to_string(i);
    if (i % 5 == 0) {
      f.scratch.folder(name);
    } else {
      f.scratch.write(name, std::string(i % 50 == 1 ? 70000 : i % 7, 'm'));
    }
    if (i % 40 == 2) {
      ASSERT_EQ(::link((f.scratch / name).c_str(), (f.top + "/again" + std::to_string(i)).c_str()), 0);
    }
  }
  ScanOptions together = withThreshold(65536);
  together.workerCount = 4;
  ScanOptions alone = together;
  alone.workerCount = 1;
  const auto sideBySide = FolderListing::read(f.top, together);
  const auto oneByOne = FolderListing::read(f.top, alone);
  ASSERT_TRUE(sideBySide && oneByOne);
  ASSERT_EQ(sideBySide->entryCount(), oneByOne->entryCount());
  for (std::size_t at = 0; at < sideBySide->entryCount(); ++at) {
    const FolderListing::Entry a = sideBySide->entry(at), b = oneByOne->entry(at);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.isFolder, b.isFolder);
    EXPECT_EQ(a.big.bytes, b.big.bytes);
    EXPECT_EQ(a.big.fileID, b.big.fileID);
  }
  // The fixture's five are big, big2 and its three folders, since no skipping is asked for here.
  EXPECT_EQ(sideBySide->entryCount(), 600u + 60u + 5u);  // folders, big files, the fixture's
  EXPECT_EQ(sideBySide->small.count, oneByOne->small.count);
  EXPECT_EQ(sideBySide->small.bytes, oneByOne->small.bytes);
  EXPECT_EQ(sideBySide->small.linked, oneByOne->small.linked);
  // One id for tiny and one for each of the 75 files given a second name above (3000 / 40),
  // although each of them has two names in the folder.
  EXPECT_EQ(sideBySide->small.linked.size(), 1u + 75u);
}

TEST(FolderListing, ThresholdBelowZeroFoldsEveryFileAndZeroFoldsNone) {
  Fixture f;
  const auto allSmall = FolderListing::read(f.top, withThreshold(-1));
  ASSERT_TRUE(allSmall);
  EXPECT_TRUE(allSmall->bigFiles().empty());
  // The six names are small, tiny, tiny2, big, big2 and linkToFolder. They hold two linked ids,
  // because tiny and tiny2 share one and big2 has the other.
  EXPECT_EQ(allSmall->small.count, 6);
  EXPECT_EQ(allSmall->small.linked.size(), 2u);

  const auto allBig = FolderListing::read(f.top, withThreshold(0));
  ASSERT_TRUE(allBig);
  EXPECT_EQ(allBig->bigFiles().size(), 6u);
  EXPECT_EQ(allBig->small.count, 0);
  EXPECT_EQ(allBig->bigFiles().at("tiny").fileID, idOf(f.tiny));
  EXPECT_EQ(allBig->folders().size(), 3u);
}

TEST(FolderListing, SkippedPathsOfTheRootFolderAreSlashAndTheName) {
  const auto all = FolderListing::read("/", withThreshold(0));
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->folders().contains("usr"));
  ScanOptions options = withThreshold(0);
  // Joining folder and name with a slash without regard to the root would give "//usr", which does
  // not match this path.
  options.skippedPaths = {"/usr"};
  const auto skipping = FolderListing::read("/", options);
  ASSERT_TRUE(skipping);
  EXPECT_FALSE(skipping->folders().contains("usr"));
  // Exactly one folder fewer, so the skipped path took nothing else with it.
  EXPECT_EQ(skipping->folders().size(), all->folders().size() - 1);
}

TEST(FolderListing, WhatCannotBeListedGivesNoListing) {
  Fixture f;
  const std::string cloud = f.scratch.folder("top/kept/cloud");
  f.scratch.write("top/kept/cloud/a");
  ASSERT_TRUE(Platform::Dataless::markOnlyInTheCloud(cloud));
  struct Case {
    const char* what;
    std::string path;
  };
  for (const Case& c : {Case{"a missing path", f.scratch / "missing"}, Case{"a file", f.small},
                        Case{"a link to a folder", f.top + "/linkToFolder"},
                        Case{"a folder only in the cloud, whose read fails", cloud}}) {
    EXPECT_FALSE(FolderListing::read(c.path, withThreshold(0))) << c.what;
  }
  // With the marks cleared the same folder lists, which shows that the mark made the read fail
  // above and not the path.
  Platform::Dataless::clearMarks();
  EXPECT_TRUE(FolderListing::read(cloud, withThreshold(0))) << "the caller's thread may download";
}

// A mounted folder, and a file bound from another file system, belong to other devices.
TEST(FolderListing, OtherDevicesAreLeftOutUnlessCrossingIsAsked) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string top = scratch.folder("top");
  const std::string mounted = scratch.folder("top/mounted");
  const std::string bound = scratch.write("top/bound", "local");
  scratch.folder("top/plain");
  // Mounting happens in a child so that the test's own process keeps its view of the file system.
  // The child reports through its status: 10 to 12 mean the setup failed, 20 and 21 the listing
  // that stays on one device, 30 and 31 the one that crosses.
  const int status = Testing::inChild([&] {
    // The private namespace has to be entered before anything is mounted, or the mounts would land
    // in the namespace the child started in.
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(mounted)) return 10;
    const std::string source = mounted + "/file";
    const int fd = ::creat(source.c_str(), 0644);
    if (fd < 0) return 11;
    ::close(fd);
    // A bind mount needs an existing target, which is why bound was written beforehand. From here
    // on its path shows the file on the tmpfs, with that device's number.
    if (::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    ScanOptions options = withThreshold(0);
    const auto staying = FolderListing::read(top, options);
    if (!staying || staying->folders() != std::unordered_set<std::string>{"plain"}) return 20;
    // The threshold of 0 folds no file and bound is the only file in top, so an empty map means it
    // was left out.
    if (!staying->bigFiles().empty()) return 21;
    options.crossDeviceBoundaries = true;
    const auto crossing = FolderListing::read(top, options);
    if (!crossing || crossing->folders() != std::unordered_set<std::string>{"plain", "mounted"}) return 30;
    if (!crossing->bigFiles().contains("bound")) return 31;
    return 0;
  });
  EXPECT_EQ(status, 0) << "the child's first failed check";
}

}  // namespace
