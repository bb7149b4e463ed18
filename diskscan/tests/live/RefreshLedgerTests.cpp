// What a refresh does to the tree's hard-link ledger when names leave the tree: the
// holders of the nodes that leave leave the ledger with them, rather than linger as dead
// holders that keep each freed node's memory and slow every later question about its file.
#include <unistd.h>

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
#include "platform/PathByID.h"
#include "testsupport/Scratch.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

class RefreshLedger : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override { Platform::PathByID::setLookup({}); }

  std::string at(const std::string& relative) const { return scratch / ("tree/" + relative); }

  // A file of `bytes` at `relative` whose other name lies outside the tree.
  FileID linkedFromOutside(const std::string& relative, std::size_t bytes) {
    const std::string outside = scratch / ("outside-" + std::to_string(outsideNames++));
    ScanTests::writeBytes(outside, bytes);
    scratch.folder("tree/" + relative.substr(0, relative.rfind('/')));
    EXPECT_EQ(::link(outside.c_str(), at(relative).c_str()), 0);
    return ScanTests::fileID(outside);
  }

  Testing::ScratchFolder scratch;
  ScanOptions options = ScanTests::liveOptions(2, GetParam());
  int outsideNames = 0;
};

TEST_P(RefreshLedger, WhatLeavesTheTreeLeavesTheLedger) {
  struct Case {
    const char* what;
    std::size_t bytes;   // of the file with a name outside
    std::string name;    // its name in the tree
    std::string leaves;  // what leaves the tree
  };
  const std::vector<Case> cases{
      {"a big file leaves", 20000, "d/f", "d/f"},
      {"a folder holding a big file leaves", 20000, "d/sub/f", "d/sub"},
      {"a folder holding a small file leaves", 3000, "d/sub/f", "d/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::removeTree(at(""));
    ScanTests::writeBytes(scratch.write("tree/d/kept"), 3000);
    const FileID id = linkedFromOutside(c.name, c.bytes);
    ScanResult tree = DiskScanner().scan(at(""), options);
    tree.links->anchor(tree.root, "");
    ASSERT_TRUE(tree.links->knows(id));
    std::filesystem::remove_all(at(c.leaves));
    const Ptr folder = tree.root->node(at("d"));
    const std::optional<FolderListing> listing = FolderListing::read(at("d"), options);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(folder->refresh(*listing, {}, *tree.links).changed);
    EXPECT_FALSE(tree.links->knows(id));
    EXPECT_EQ(tree.links->count(), 0);
    EXPECT_EQ(tree.root->totalBytes(), DiskScanner().scan(at(""), options).bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, RefreshLedger, ::testing::Values(0, 8192),
                         [](const auto& info) { return info.param == 0 ? "EveryFileANode" : "Below8192Folded"; });

}  // namespace
