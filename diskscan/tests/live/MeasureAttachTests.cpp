// Measuring single paths and attaching them to a scanned tree: byte totals must match a
// fresh scan of the same disk, and every hard-linked file counts once.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/StallWatch.h"
#include "platform/PathByID.h"
#include "testsupport/Watchdog.h"
#include "tree/NodeArena.h"

namespace {

using namespace DiskScanKit;
using ScanTests::child;
using ScanTests::facts;
using ScanTests::writeBytes;
constexpr auto allocated = ScanTests::allocatedBytes;
constexpr auto idOf = ScanTests::fileID;
using Ptr = FileNode::Ptr;

constexpr std::size_t big = 200 * 1024;  // above the threshold below: gets a node

// Every node below `top`, the top included.
std::vector<Ptr> everyNode(const Ptr& top) {
  std::vector<Ptr> nodes{top};
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    for (const Ptr& below : nodes[at]->children()) nodes.push_back(below);
  }
  return nodes;
}

class MeasureAttach : public ::testing::Test {
 protected:
  void TearDown() override { Platform::PathByID::setLookup({}); }

  // The root of the trees below: "tree" inside the scratch folder, so that files can
  // also live outside it.
  std::string root() const { return scratch / "tree"; }
  std::string at(std::string_view relative) const { return root() + "/" + std::string(relative); }

  ScanResult scan() const {
    ScanResult result = scanner.scan(root(), options);
    result.links->anchor(result.root, "");
    return result;
  }

  // Makes the system name `path` as the other name of its inode.
  void nameByID(const std::string& path) { names[idOf(path)] = path; installNames(); }
  void installNames() {
    Platform::PathByID::setLookup([names = names](std::uint64_t device, std::uint64_t inode) -> std::optional<std::string> {
      const auto found = names.find(FileID{device, inode});
      if (found == names.end()) return std::nullopt;
      return found->second;
    });
  }

  // Folder totals of the tree against a fresh scan of the same disk, path by path.
  void expectFreshScanTotals(const ScanResult& tree) const {
    const ScanTests::TreeFacts now = facts(tree.root);
    EXPECT_TRUE(now.consistent);
    EXPECT_EQ(now.folderTotals, facts(scan().root).folderTotals);
  }

  Testing::ScratchFolder scratch;
  DiskScanner scanner;
  ScanOptions options = ScanTests::liveOptions(2, 65536);
  std::unordered_map<FileID, std::string> names;
};

TEST_F(MeasureAttach, MeasuringFiles) {
  scratch.folder("tree/folder");
  writeBytes(at("folder/inside"), big);
  ASSERT_EQ(::symlink(at("folder").c_str(), at("link").c_str()), 0);
  writeBytes(at("single"), big);
  writeBytes(at("double"), big);
  ASSERT_EQ(::link(at("double").c_str(), (scratch / "elsewhere").c_str()), 0);
  nameByID(scratch / "elsewhere");

  struct Case {
    const char* name;
    std::int64_t holders;
    bool otherName;
  };
  for (const Case& row : {Case{"link", 0, false}, Case{"single", 0, false}, Case{"double", 1, true}}) {
    SCOPED_TRACE(row.name);
    const std::optional<FileNode::Measured> measured = FileNode::measure(at(row.name), scanner, options);
    ASSERT_TRUE(measured);
    EXPECT_FALSE(measured->node->isDirectory());
    EXPECT_EQ(measured->node->name(), row.name);
    EXPECT_EQ(measured->node->totalBytes(), allocated(at(row.name)));
    EXPECT_EQ(measured->node->parent(), nullptr);
    EXPECT_TRUE(measured->stalledPaths.empty());
    EXPECT_EQ(measured->links->count(), row.holders);
    if (row.holders == 1) {
      EXPECT_EQ(measured->links->entries()[0].holder.node.lock(), measured->node);
    }
    if (row.otherName) {
      EXPECT_EQ(measured->otherNames, (std::unordered_map<FileID, std::string>{{idOf(at(row.name)), scratch / "elsewhere"}}));
    } else {
      EXPECT_TRUE(measured->otherNames.empty());
    }
  }
  EXPECT_FALSE(FileNode::measure(at("missing"), scanner, options));
  EXPECT_EQ(FileNode::measured(at("missing"), scanner, options), nullptr);
}

