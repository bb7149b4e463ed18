#include "tree/NodeArena.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "testsupport/Watchdog.h"

namespace {

using DiskScanKit::FileNode;
namespace NodeArena = DiskScanKit::NodeArena;

TEST(NodeArena, NodesMadeOnOneThreadAndFreedOnAnother) {
  Testing::Watchdog watchdog(60, "node arena");
  const std::int64_t before = NodeArena::blocksInUse();
  std::vector<FileNode::Ptr> nodes;
  std::thread([&] {
    auto parent = NodeArena::makeNode("top", true, nullptr);
    nodes.push_back(parent);
    // Enough nodes for several blocks.
    for (int i = 0; i < 60000; ++i) nodes.push_back(NodeArena::makeNode("file-" + std::to_string(i), false, parent));
  }).join();
  EXPECT_GE(NodeArena::blocksInUse(), before + 2);
  EXPECT_EQ(nodes[1]->name(), "file-0");
  EXPECT_EQ(nodes.back()->parent(), nodes.front());
  nodes.resize(nodes.size() / 2);  // some blocks may go, the rest stay
  EXPECT_GT(NodeArena::blocksInUse(), before);
  nodes.clear();
  EXPECT_EQ(NodeArena::blocksInUse(), before);
}

TEST(NodeArena, AScanGivesItsBlocksBackWithItsTree) {
  Testing::Watchdog watchdog(60, "node arena");
  Testing::ScratchFolder scratch;
  for (int i = 0; i < 20; ++i) {
    const std::string folder = scratch.folder("f" + std::to_string(i));
    for (int j = 0; j < 100; ++j) ScanTests::writeBytes(folder + "/" + std::to_string(j), 0);
  }
  const std::int64_t before = NodeArena::blocksInUse();
  {
    const auto result = DiskScanKit::DiskScanner().scan(scratch.path(), ScanTests::plainOptions(2, 0));
    EXPECT_EQ(result.files, 2000);
    EXPECT_GT(NodeArena::blocksInUse(), before);
  }
  // Given back when the last node dies and the workers (which the scan does not wait
  // for) have ended; the watchdog tells of blocks that never come back.
  NodeArena::waitForBlocksInUse(before);
}

}  // namespace
