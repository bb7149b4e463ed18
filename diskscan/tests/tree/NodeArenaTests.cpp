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

// Threads that go on cutting after one tree's nodes share its blocks: every node keeps
// its own memory, the chain grows as blocks fill, and all of it goes with the nodes.
TEST(NodeArena, SeveralThreadsCutAfterOneTree) {
  Testing::Watchdog watchdog(60, "node arena");
  const std::int64_t before = NodeArena::blocksInUse();
  {
    FileNode::Ptr top;
    std::thread([&] { top = NodeArena::makeNode("top", true, nullptr); }).join();
    const NodeArena::Place place = NodeArena::Place::near(*top);
    ASSERT_TRUE(place);
    constexpr int threads = 4;
    std::vector<std::vector<FileNode::Ptr>> made(threads);
    const auto cut = [&](int each) {
      std::vector<std::thread> cutters;
      for (int t = 0; t < threads; ++t) {
        cutters.emplace_back([&, t] {
          const NodeArena::Extending extending(place);
          for (int i = 0; i < each; ++i) {
            made[t].push_back(NodeArena::makeNode(std::to_string(t) + "-" + std::to_string(i), i % 2 == 0, top));
          }
        });
      }
      for (std::thread& cutter : cutters) cutter.join();
    };
    cut(1000);
    // The top's block has room for them all: no block of each thread's own.
    EXPECT_EQ(NodeArena::blocksInUse(), before + 1);
    cut(20000);  // several blocks more, chained
    for (int t = 0; t < threads; ++t) {
      for (std::size_t i = 0; i < made[t].size(); ++i) {
        ASSERT_EQ(made[t][i]->name(), std::to_string(t) + "-" + std::to_string(i < 1000 ? i : i - 1000));
      }
    }
  }
  EXPECT_EQ(NodeArena::blocksInUse(), before);
}

}  // namespace
