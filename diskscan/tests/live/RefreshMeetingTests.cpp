// The two halves of a refresh before it changes the tree, each on its own: what it meets
// in a folder's fresh listing, and how the files with several names among them are
// settled against the tree's ledger.
#include "live/RefreshMeeting.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/PathByID.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

Ptr add(const Ptr& folder, const std::string& name, bool isFolder, std::int64_t bytes = 0) {
  auto node = std::make_shared<FileNode>(name, isFolder, folder);
  folder->addChild(node);
  node->addBytesUpTheChain(bytes);
  return node;
}

TEST(RefreshMeeting, GathersWhatTheListingChangesAndTheLinkedFilesItMeets) {
  const Ptr top = std::make_shared<FileNode>("/top", true);
  const Ptr kept = add(top, "kept", false, 100);
  const Ptr grown = add(top, "grown", false, 100);
  const Ptr gone = add(top, "gone", true);
  const FileID grownID{1, 7}, newID{1, 8}, smallID{1, 9}, arrivedID{1, 10};
  FolderListing listing;
  listing.addFile("kept", {100, std::nullopt});
  listing.addFile("grown", {300, grownID});
  listing.addFile("new", {500, newID});
  listing.addFolder("sub");
  listing.small.linked[smallID] = 10;
  std::map<std::string, FileNode::Measured> arrived;
  FileNode::Measured sub{std::make_shared<FileNode>("sub", true), std::make_shared<HardLinkLedger>(), {}, {}};
  const Ptr inSub = add(sub.node, "linked", false, 50);
  sub.links->take(arrivedID, {inSub, false, 50, false});
  arrived.emplace("sub", std::move(sub));

  const LiveUpdate::Meeting meeting = LiveUpdate::meet(*top, listing, arrived);
  EXPECT_EQ(meeting.gone, FileNode::Children{gone});
  ASSERT_EQ(meeting.resized.size(), 1u);
  EXPECT_EQ(meeting.resized[0].node, grown);
  EXPECT_EQ(meeting.resized[0].bytes, 300);
  EXPECT_EQ(meeting.resized[0].id, grownID);
  EXPECT_EQ(meeting.unmatched, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(meeting.newFolders, std::unordered_set<std::string>{"sub"});
  std::vector<FileID> linked = meeting.linked;
  std::sort(linked.begin(), linked.end(), [](const FileID& a, const FileID& b) { return a.inode < b.inode; });
  EXPECT_EQ(linked, (std::vector<FileID>{grownID, newID, smallID, arrivedID}));
  (void)kept;
}

class SettleMet : public ::testing::Test {
 protected:
  void SetUp() override { Platform::PathByID::setLookup({}); }
  std::string at(const std::string& relative) const { return scratch / ("tree/" + relative); }
  void write(const std::string& relative, std::size_t bytes) { ScanTests::writeBytes(scratch.write("tree/" + relative), bytes); }
  ScanResult scan() const {
    ScanResult result = scanner.scan(scratch / "tree", options);
    result.links->anchor(result.root, "");
    return result;
  }
  // Meets and settles the fresh listing of the folder at `relative`, as a refresh would.
  void settle(const ScanResult& tree, const std::string& relative) const {
    const std::optional<FolderListing> listing = FolderListing::read(at(relative), options);
    ASSERT_TRUE(listing);
    const Ptr folder = tree.root->node(at(relative));
    const LiveUpdate::Meeting meeting = LiveUpdate::meet(*folder, *listing, {});
    LiveUpdate::settleMet(meeting, *folder, *listing, {}, *tree.links);
  }

  Testing::ScratchFolder scratch;
  DiskScanner scanner;
  ScanOptions options = ScanTests::liveOptions(2, 8192);
};

// The holder whose name left no longer counts the file; the name met takes nothing yet.
TEST_F(SettleMet, DropsAHolderWhoseNameNoLongerStands) {
  write("a/f", 3000);
  write("b/other", 3000);
  ASSERT_EQ(::link(at("a/f").c_str(), at("b/g").c_str()), 0);
  const ScanResult tree = scan();
  const FileID id = ScanTests::fileID(at("a/f"));
  const std::string counting = tree.links->holds(id, *tree.root->node(at("a"))) ? "a/f" : "b/g";
  const std::string other = counting == "a/f" ? "b" : "a";
  ASSERT_EQ(::link(at(counting).c_str(), at("c-name").c_str()), 0);
  ASSERT_EQ(::unlink(at(counting).c_str()), 0);
  settle(tree, other);
  EXPECT_FALSE(tree.links->isCounted(id));
}

// A file that had one name when it was counted is found where the tree counts it.
TEST_F(SettleMet, FindsWhereTheTreeCountsAFileItDidNotTrack) {
  write("c/s", 3000);
  write("d/other", 3000);
  const ScanResult tree = scan();
  const FileID id = ScanTests::fileID(at("c/s"));
  ASSERT_FALSE(tree.links->knows(id));
  ASSERT_EQ(::link(at("c/s").c_str(), at("d/t").c_str()), 0);
  settle(tree, "d");
  EXPECT_TRUE(tree.links->holds(id, *tree.root->node(at("c"))));
}

}  // namespace
