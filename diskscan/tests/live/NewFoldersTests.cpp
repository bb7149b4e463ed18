// Many new folders taken into a live tree at once: measured together and refreshed in,
// the tree must be what a fresh scan gives, and keep about what a scan of them keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "testsupport/Child.h"
#include "testsupport/Watchdog.h"
#include "tree/NodeArena.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Refreshes `folder` (at `path`) as an application does when many folders arrive at
// once: a fresh listing, and one measurement of every new subfolder together (or, not
// `together`, one measurement of each).
FileNode::Refreshed refreshWithArrivals(const ScanResult& tree, const Ptr& folder, const std::string& path,
                                        const ScanOptions& options, bool together = true) {
  const std::optional<FolderListing> listing = FolderListing::read(path, options);
  if (!listing) return {};
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (const std::string& name : listing->folders()) {
    if (const Ptr known = ScanTests::child(folder, name); known && known->isDirectory()) continue;
    names.push_back(name);
    paths.push_back(path + "/" + name);
  }
  std::vector<std::optional<FileNode::Measured>> measured;
  if (together) {
    measured = FileNode::measure(paths, DiskScanner(), options, folder);
  } else {
    for (const std::string& each : paths) measured.push_back(FileNode::measure(each, DiskScanner(), options));
  }
  std::map<std::string, FileNode::Measured> arrived;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (measured[at]) arrived.emplace(names[at], std::move(*measured[at]));
  }
  return folder->refresh(*listing, arrived, *tree.links);
}

// What must match between an updated tree and a fresh scan. Which name of a linked
// file counts depends on the order in which folders settle, so per-folder totals may
// differ where linked names lie; the whole and the shape may not. A second name that a
// scan keeps as a node of 0 bytes (threshold 0) is folded when it arrives in an update,
// so only the nodes that carry bytes are compared.
struct Shape {
  std::int64_t bytes = 0;
  std::int64_t folders = 0;
  std::int64_t fileNodes = 0;  // that carry bytes
  std::int64_t contentsUnknown = 0;
  bool consistent = false;
  bool operator==(const Shape&) const = default;
};

Shape shape(const Ptr& root) {
  const ScanTests::TreeFacts facts = ScanTests::facts(root);
  return {root->totalBytes(), facts.folders, facts.fileNodes - facts.zeroByteFileNodes, facts.contentsUnknown,
          facts.consistent};
}

void link(const std::string& from, const std::string& to) { ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to; }

class NewFolders : public ::testing::TestWithParam<std::int64_t> {};

