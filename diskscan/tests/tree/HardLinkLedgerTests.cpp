#include "diskscan/HardLinkLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "TreeBuilding.h"

namespace {
using namespace DiskScanKit;
using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;

using TreeBuilding::add;

constexpr FileID inode7{1, 7};
constexpr FileID inode8{1, 8};

Holder fileHolder(const Ptr& node, std::int64_t bytes = 10) { return {node, false, bytes, false}; }
Holder smallHolder(const Ptr& folder, std::int64_t bytes = 10) { return {folder, true, bytes, false}; }

std::vector<const FileNode*> nodesOf(const HardLinkLedger& ledger, FileID id) {
  std::vector<const FileNode*> result;
  for (const auto& entry : ledger.entries()) {
    if (entry.fileID == id) result.push_back(entry.holder.node.lock().get());
  }
  return result;
}

// A scanned tree: /scan with folders a (files f, g) and b, and a measured subtree "m".
struct HardLinkLedgerTest : ::testing::Test {
  Ptr top = std::make_shared<FileNode>("/scan", true);
  Ptr a = add(top, "a", true);
  Ptr f = add(a, "f", false, 10);
  Ptr g = add(a, "g", false, 0);
  Ptr b = add(top, "b", true);
  Ptr measured = std::make_shared<FileNode>("m", true);
  Ptr mf = add(measured, "mf", false, 10);
  HardLinkLedger ledger;
};

TEST_F(HardLinkLedgerTest, TakeKeepsOneHolderPerNodeAndKind) {
  auto gone = std::make_shared<FileNode>("gone", false);
  Holder dead = fileHolder(gone);
  gone.reset();
  ledger.take(inode7, dead);
  EXPECT_EQ(ledger.count(), 0);

  ledger.take(inode7, fileHolder(f, 10));
  ledger.take(inode7, fileHolder(f, 20));  // same node, same kind: replaces
  ledger.take(inode7, smallHolder(a, 5));  // other kind: stays beside
  const auto entries = ledger.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].holder.node.lock(), f);
  EXPECT_EQ(entries[0].holder.bytes, 20);
  EXPECT_EQ(ledger.smallHolders(inode7, nullptr), std::vector<Ptr>{a});
}

TEST_F(HardLinkLedgerTest, SmallHoldingsAreNoted) {
  EXPECT_FALSE(ledger.counts(inode7, *a).has_value());
  ledger.take(inode7, smallHolder(a));
  EXPECT_TRUE(ledger.holds(inode7, *a));
  EXPECT_FALSE(ledger.holds(inode7, *b));
  EXPECT_EQ(ledger.counts(inode7, *a), true);
  EXPECT_EQ(ledger.counts(inode7, *b), false);
  EXPECT_TRUE(ledger.smallHolders(inode7, a.get()).empty());
}

TEST_F(HardLinkLedgerTest, DevicesKeepEqualInodesApart) {
  ledger.take(FileID{1, 7}, fileHolder(f));
  EXPECT_TRUE(ledger.isCounted(FileID{1, 7}));
  EXPECT_FALSE(ledger.isCounted(FileID{2, 7}));
  ledger.take(FileID{2, 7}, fileHolder(g));
  EXPECT_EQ(ledger.count(), 2);
  EXPECT_EQ(nodesOf(ledger, FileID{1, 7}), std::vector<const FileNode*>{f.get()});
  EXPECT_EQ(nodesOf(ledger, FileID{2, 7}), std::vector<const FileNode*>{g.get()});
}

TEST_F(HardLinkLedgerTest, IsCounted) {
  ledger.take(inode7, fileHolder(f));
  EXPECT_TRUE(ledger.isCounted(inode7));
  EXPECT_TRUE(ledger.isCounted(inode7, {.inside = b.get()}));
  EXPECT_FALSE(ledger.isCounted(inode7, {.besides = f.get()}));  // the only holder is left out
  EXPECT_FALSE(ledger.isCounted(inode7, {.inside = a.get()}));  // inside what is replaced
  EXPECT_FALSE(ledger.isCounted(inode7, {.inside = f.get()}));
  const std::vector<FileNode::Ptr> kept{a};
  EXPECT_TRUE(ledger.isCounted(inode7, {.inside = top.get(), .keeping = &kept}));  // ... but kept
  EXPECT_FALSE(ledger.isCounted(inode8));

  // A holder on a measured subtree proves nothing until it is attached.
  ledger.take(inode8, fileHolder(mf));
  EXPECT_FALSE(ledger.isCounted(inode8));
  b->addChild(measured);
  EXPECT_TRUE(ledger.isCounted(inode8));
}