TEST_F(MeasureAttach, MeasuredFolderIsADetachedSubtreeNamedByItsLastComponent) {
  writeBytes(scratch.write("tree/m/big"), big);
  writeBytes(scratch.write("tree/m/sub/small"), 10);
  writeBytes(scratch.write("tree/m/sub/big"), big);

  const std::optional<FileNode::Measured> measured = FileNode::measure(at("m/"), scanner, options);
  ASSERT_TRUE(measured);
  const Ptr& top = measured->node;
  EXPECT_EQ(top->name(), "m");
  EXPECT_EQ(top->parent(), nullptr);
  const ScanResult fresh = scanner.scan(at("m"), options);
  EXPECT_EQ(top->totalBytes(), fresh.root->totalBytes());
  EXPECT_EQ(facts(top).folderTotals.size(), facts(fresh.root).folderTotals.size());
  for (const Ptr& node : everyNode(top)) {
    EXPECT_FALSE(node->reachesRoot()) << node->path();
    for (const Ptr& below : node->children()) EXPECT_EQ(below->parent(), node);
  }
}

// A folder measured on its own is read by the bounded read that takes its status: the
// scanner's workers start only for the subfolders it lists. Nothing measured is cut from
// the scan's node arena, whose blocks would keep tens of KiB resident for every folder.
TEST_F(MeasureAttach, AFolderMeasuredAloneStartsWorkersOnlyForItsSubfolders) {
  Testing::Watchdog watchdog(60, "folders measured alone");
  writeBytes(scratch.write("tree/small/file"), big);
  writeBytes(scratch.write("tree/nested/file"), big);
  writeBytes(scratch.write("tree/nested/sub/file"), big);
  std::mutex lock;
  std::map<std::string, std::string> readers;  // by the folder read, the name of the thread that read it
  options.beforeReading = [&](const std::string& path) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    const std::lock_guard hold(lock);
    readers[path] = name;
  };
  const std::int64_t blocks = NodeArena::blocksInUse();
  std::vector<FileNode::Measured> kept;
  const std::vector<std::string> folders = {"small", "nested"};
  for (const std::string& folder : folders) {
    std::optional<FileNode::Measured> measured = FileNode::measure(at(folder), scanner, options);
    ASSERT_TRUE(measured);
    kept.push_back(std::move(*measured));
  }
  EXPECT_LE(NodeArena::blocksInUse(), blocks);
  // Scanned only now: a scan's workers give their blocks back as they end, which the
  // scan does not wait for, so a scan before the count could still hold one.
  for (std::size_t k = 0; k < kept.size(); ++k)
    EXPECT_EQ(kept[k].node->totalBytes(), scanner.scan(at(folders[k]), ScanTests::plainOptions(2, 65536)).bytes);
  const std::string bounded(StallWatch::threadName.substr(0, 15));
  const std::string worker = std::string(DiskScanner::workerThreadName).substr(0, 15);
  const std::lock_guard hold(lock);
  EXPECT_EQ(readers, (std::map<std::string, std::string>{
                         {at("small"), bounded}, {at("nested"), bounded}, {at("nested/sub"), worker}}));
}

TEST_F(MeasureAttach, AttachedMeasurementsMatchAFreshScan) {
  writeBytes(scratch.write("tree/a/old"), big);
  writeBytes(scratch.write("tree/a/small"), 10);
  ScanResult tree = scan();

  for (const char* path : {"a/new", "a/file"}) {
    SCOPED_TRACE(path);
    if (path == std::string_view("a/new")) {
      writeBytes(scratch.write("tree/a/new/deep/big"), big);
      writeBytes(scratch.write("tree/a/new/small"), 10);
    } else {
      writeBytes(scratch.write("tree/a/file"), big);
    }
    const std::optional<FileNode::Measured> measured = FileNode::measure(at(path), scanner, options);
    ASSERT_TRUE(measured);
    EXPECT_TRUE(FileNode::attach(*measured, child(tree.root, "a"), *tree.links));
    EXPECT_EQ(measured->node->parent(), child(tree.root, "a"));
    EXPECT_TRUE(measured->node->reachesRoot());
    expectFreshScanTotals(tree);
  }
}