// Run as another user, so that a folder can refuse to be read.
TEST_P(NewFolders, TakenInTogetherTheTreeIsAFreshScan) {
  const std::int64_t threshold = GetParam();
  Testing::ScratchFolder scratch;
  ASSERT_EQ(::chown(scratch.path().c_str(), nobody, nogroup), 0);
  const int status = Testing::asUser(nobody, nogroup, [&] {
    Testing::Watchdog watchdog(120, "new folders taken in");
    const ScanOptions options = ScanTests::liveOptions(3, threshold);
    const std::string top = scratch / "tree";
    for (const char* folder : {"tree/a", "tree/b/c", "tree/d"}) std::filesystem::create_directories(scratch / folder);
    ScanTests::writeBytes(top + "/a/old-big", 20000);
    ScanTests::writeBytes(top + "/a/old-small", 3000);
    ScanTests::writeBytes(top + "/b/c/kept", 9000);
    ScanTests::writeBytes(scratch / "outside", 9000);
    ScanResult tree = DiskScanner().scan(top, options);
    tree.links->anchor(tree.root, "");

    // Into "d": many subfolders, some nested, some with names of files the tree has,
    // of files outside it, or of each other, and one that nobody may read.
    const std::string d = top + "/d";
    for (int i = 0; i < 120; ++i) {
      const std::string folder = d + "/n" + std::to_string(i);
      std::filesystem::create_directories(folder + "/inner/deeper");
      ScanTests::writeBytes(folder + "/file", 9000);
      ScanTests::writeBytes(folder + "/inner/deeper/small", 100 * (i % 7));
    }
    link(top + "/a/old-big", d + "/n3/second-big");
    link(top + "/a/old-small", d + "/n4/inner/second-small");
    link(scratch / "outside", d + "/n5/outside-name");
    link(d + "/n6/file", d + "/n7/inner/same-as-n6");
    link(d + "/n8/inner/deeper/small", d + "/n9/same-small");
    link(d + "/n10/file", d + "/n10/inner/same-folder");
    std::filesystem::create_directories(d + "/n11/closed");
    ScanTests::writeBytes(d + "/n11/closed/hidden", 9000);
    if (::chmod((d + "/n11/closed").c_str(), 0) != 0) return 2;

    refreshWithArrivals(tree, ScanTests::child(tree.root, "d"), d, options);
    const Shape updated = shape(tree.root);
    const Shape fresh = shape(DiskScanner().scan(top, options).root);
    if (!updated.consistent) return 10;
    if (updated.contentsUnknown != 1) return 11;
    if (updated.bytes != fresh.bytes) return 12;
    if (updated.folders != fresh.folders) return 13;
    if (updated.fileNodes != fresh.fileNodes) return 14;
    if (!(updated == fresh)) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A tree kept live holds what it has, not all it ever took in. What arrives, measured
// together or one by one, holds no block of the scan's node arena, which would stay
// resident whole for as long as one node cut from it lives: folders that arrive and
// leave again, cycle after cycle, leave the arena as the first cycle left it, and once
// the tree is dropped every block goes, though nodes taken in are kept.
TEST_P(NewFolders, MemoryFollowsTheTreeNotItsHistory) {
  Testing::Watchdog watchdog(60, "folders arriving and leaving");
  Testing::ScratchFolder scratch;
  const ScanOptions options = ScanTests::liveOptions(2, GetParam());
  for (int i = 0; i < 4; ++i) ScanTests::writeBytes(scratch.write("tree/old" + std::to_string(i) + "/file"), 9000);
  constexpr int folders = 4;
  for (int i = 0; i < folders; ++i) ScanTests::writeBytes(scratch.write("spare/new" + std::to_string(i) + "/inner/file"), 9000);
  const std::string top = scratch / "tree";
  const std::string path = top + "/old0";
  const auto moveAll = [&](const std::string& from, const std::string& to) {
    for (int i = 0; i < folders; ++i) {
      const std::string name = "/new" + std::to_string(i);
      ASSERT_EQ(std::rename((from + name).c_str(), (to + name).c_str()), 0);
    }
  };
  const std::int64_t before = NodeArena::blocksInUse();
  std::vector<Ptr> kept;
  {
    ScanResult tree = DiskScanner().scan(top, options);
    tree.links->anchor(tree.root, "");
    const Ptr folder = ScanTests::child(tree.root, "old0");
    ASSERT_TRUE(folder);
    const std::size_t with = GetParam() < 0 ? folders : folders + 1;  // children with the new folders in
    std::int64_t blocks = 0;
    for (int round = 0; round < 10; ++round) {
      moveAll(scratch / "spare", path);
      refreshWithArrivals(tree, folder, path, options, round % 2 == 0);
      ASSERT_EQ(folder->children().size(), with);
      moveAll(path, scratch / "spare");
      refreshWithArrivals(tree, folder, path, options);
      ASSERT_EQ(folder->children().size(), with - folders);
      if (round == 0) blocks = NodeArena::blocksInUse();
    }
    // Fewer, where the workers of an earlier scan have ended since.
    EXPECT_LE(NodeArena::blocksInUse(), blocks);

    moveAll(scratch / "spare", path);
    refreshWithArrivals(tree, folder, path, options);
    const Ptr arrived = ScanTests::child(folder, "new2");
    ASSERT_TRUE(arrived && arrived->detachFromTree());
    kept.push_back(arrived);
    const std::optional<FileNode::Measured> alone = FileNode::measure(path + "/new3", DiskScanner(), options);
    ASSERT_TRUE(alone);
    kept.push_back(alone->node);
  }
  // The watchdog tells of a block that never comes back.
  NodeArena::waitForBlocksInUse(before);
  for (const Ptr& node : kept) EXPECT_TRUE(ScanTests::child(node, "inner"));
}

// Measured together, each path is what it names: a folder is read whole, anything else
// (a link to a folder included) is measured as a file, and a path that names nothing
// gives no measurement. A final "/" follows a link, as it does for the system.
TEST_P(NewFolders, EachPathIsMeasuredAsWhatItNames) {
  Testing::Watchdog watchdog(120, "paths measured together");
  Testing::ScratchFolder scratch;
  const ScanOptions options = ScanTests::liveOptions(3, GetParam());
  const std::string file = scratch.write("file", std::string(9000, 'f'));
  ScanTests::writeBytes(scratch.write("folder/inner/file"), 9000);
  ScanTests::writeBytes(scratch.write("other/file"), 20000);
  ASSERT_EQ(::symlink("folder", (scratch / "link").c_str()), 0);
  struct stat status {};
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);
  const std::int64_t fileBytes = static_cast<std::int64_t>(status.st_blocks) * 512;
  ASSERT_EQ(::lstat((scratch / "link").c_str(), &status), 0);
  const std::int64_t linkBytes = static_cast<std::int64_t>(status.st_blocks) * 512;
  const std::int64_t folderBytes = ScanTests::child(DiskScanner().scan(scratch / "folder", options).root, "inner")->totalBytes();

  struct Case {
    std::string path;
    bool measured;
    bool isDirectory;
    std::int64_t bytes;
  };
  const std::vector<Case> cases{
      {scratch / "folder", true, true, folderBytes},  {file, true, false, fileBytes},
      {scratch / "link", true, false, linkBytes},     {scratch / "missing", false, false, 0},
      {scratch / "link/", true, true, folderBytes},   {scratch / "other/../folder", true, true, folderBytes},
      {scratch / "file/inner", false, false, 0},
  };
  std::vector<std::string> paths;
  for (const Case& row : cases) paths.push_back(row.path);
  const std::vector<std::optional<FileNode::Measured>> measured = FileNode::measure(paths, DiskScanner(), options, nullptr);
  ASSERT_EQ(measured.size(), cases.size());
  for (std::size_t at = 0; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].path);
    ASSERT_EQ(measured[at].has_value(), cases[at].measured);
    if (!measured[at]) continue;
    EXPECT_EQ(measured[at]->node->isDirectory(), cases[at].isDirectory);
    EXPECT_EQ(measured[at]->node->totalBytes(), cases[at].bytes);
    EXPECT_EQ(measured[at]->node->parent(), nullptr);
    EXPECT_TRUE(measured[at]->links);
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, NewFolders, ::testing::Values(0, 8192, -1),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           return info.param == 0 ? std::string("EveryFileANode")
                                  : info.param < 0 ? std::string("NoFileANode")
                                                   : std::string("Below8192Folded");
                         });

}  // namespace