TEST_F(HardLinkLedgerTest, EntriesGiveTheOldestSurvivingHolder) {
  auto early = add(b, "early", false, 10);
  ledger.take(inode7, fileHolder(early));
  ledger.take(inode7, fileHolder(f));
  ledger.take(inode7, fileHolder(g));
  ledger.take(inode8, smallHolder(b));
  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{early.get()});
  EXPECT_EQ(nodesOf(ledger, inode8), std::vector<const FileNode*>{b.get()});

  // The dead first holder is still given (callers skip it) until a take clears it.
  early->detachFromTree();
  early.reset();
  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{nullptr});
  ledger.take(inode7, fileHolder(g));
  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{f.get()});
}

TEST_F(HardLinkLedgerTest, ForgetDropsOnlyTheFoldersSmallHoldings) {
  ledger.take(inode7, smallHolder(a));
  ledger.take(inode7, fileHolder(f));
  ledger.take(inode8, smallHolder(a));
  ledger.forget(*a, {});
  EXPECT_EQ(ledger.count(), 1);
  EXPECT_FALSE(ledger.holds(inode7, *a));
  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{f.get()});

  ledger.take(inode7, smallHolder(a));
  ledger.take(inode8, smallHolder(a));
  ledger.forget(*a, {inode8});
  EXPECT_FALSE(ledger.holds(inode7, *a));
  EXPECT_TRUE(ledger.holds(inode8, *a));
  // The holding still knows inode 8, so forgetting everything drops it too.
  ledger.forget(*a, {});
  EXPECT_FALSE(ledger.holds(inode8, *a));
  EXPECT_EQ(ledger.count(), 1);
}

TEST_F(HardLinkLedgerTest, RepointMergesHoldersThatMeetOnOneNode) {
  const Ptr other = add(b, "other", false, 10);
  ledger.take(inode7, fileHolder(mf, 1));
  ledger.take(inode7, fileHolder(other, 2));
  ledger.take(inode8, smallHolder(measured, 3));
  ledger.repoint({inode7, inode8}, {{mf.get(), f}, {other.get(), f}, {measured.get(), a}});

  const auto entries = ledger.entries();
  ASSERT_EQ(ledger.count(), 2);
  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{f.get()});
  for (const auto& entry : entries) {
    if (entry.fileID == inode7) {
      EXPECT_EQ(entry.holder.bytes, 1);
    }
  }
  EXPECT_TRUE(ledger.holds(inode8, *a));
  EXPECT_FALSE(ledger.holds(inode8, *measured));
  ledger.forget(*a, {});
  EXPECT_EQ(ledger.count(), 1);  // the small holding moved to `a` with the holder
}

TEST_F(HardLinkLedgerTest, MoveReplacesTheTargetsSmallHolding) {
  ledger.take(inode7, smallHolder(a));
  ledger.take(inode8, smallHolder(b));
  ledger.take(inode8, fileHolder(f));
  ledger.move(*a, b);
  EXPECT_TRUE(ledger.holds(inode7, *b));
  EXPECT_FALSE(ledger.holds(inode7, *a));
  // b's own holding was replaced by the moved one; its holder stays in the lists.
  ledger.forget(*b, {});
  EXPECT_FALSE(ledger.holds(inode7, *b));
  EXPECT_TRUE(ledger.holds(inode8, *b));

  // From a folder without a holding: the target keeps its own.
  HardLinkLedger other;
  other.take(inode8, smallHolder(b));
  other.move(*a, b);
  EXPECT_TRUE(other.holds(inode8, *b));
  other.forget(*b, {});
  EXPECT_FALSE(other.holds(inode8, *b));
}

// What a file node holds, asked before the changes (an index kept up) and after them
// (an index built anew): both must follow every change of the holders.
TEST_F(HardLinkLedgerTest, HeldByFollowsEveryChangeOfTheHolders) {
  using IDs = std::vector<FileID>;
  for (const bool askedFirst : {true, false}) {
    SCOPED_TRACE(askedFirst ? "asked before the changes" : "asked after them");
    HardLinkLedger links;
    const Ptr h = add(b, "h", false, 10);
    if (askedFirst) {
      EXPECT_EQ(links.heldBy(*f), IDs{});
    }
    links.take(inode7, fileHolder(f));
    links.take(inode8, fileHolder(mf));
    links.take(inode8, smallHolder(a));
    links.repoint({inode8}, {{mf.get(), f}});
    IDs both = links.heldBy(*f);
    std::sort(both.begin(), both.end(), [](const FileID& x, const FileID& y) { return x.inode < y.inode; });
    EXPECT_EQ(both, (IDs{inode7, inode8}));
    EXPECT_EQ(links.heldBy(*a), IDs{});  // a small holding is the folder's, not a file's
    links.drop(inode7, *f, false);
    EXPECT_EQ(links.heldBy(*f), IDs{inode8});
    links.move(*f, h);
    EXPECT_EQ(links.heldBy(*f), IDs{});
    EXPECT_EQ(links.heldBy(*h), IDs{inode8});
    links.take(inode7, fileHolder(g));  // no bytes now, but a holder that takes them up again
    EXPECT_EQ(links.heldBy(*g), IDs{inode7});
  }
}