// A new name of a file the tree counts already: known to the ledger from the scan (the
// file had two names then), found through the system's other name, or found in the tree
// where the system names none.
TEST_F(MeasureAttach, SecondNameOfACountedFileAddsOnlyASmallFileCount) {
  struct Case {
    const char* name;
    bool linkedAtScan;
    bool lookup;
  };
  for (const Case& row : {Case{"known to the ledger", true, false}, Case{"found by other name", false, true},
                          Case{"found in the tree", false, false}}) {
    SCOPED_TRACE(row.name);
    Testing::removeTree(root());
    names.clear();
    Platform::PathByID::setLookup({});
    writeBytes(scratch.write("tree/a/file"), big);
    scratch.folder("tree/b");
    if (row.linkedAtScan) {
      ASSERT_EQ(::link(at("a/file").c_str(), (scratch / "outside").c_str()), 0);
    }
    ScanResult tree = scan();
    const std::int64_t before = tree.root->totalBytes();
    ASSERT_EQ(::link(at("a/file").c_str(), at("b/again").c_str()), 0);
    if (row.lookup) nameByID(at("a/file"));

    const std::optional<FileNode::Measured> measured = FileNode::measure(at("b/again"), scanner, options);
    ASSERT_TRUE(measured);
    const Ptr b = child(tree.root, "b");
    EXPECT_TRUE(FileNode::attach(*measured, b, *tree.links));
    EXPECT_TRUE(b->children().empty());
    EXPECT_EQ(b->aggregatedFileCount(), 1);
    EXPECT_EQ(tree.root->totalBytes(), before);
    EXPECT_EQ(tree.root->totalBytes(), scan().root->totalBytes());
    ::unlink((scratch / "outside").c_str());
  }
}

TEST_F(MeasureAttach, MeasuredFolderGivesUpLinkedFilesCountedElsewhere) {
  for (const bool linkedAtScan : {true, false}) {
    SCOPED_TRACE(linkedAtScan ? "known to the ledger" : "found by other name");
    Testing::removeTree(root());
    Platform::PathByID::setLookup({});
    names.clear();
    writeBytes(scratch.write("tree/a/file"), big);
    writeBytes(scratch.write("tree/a/small"), 10);
    if (linkedAtScan) {
      ASSERT_EQ(::link(at("a/file").c_str(), (scratch / "outside").c_str()), 0);
    }
    ScanResult tree = scan();

    writeBytes(scratch.write("tree/n/own"), big);
    writeBytes(scratch.write("tree/n/tiny"), 10);
    ASSERT_EQ(::link(at("a/file").c_str(), at("n/copy").c_str()), 0);
    // A small file whose other name is folded into the fully read folder a.
    ASSERT_EQ(::link(at("a/small").c_str(), at("n/small-copy").c_str()), 0);
    nameByID(at("a/small"));
    if (!linkedAtScan) nameByID(at("a/file"));

    const std::optional<FileNode::Measured> measured = FileNode::measure(at("n"), scanner, options);
    ASSERT_TRUE(measured);
    ASSERT_NE(child(measured->node, "copy"), nullptr);
    ASSERT_TRUE(FileNode::attach(*measured, tree.root, *tree.links));
    const Ptr n = child(tree.root, "n");
    EXPECT_EQ(child(n, "copy"), nullptr);
    EXPECT_EQ(n->aggregatedFileCount(), 3);  // tiny, small-copy, and copy without bytes
    EXPECT_EQ(n->aggregatedFileBytes(), allocated(at("n/tiny")));
    EXPECT_EQ(n->totalBytes(), allocated(at("n/own")) + allocated(at("n/tiny")));
    // A fresh scan may count a linked file under either name, so only the root's total
    // must agree.
    EXPECT_EQ(tree.root->totalBytes(), scan().root->totalBytes());
    EXPECT_TRUE(facts(tree.root).consistent);
    const auto holder = [&](const std::string& path) {
      for (const auto& entry : tree.links->entries())
        if (entry.fileID == idOf(path)) return entry.holder.node.lock();
      return Ptr();
    };
    EXPECT_EQ(holder(at("a/small")), child(tree.root, "a"));
    EXPECT_EQ(holder(at("a/file")), child(child(tree.root, "a"), "file"));
    ::unlink((scratch / "outside").c_str());
  }
}

