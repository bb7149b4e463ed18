// Listing a folder's small files and recounting them into its node.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "TreeBuilding.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;
using ScanTests::writeBytes;
// Expected sizes are read back from the files, since the space allocated for 10 written bytes
// depends on the file system.
constexpr auto allocated = ScanTests::allocatedBytes;
constexpr auto idOf = ScanTests::fileID;
using SmallFiles = FileNode::SmallFiles;
using SmallTotals = FileNode::SmallTotals;
using TreeBuilding::add;
using Ptr = FileNode::Ptr;

// `sub/inside` lies one level down and appears in no expected count, even at threshold -1: a
// listing covers the folder's own files, not those of its subfolders.
TEST(SmallFiles, ListingByThreshold) {
  Testing::ScratchFolder scratch;
  writeBytes(scratch.write("small"), 10);
  writeBytes(scratch.write("big"), 1 << 20);
  writeBytes(scratch.write("sub/inside"), 10);
  const std::int64_t small = allocated(scratch / "small");
  const std::int64_t big = allocated(scratch / "big");
  // The rows with threshold 65536 expect `small` to fall below it, so a volume with larger
  // allocation units must stop the test here.
  ASSERT_LT(small, 65536);

  struct Case {
    // The bound is exclusive and applies to allocated size. If `small` took 4096 bytes, a
    // threshold of 4096 would list nothing and 4097 would list it.
    std::int64_t threshold;
    std::int64_t count;
    std::int64_t bytes;
  };
  // A negative threshold makes every file small, as in a scan; 0 makes none small.
  for (const Case& row : {Case{65536, 1, small}, Case{small, 0, 0}, Case{small + 1, 1, small}, Case{0, 0, 0},
                          Case{-1, 2, small + big}}) {
    SCOPED_TRACE(row.threshold);
    const std::optional<SmallFiles> listed = FileNode::listSmallFiles(scratch.path(), row.threshold, 30);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->count, row.count);
    EXPECT_EQ(listed->bytes, row.bytes);
    EXPECT_TRUE(listed->linked.empty());
    EXPECT_TRUE(listed->otherNames.empty());
  }
  const std::optional<SmallTotals> pair = FileNode::smallFiles(scratch.path(), -1);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->bytes, small + big);
  EXPECT_EQ(pair->count, 2);
}

// Each folder holds one inode with two names. In `one` the second name is outside the folder, in
// `two` both names are inside.
TEST(SmallFiles, LinkedFilesEmptyAndMissingFolders) {
  Testing::ScratchFolder scratch;
  writeBytes(scratch.write("one/file"), 10);
  ASSERT_EQ(::link((scratch / "one/file").c_str(), (scratch / "outside").c_str()), 0);
  writeBytes(scratch.write("two/file"), 10);
  ASSERT_EQ(::link((scratch / "two/file").c_str(), (scratch / "two/again").c_str()), 0);
  scratch.folder("empty");
  const std::int64_t bytes = allocated(scratch / "one/file");

  struct Case {
    const char* folder;
    // Names are counted, not inodes, so `two` gives 2 although its bytes appear once.
    std::int64_t count;
    FileID id;
  };
  for (const Case& row : {Case{"one", 1, idOf(scratch / "one/file")}, Case{"two", 2, idOf(scratch / "two/file")}}) {
    SCOPED_TRACE(row.folder);
    const std::optional<SmallFiles> listed = FileNode::listSmallFiles(scratch / row.folder, 65536, 30);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->count, row.count);
    // Files with several links stay out of `bytes` and are listed by inode in `linked`;
    // `plainBytes()` adds them back, each inode once.
    EXPECT_EQ(listed->bytes, 0);
    EXPECT_EQ(listed->linked, (std::unordered_map<FileID, std::int64_t>{{row.id, bytes}}));
    EXPECT_EQ(listed->plainBytes(), bytes);
  }
  // An empty folder still gives a value, with zeros in it, while a missing one gives no value at
  // all.
  const std::optional<SmallFiles> empty = FileNode::listSmallFiles(scratch / "empty", 65536, 30);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count + empty->bytes + empty->plainBytes(), 0);
  EXPECT_FALSE(FileNode::listSmallFiles(scratch / "missing", 65536, 30));
  EXPECT_FALSE(FileNode::smallFiles(scratch / "missing", 65536));
}