// A subtree that leaves the tree takes all its holders out of the ledger, counting or not,
// and those of nodes freed since go too: each would keep its node's memory. The holders
// that counted their files come back, for their counts to pass on.
TEST_F(HardLinkLedgerTest, LeaveDropsWhatLeavesAndWhatDied) {
  using IDs = std::vector<FileID>;
  constexpr FileID inode9{1, 9};
  const Ptr h = add(b, "h", false, 10);
  auto freed = std::make_shared<FileNode>("freed", false);
  ledger.take(inode7, fileHolder(f));
  ledger.take(inode7, fileHolder(h));
  ledger.take(inode8, smallHolder(a));
  ledger.take(inode8, fileHolder(g, 0));  // no bytes: a second name that counts nothing
  ledger.take(inode9, fileHolder(freed));
  freed.reset();
  EXPECT_EQ(ledger.heldBy(*f), IDs{inode7});  // the index, kept up from here on

  const std::vector<HardLinkLedger::Entry> left = ledger.leave({a.get()});
  std::vector<std::pair<FileID, const FileNode*>> counted;
  for (const auto& entry : left) counted.emplace_back(entry.fileID, entry.holder.node.lock().get());
  std::sort(counted.begin(), counted.end(), [](const auto& x, const auto& y) { return x.first.inode < y.first.inode; });
  EXPECT_EQ(counted, (std::vector<std::pair<FileID, const FileNode*>>{{inode7, f.get()}, {inode8, a.get()}}));

  EXPECT_EQ(nodesOf(ledger, inode7), std::vector<const FileNode*>{h.get()});
  EXPECT_FALSE(ledger.knows(inode8));
  EXPECT_FALSE(ledger.knows(inode9));
  EXPECT_EQ(ledger.count(), 1);
  EXPECT_FALSE(ledger.holds(inode8, *a));
  EXPECT_EQ(ledger.heldBy(*f), IDs{});
  EXPECT_EQ(ledger.heldBy(*g), IDs{});
  EXPECT_EQ(ledger.heldBy(*h), IDs{inode7});
  EXPECT_TRUE(ledger.leave({}).empty());
}

TEST_F(HardLinkLedgerTest, HolderOfAnotherName) {
  auto look = [this](const char* name, bool small, const FileNode* besides = nullptr,
                     const FileNode* within = nullptr) -> Ptr {
    const auto found = ledger.holder({std::string(name), small, 4}, {.besides = besides, .inside = within});
    return found ? found->node.lock() : nullptr;
  };
  EXPECT_EQ(look("/scan/a/f", false), nullptr);  // not anchored
  ledger.anchor(top, "/real/scan");

  EXPECT_EQ(ledger.holder({std::nullopt, false, 4}), std::nullopt);
  EXPECT_EQ(look("/scan/a/f", false), f);
  EXPECT_EQ(look("/real/scan/a/f", false), f);
  EXPECT_EQ(look("/elsewhere/a/f", false), nullptr);
  EXPECT_EQ(look("/scan/a/g", false), nullptr);  // a 0-byte file holds nothing
  EXPECT_EQ(look("/scan/a", true), nullptr);     // a folder is not a file's other name
  EXPECT_EQ(look("/scan/a/f", false, f.get()), nullptr);
  EXPECT_EQ(look("/scan/a/f", false, nullptr, a.get()), nullptr);

  // A missing name of a small file: its folder holds it, when read in full.
  const auto small = ledger.holder({std::string("/scan/b/tiny"), true, 4});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->node.lock(), b);
  EXPECT_TRUE(small->small);
  EXPECT_EQ(small->bytes, 4);
  EXPECT_EQ(look("/scan/b/tiny", false), nullptr);
  EXPECT_EQ(look("/scan/b/tiny", true, nullptr, b.get()), nullptr);
  b->setContentsUnknown(true);
  EXPECT_EQ(look("/scan/b/tiny", true), nullptr);

  // The tree is held weakly.
  top.reset();
  a.reset();
  f.reset();
  g.reset();
  EXPECT_EQ(ledger.tree(), nullptr);
}

}  // namespace