TEST_F(MeasureAttach, InodeHeldOnlyOutsideAnyScannedTreeCountsInTheMeasurement) {
  scratch.folder("tree/b");
  ScanResult tree = scan();
  writeBytes(at("b/file"), big);
  ASSERT_EQ(::link(at("b/file").c_str(), (scratch / "outside").c_str()), 0);
  const Ptr detached = std::make_shared<FileNode>("detached", false);
  tree.links->take(idOf(at("b/file")), {detached, false, 4096, false});

  const std::optional<FileNode::Measured> measured = FileNode::measure(at("b/file"), scanner, options);
  ASSERT_TRUE(measured);
  ASSERT_TRUE(FileNode::attach(*measured, child(tree.root, "b"), *tree.links));
  EXPECT_EQ(child(child(tree.root, "b"), "file"), measured->node);
  EXPECT_EQ(tree.root->totalBytes(), allocated(at("b/file")));
  EXPECT_TRUE(tree.links->isCounted(idOf(at("b/file"))));
}

TEST_F(MeasureAttach, RefusedAttachChangesNothing) {
  writeBytes(scratch.write("tree/a/taken"), big);
  writeBytes(scratch.write("tree/file"), big);
  ScanResult tree = scan();
  const Ptr a = child(tree.root, "a");
  writeBytes(scratch.write("elsewhere/taken"), 2 * big);
  scratch.folder("elsewhere/sub");
  ASSERT_EQ(::link((scratch / "elsewhere/taken").c_str(), (scratch / "elsewhere/second").c_str()), 0);

  const std::optional<FileNode::Measured> sameName = FileNode::measure(scratch / "elsewhere/taken", scanner, options);
  std::optional<FileNode::Measured> attachedTwice = FileNode::measure(scratch / "elsewhere/second", scanner, options);
  const std::optional<FileNode::Measured> folder = FileNode::measure(scratch / "elsewhere", scanner, options);
  ASSERT_TRUE(sameName && attachedTwice && folder);
  ASSERT_TRUE(FileNode::attach(*attachedTwice, tree.root, *tree.links));
  const std::int64_t total = tree.root->totalBytes();
  const std::int64_t links = tree.links->count();

  struct Case {
    const char* name;
    const FileNode::Measured& measured;
    Ptr under;
  };
  for (const Case& row : {Case{"name taken", *sameName, a}, Case{"already attached", *attachedTwice, a},
                          Case{"under a file", *folder, child(tree.root, "file")},
                          Case{"under its own child", *folder, child(folder->node, "sub")}}) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(FileNode::attach(row.measured, row.under, *tree.links));
    EXPECT_FALSE(FileNode::attach(row.measured.node, row.under));
    EXPECT_EQ(tree.root->totalBytes(), total);
    EXPECT_EQ(tree.links->count(), links);
    EXPECT_EQ(a->children().size(), 1u);
  }
}

// Walkers read the tree while measurements are attached and folders recounted: every
// walk sees each folder's total equal to its small files plus its children.
TEST_F(MeasureAttach, WalkersSeeConsistentTotalsDuringUpdates) {
  Testing::Watchdog watchdog(240, "walkers during attaches");
  for (int i = 0; i < 4; ++i) writeBytes(scratch.write("tree/d" + std::to_string(i) + "/big"), big);
  ScanResult tree = scan();
  std::vector<FileNode::Measured> measurements;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "new" + std::to_string(i);
    writeBytes(scratch.write("staging/" + name + "/big"), big);
    writeBytes(scratch.write("staging/" + name + "/small"), 10);
    std::optional<FileNode::Measured> measured = FileNode::measure(scratch / ("staging/" + name), scanner, options);
    ASSERT_TRUE(measured);
    measurements.push_back(std::move(*measured));
  }

  ScanTests::ConsistencyWalkers walkers(tree.root);
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const Ptr folder = tree.root->children()[i % tree.root->children().size()];
    EXPECT_TRUE(FileNode::attach(measurements[i], folder, *tree.links));
    EXPECT_TRUE(FileNode::recount(folder, FileNode::SmallTotals{4096 * static_cast<std::int64_t>(i + 1), 1}));
  }
  EXPECT_EQ(walkers.stop(), 0);
  EXPECT_TRUE(facts(tree.root).consistent);
}

}  // namespace
