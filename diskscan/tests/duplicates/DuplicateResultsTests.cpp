/*
 * Checks the arithmetic and bookkeeping of duplicate results without running a search: how many
 * bytes removing names would free, which copy a group keeps first, how a report follows a disk to
 * a new mount point, and whether a file still matches what was compared. The first tests build
 * files from fields through three small helpers and put them into groups. The last one measures a
 * real hard-linked file in a scratch folder, then alters copies of its stat result in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SharingTestSupport.h"
#include "diskscan/DuplicateReport.h"
#include "platform/Mounts.h"

namespace {
using DiskScanKit::CloneStream;
using DiskScanKit::DuplicateFile;
using DiskScanKit::DuplicateGroup;
using DiskScanKit::DuplicateReport;
using DiskScanKit::PathMove;
using Sharing = DuplicateFile::Sharing;
using Names = std::unordered_set<std::string>;

const std::string home = "/Users/u1";

// Private bytes equal allocated bytes, so removing this one name frees the whole allocation.
DuplicateFile plain(const std::string& path, std::int64_t allocated = 4096) {
  return DuplicateFile({.path = path, .logicalSize = 10, .allocatedBytes = allocated, .privateBytes = allocated});
}

// `names` is the file's link count and `others` the further names known for it. The two may
// disagree: 2 with an empty list is a file with one name that was not found.
DuplicateFile linked(const std::string& path, std::int64_t names, std::vector<std::string> others) {
  return DuplicateFile({.path = path,
                        .logicalSize = 10,
                        .allocatedBytes = 4096,
                        .privateBytes = 4096,
                        .sharing = Sharing::hardLinked(names),
                        .otherNames = std::move(others)});
}

// The stream is set after construction because a caller's file starts without one. The key is the
// same for each file made here, so two of them in a group count as sharing one set of blocks;
// `files` is how many files share it, or nullopt when unknown.
DuplicateFile clone(const std::string& path, std::optional<std::int64_t> files, std::int64_t allocated = 8192) {
  DuplicateFile file({.path = path, .logicalSize = 10, .allocatedBytes = allocated, .sharing = Sharing::clone(files)});
  file.cloneStream = CloneStream{{5, 42}, files};
  return file;
}

TEST(DuplicateResults, ACallersFileTakesItsLinkCountFromItsSharing) {
  const DuplicateFile file = linked("/Users/u1/a", 3, {});
  EXPECT_EQ(file.linkCount, 3);
  // The 4096 private bytes passed in do not survive: removing one of three names frees nothing.
  // They remain as unshared bytes, which go with the last name.
  EXPECT_EQ(file.privateBytes, 0);
  EXPECT_EQ(file.unsharedBytes, 4096);
  const DuplicateFile single({.path = "/Users/u1/b",
                              .logicalSize = 10,
                              .allocatedBytes = 4096,
                              .privateBytes = 1000,
                              .sharing = Sharing::partial()});
  EXPECT_EQ(single.linkCount, 1);
  EXPECT_EQ(single.privateBytes, 1000);
  EXPECT_EQ(single.unsharedBytes, 1000);
  EXPECT_FALSE(single.fileNumber || single.device || single.changeTime || single.cloneStream);
}

// Shared bytes are freed when everything that holds them is removed. Three links with two removed
// free 0, with all three 4096. A pair of clones frees its stream once, 8192 and not 8192 + 4096. A
// holder that is not among the removed names, or an unknown count of clones, makes the answer 0.
TEST(DuplicateResults, WhatRemovingNamesFrees) {
  struct Case {
    const char* what;
    std::vector<DuplicateFile> files;
    Names removing;
    std::int64_t freed;
  };
  const std::vector<Case> cases = {
      {"nothing removed", {plain("/Users/u1/a"), plain("/Users/u1/b")}, {}, 0},
      {"one plain copy", {plain("/Users/u1/a"), plain("/Users/u1/b")}, {"/Users/u1/b"}, 4096},
      {"two of three names", {plain("/Users/u1/k"), linked("/Users/u1/a", 3, {"/Users/u1/b", "/Users/u1/c"})},
       {"/Users/u1/a", "/Users/u1/b"}, 0},
      {"all three names", {plain("/Users/u1/k"), linked("/Users/u1/a", 3, {"/Users/u1/b", "/Users/u1/c"})},
       {"/Users/u1/a", "/Users/u1/b", "/Users/u1/c"}, 4096},
      {"a name found alone", {plain("/Users/u1/k"), linked("/Users/u1/a", 2, {})}, {"/Users/u1/a", "/elsewhere"}, 0},
      {"one of a pair of clones", {clone("/Users/u1/a", 2), clone("/Users/u1/b", 2)}, {"/Users/u1/b"}, 0},
      {"both of a pair of clones", {clone("/Users/u1/a", 2), clone("/Users/u1/b", 2, 4096)},
       {"/Users/u1/a", "/Users/u1/b"}, 8192},
      {"two of three clones, one outside", {clone("/Users/u1/a", 3), clone("/Users/u1/b", 3)},
       {"/Users/u1/a", "/Users/u1/b"}, 0},
      {"clones of an unknown count", {clone("/Users/u1/a", {}), clone("/Users/u1/b", {})},
       {"/Users/u1/a", "/Users/u1/b"}, 0},
      // Names are matched byte for byte: on Linux the two forms of é name two files.
      {"a name in another form", {plain("/Users/u1/k"), plain("/Users/u1/\u00e9")}, {"/Users/u1/e\u0301"}, 0},
      {"one of two forms", {plain("/Users/u1/e\u0301"), plain("/Users/u1/\u00e9")}, {"/Users/u1/\u00e9"}, 4096},
  };
  for (const Case& c : cases) EXPECT_EQ(DuplicateGroup("id", 10, c.files, home).reclaimableBytes(c.removing), c.freed) << c.what;
}

TEST(DuplicateResults, AGroupKeepsItsBestCopyFirst) {
  const std::vector<DuplicateFile> files = {plain("/Users/u1/Downloads/a.jpg"), plain("/Users/u1/Pictures/Trip/a.jpg"),
                                            plain("/Users/u1/Pictures/a (1).jpg", 8192)};
  // Both orders of the same files must give the same keeper and the same last file, so the result
  // rests on the ranking and not on the order found.
  for (const auto& given : {files, std::vector<DuplicateFile>(files.rbegin(), files.rend())}) {
    const DuplicateGroup group("id", 10, given, home);
    EXPECT_EQ(group.suggestedKeeper().path, "/Users/u1/Pictures/Trip/a.jpg");
    EXPECT_EQ(group.files().back().path, "/Users/u1/Downloads/a.jpg");
    // Without an argument, the count is for removing all but the keeper: 4096 for the copy in
    // Downloads and 8192 for "a (1).jpg". The apparent size counts the same two at 10 bytes each.
    EXPECT_EQ(group.reclaimableBytes(), 4096 + 8192);
    EXPECT_EQ(group.apparentBytes(), 20);
  }
  // The clone that is kept still holds the shared blocks.
  EXPECT_EQ(DuplicateGroup("id", 10, {clone("/Users/u1/a", 2), clone("/Users/u1/b", 2)}, home).reclaimableBytes(), 0);
}

TEST(DuplicateResults, MovingFilesToWhereTheirDiskIsNow) {
  DuplicateFile file = clone("/Volumes/A/x", 2);
  // One other name lies outside the moved folder and must keep its path.
  file.otherNames = {"/Volumes/A/y", "/Users/u1/z"};
  file.device = 5;
  const PathMove move{"/Volumes/A", "/Volumes/B"};
  const DuplicateFile moved = file.moved(move, 9);
  EXPECT_EQ(moved.path, "/Volumes/B/x");
  EXPECT_EQ(moved.otherNames, (std::vector<std::string>{"/Volumes/B/y", "/Users/u1/z"}));
  EXPECT_EQ(moved.device, 9);
  // The device is part of the stream's key, so it changes with the file's device; the 42 stays.
  EXPECT_EQ(moved.cloneStream->key, (CloneStream::Key{9, 42}));
  // With no new device number given, the old one is kept while the paths still move.
  EXPECT_EQ(file.moved(move, std::nullopt).device, 5);
  EXPECT_EQ(clone("/Volumes/A/x", 2).moved(move, 9).device, std::nullopt) << "an unknown device stays unknown";
  EXPECT_EQ(plain("/Volumes/C/x").moved(move, 9), plain("/Volumes/C/x"));

  DuplicateReport report;
  report.groups.push_back(DuplicateGroup("id", 10, {file, plain("/Volumes/A/w")}, home));
  report.totalReclaimableBytes = report.groups[0].reclaimableBytes();
  report.lostDisk = DiskScanKit::LostDisk{"A", "/Volumes/A", false, "U", std::nullopt};
  report.root = "/Volumes/A/Photos";
  const DuplicateReport after = report.moved(move, 9);
  EXPECT_EQ(after.root, "/Volumes/B/Photos") << "its recheck keeps within the folder searched";
  EXPECT_EQ(after.groups[0].files()[0].path.rfind("/Volumes/B/", 0), 0u);
  EXPECT_EQ(after.groups[0].reclaimableBytes(), report.groups[0].reclaimableBytes());
  // The record of the lost disk keeps its old path, /Volumes/A, while the groups and the root
  // move.
  EXPECT_EQ(after.lostDisk, report.lostDisk);
}

TEST(DuplicateResults, AMeasuredFileAndWhetherItIsStillAsCompared) {
  Testing::ScratchFolder scratch;
  const std::string docs = scratch.folder("Users/u1/Documents"), taxes = scratch.folder("Users/u1/Documents/Taxes");
  ASSERT_TRUE(SharingTests::writeData(docs + "/a.pdf", 10000));
  ASSERT_EQ(::link((docs + "/a.pdf").c_str(), (taxes + "/a.pdf").c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::lstat((docs + "/a.pdf").c_str(), &info), 0);
  // The home is written as the scratch copy of /Users/u1, so the keeper rule sees folders of it.
  const DuplicateFile file = DuplicateFile::measured(docs + "/a.pdf", {taxes + "/a.pdf"}, info, scratch / "Users/u1");
  // The file was handed over under its name in Documents, but the keeper rule prefers the one
  // filed in Taxes, so the two names trade places.
  EXPECT_EQ(file.path, taxes + "/a.pdf");
  EXPECT_EQ(file.otherNames, std::vector<std::string>{docs + "/a.pdf"});
  EXPECT_EQ(file.sharing, Sharing::hardLinked(2));
  EXPECT_EQ(file.linkCount, 2);
  EXPECT_EQ(file.logicalSize, 10000);
  // st_blocks counts units of 512 bytes, whatever the file system's block size.
  EXPECT_EQ(file.allocatedBytes, info.st_blocks * 512);
  EXPECT_EQ(file.privateBytes, 0);
  EXPECT_EQ(file.unsharedBytes, file.allocatedBytes);
  EXPECT_EQ(file.fileNumber, info.st_ino);
  EXPECT_EQ(file.device, Platform::Mounts::deviceNumber(info.st_dev));
  EXPECT_TRUE(file.isAsCompared(info));

  // Each change starts again from the measured stat, so each one alone must be enough for a
  // refusal.
  struct stat changed = info;
  changed.st_mtim.tv_sec += 1;
  EXPECT_FALSE(file.isAsCompared(changed));
  changed = info;
  changed.st_ino += 1;
  EXPECT_FALSE(file.isAsCompared(changed));
  changed = info;
  changed.st_ctim.tv_sec += 1;
  EXPECT_FALSE(file.isAsCompared(changed));
  // A symbolic link now stands at the name; inode, size and times are left equal, so the file type
  // decides.
  changed = info;
  changed.st_mode = S_IFLNK | 0777;
  EXPECT_FALSE(file.isAsCompared(changed));
  // Fields the file does not know are not compared: the zero inode, device and change time here do
  // no harm. Type, size 10 and the modification time are set to match.
  EXPECT_TRUE(plain("/x").isAsCompared([] {
    struct stat s {};
    s.st_mode = S_IFREG | 0644;
    s.st_size = 10;
    s.st_mtim.tv_sec = static_cast<time_t>(Platform::Date::unixEpochOffset);  // Date(0)
    return s;
  }())) << "a caller's file knows no inode, device or change time";
}

}  // namespace