// A scanned tree /scan: folder a with 100 bytes of small files, folder b with the file g.
struct Recount : ::testing::Test {
  // The small files have no nodes of their own. Setting the aggregated fields is separate from
  // raising the totals, so the same 100 bytes are also added up the chain to keep `a` and `top` in
  // step.
  void SetUp() override {
    a->setAggregatedFileBytes(100);
    a->setAggregatedFileCount(2);
    a->addBytesUpTheChain(100);
    ledger.anchor(top, "");
  }
  // Members are initialized in the order declared, so each parent has to stand before the nodes
  // added to it.
  Ptr top = TreeBuilding::folder("/scan");
  Ptr a = add(top, "a", true);
  Ptr b = add(top, "b", true);
  Ptr g = add(b, "g", false, 4096);
  HardLinkLedger ledger;
  static constexpr FileID counted{1, 7}, fresh{1, 8}, named{1, 9}, unheld{1, 10};
};

TEST_F(Recount, Plain) {
  // The result tells whether anything changed: 100 bytes in 2 files is what SetUp stored. The next
  // call takes 60 bytes off `a` and off `top` as well.
  EXPECT_FALSE(FileNode::recount(a, SmallTotals{100, 2}));
  EXPECT_TRUE(FileNode::recount(a, SmallTotals{40, 1}));
  EXPECT_EQ(a->aggregatedFileBytes(), 40);
  EXPECT_EQ(a->aggregatedFileCount(), 1);
  EXPECT_EQ(a->totalBytes(), 40);
  EXPECT_EQ(top->totalBytes(), 40 + 4096);

  // A file node and a folder with unknown contents both refuse a recount, and the total above them
  // stays as it was.
  EXPECT_FALSE(FileNode::recount(g, SmallTotals{1, 1}));
  a->setContentsUnknown(true);
  EXPECT_FALSE(FileNode::recount(a, SmallTotals{1, 1}));
  EXPECT_EQ(top->totalBytes(), 40 + 4096);
}

TEST_F(Recount, LinkedFilesCountOnceAcrossTheTree) {
  ledger.take(counted, {g, false, 4096, false});
  SmallFiles listed;
  listed.bytes = 100;
  listed.count = 5;
  listed.linked = {{counted, 4096}, {fresh, 512}, {named, 256}};
  listed.otherNames = {{named, "/scan/b/g"}};

  EXPECT_TRUE(FileNode::recount(a, listed, ledger));
  // Counted by g, and found as g through its other name: only `fresh` adds bytes.
  EXPECT_EQ(a->aggregatedFileBytes(), 100 + 512);
  // The count is taken as listed, so linked files that add no bytes are still among the 5.
  EXPECT_EQ(a->aggregatedFileCount(), 5);
  EXPECT_EQ(top->totalBytes(), 100 + 512 + 4096);
  EXPECT_TRUE(ledger.holds(fresh, *a));
  EXPECT_FALSE(ledger.holds(counted, *a));
  EXPECT_EQ(ledger.entries().size(), 3u);
  EXPECT_TRUE(ledger.isCounted(named));

  // Under a bound, an inode the folder did not hold is left out, and the numbers stop at it.
  listed.linked = {{fresh, 512}, {unheld, 256}};
  listed.otherNames.clear();
  // The listing alone would give 100 + 512 = 612 bytes in 5 files; the bound holds it to 300 and
  // 4. `fresh` stays held because `a` already had it.
  EXPECT_TRUE(FileNode::recount(a, listed, ledger, SmallTotals{300, 4}));
  EXPECT_EQ(a->aggregatedFileBytes(), 300);
  EXPECT_EQ(a->aggregatedFileCount(), 4);
  EXPECT_EQ(top->totalBytes(), 300 + 4096);
  EXPECT_TRUE(ledger.holds(fresh, *a));
  EXPECT_FALSE(ledger.knows(unheld));

  // A later listing without `fresh` drops the folder's holding of it.
  listed.linked.clear();
  EXPECT_TRUE(FileNode::recount(a, listed, ledger));
  EXPECT_FALSE(ledger.holds(fresh, *a));
}

// A refusal has to come before any ledger entry is made, otherwise `fresh` would be held by a
// folder whose numbers never included it.
TEST_F(Recount, RefusedFoldersLeaveTheLedgerAlone) {
  SmallFiles listed;
  listed.linked = {{fresh, 512}};
  a->setContentsUnknown(true);
  EXPECT_FALSE(FileNode::recount(a, listed, ledger));
  EXPECT_FALSE(FileNode::recount(g, listed, ledger));
  EXPECT_EQ(ledger.count(), 0);
  EXPECT_EQ(a->aggregatedFileBytes(), 100);
}

}  // namespace
