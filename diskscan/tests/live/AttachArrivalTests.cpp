// An attach of a name that its folder counts already, folded among its small files or
// counted without a node of its own, changes nothing and says so, as an attach of a name
// that a child bears does. A watcher meets this when it adds a watch on a new folder m
// and reads it while a file l arrives in it: the update that takes m in may have read l
// already, and l's own event attaches it again. Every order of refreshes, splices,
// recounts and attaches must leave the tree as a fresh scan of the disk gives it.
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/PathByID.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

constexpr std::size_t small = 3000, big = 20000;

// How the arriving file l stands to the rest of the disk.
struct Kind {
  const char* what;
  const char* name;  // of the test
  std::function<void(const std::string& root, const std::string& path)> make;
  // l has another name in the tree: a scan counts the file under either, so the totals
  // of the two folders are the fresh scan's only together.
  bool namedElsewhere = false;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list{
      {"a small file", "SmallFile", [](const std::string&, const std::string& path) { ScanTests::writeBytes(path, small); }},
      {"a big file", "BigFile", [](const std::string&, const std::string& path) { ScanTests::writeBytes(path, big); }},
      {"a small file whose other name the tree counts", "SmallFileNamedElsewhere",
       [](const std::string& root, const std::string& path) { ASSERT_EQ(::link((root + "/o/s").c_str(), path.c_str()), 0); },
       true},
      {"a big file whose other name the tree counts", "BigFileNamedElsewhere",
       [](const std::string& root, const std::string& path) { ASSERT_EQ(::link((root + "/o/b").c_str(), path.c_str()), 0); },
       true},
  };
  return list;
}

// Steps, in order: "m" makes the new folder m (holding a small file of its own), "l"
// makes the file l in it; the others are updates of the tree. `attached` says what each
// "attach l" must answer.
struct Order {
  const char* what;
  std::vector<std::string> steps;
  std::vector<bool> attached;
  bool withRecount = false;  // a recount of small files, which has nothing to count where every file is a node
};

const std::vector<Order>& orders() {
  static const std::vector<Order> list{
      {"the refresh that takes m in read l", {"m", "l", "refresh .", "attach l"}, {false}},
      {"the attach of m read l", {"m", "l", "attach m", "attach l"}, {false}},
      {"the splice that takes m in read l", {"m", "l", "splice .", "attach l"}, {false}},
      {"m is refreshed before l's attach", {"m", "l", "refresh .", "refresh m", "attach l"}, {false}},
      {"m is refreshed after l's attach", {"m", "l", "attach m", "attach l", "refresh m"}, {false}},
      {"m's small files are recounted before l's attach", {"m", "l", "attach m", "recount m", "attach l"}, {false}, true},
      {"l arrives after m was read, and is attached twice", {"m", "attach m", "l", "attach l", "attach l"}, {true, false}},
      {"l arrives after m was read, m is refreshed, l attached",
       {"m", "refresh .", "l", "refresh m", "attach l"},
       {false}},
      {"l arrives after m was read, is attached, m refreshed, l attached again",
       {"m", "refresh .", "l", "attach l", "refresh m", "attach l"},
       {true, false}},
  };
  return list;
}

// A node threshold, and the kind of l (its index in kinds()).
using Param = std::tuple<std::int64_t, std::size_t>;

class AttachArrival : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { Platform::PathByID::setLookup({}); }

  std::string root() const { return scratch.path() + "/tree"; }
  std::string at(const std::string& relative) const { return relative == "." ? root() : root() + "/" + relative; }

  ScanResult scan() const {
    ScanResult result = DiskScanner().scan(root(), options);
    result.links->anchor(result.root, "");
    return result;
  }

  void refresh(const ScanResult& tree, const std::string& relative) const {
    const Ptr folder = tree.root->node(at(relative));
    ASSERT_TRUE(folder) << relative;
    const std::optional<FolderListing> listing = FolderListing::read(at(relative), options);
    ASSERT_TRUE(listing) << relative;
    std::map<std::string, FileNode::Measured> arrived;
    for (const std::string& name : listing->folders()) {
      if (ScanTests::child(folder, name)) continue;
      std::optional<FileNode::Measured> measured = FileNode::measure(at(relative) + "/" + name, DiskScanner(), options);
      ASSERT_TRUE(measured) << name;
      arrived.emplace(name, std::move(*measured));
    }
    for (const Ptr& other : folder->refresh(*listing, arrived, *tree.links).countAgain) {
      const auto listed = FileNode::listSmallFiles(other->path(), options.fileNodeThreshold, 30);
      ASSERT_TRUE(listed);
      FileNode::recount(other, *listed, *tree.links);
    }
  }

  // Measures `relative` and attaches it to its folder in the tree: what the attach answers.
  bool attach(const ScanResult& tree, const std::string& relative) const {
    const std::optional<FileNode::Measured> measured = FileNode::measure(at(relative), DiskScanner(), options);
    EXPECT_TRUE(measured) << relative;
    const std::string folder = relative.find('/') == std::string::npos ? "." : relative.substr(0, relative.rfind('/'));
    return measured && FileNode::attach(*measured, tree.root->node(at(folder)), *tree.links);
  }

  void run(const Kind& kind, const Order& order) {
    scratch.folder("tree/o");
    ScanTests::writeBytes(at("o/s"), small);
    ScanTests::writeBytes(at("o/b"), big);
    const ScanResult tree = scan();
    std::size_t attaches = 0;
    for (const std::string& step : order.steps) {
      SCOPED_TRACE(step);
      if (step == "m") {
        scratch.folder("tree/m");
        ScanTests::writeBytes(at("m/own"), small);
      } else if (step == "l") {
        kind.make(root(), at("m/l"));
      } else if (step == "refresh .") {
        refresh(tree, ".");
      } else if (step == "refresh m") {
        refresh(tree, "m");
      } else if (step == "attach m") {
        EXPECT_TRUE(attach(tree, "m"));
      } else if (step == "splice .") {
        const std::optional<FileNode::Measured> measured = FileNode::measure(root(), DiskScanner(), options);
        ASSERT_TRUE(measured);
        tree.root->takeIn(*measured, *tree.links);
      } else if (step == "recount m") {
        const auto listed = FileNode::listSmallFiles(at("m"), options.fileNodeThreshold, 30);
        ASSERT_TRUE(listed);
        FileNode::recount(tree.root->node(at("m")), *listed, *tree.links);
      } else {
        ASSERT_EQ(step, "attach l");
        ASSERT_LT(attaches, order.attached.size());
        const ScanTests::TreeFacts before = ScanTests::facts(tree.root);
        const std::int64_t holders = tree.links->count();
        const bool attached = attach(tree, "m/l");
        EXPECT_EQ(attached, order.attached[attaches]) << "attach number " << attaches + 1;
        if (!attached) {
          const ScanTests::TreeFacts after = ScanTests::facts(tree.root);
          EXPECT_EQ(after.folderTotals, before.folderTotals) << "a refused attach changed the tree";
          EXPECT_EQ(after.folderFiles, before.folderFiles) << "a refused attach changed the tree";
          EXPECT_EQ(tree.links->count(), holders) << "a refused attach changed the ledger";
        }
        ++attaches;
      }
    }
    ScanTests::TreeFacts now = ScanTests::facts(tree.root), expected = ScanTests::facts(scan().root);
    EXPECT_TRUE(now.consistent);
    EXPECT_EQ(now.folderFiles, expected.folderFiles);
    if (kind.namedElsewhere) {
      for (ScanTests::TreeFacts* facts : {&now, &expected}) {
        facts->folderTotals.erase(at("o"));
        facts->folderTotals.erase(at("m"));
      }
    }
    EXPECT_EQ(now.folderTotals, expected.folderTotals);
  }

  Testing::ScratchFolder scratch;
  ScanOptions options = ScanTests::liveOptions(1, std::get<0>(GetParam()));
};

TEST_P(AttachArrival, ANameCountedAlreadyIsNotCountedAgainInAnyOrder) {
  Testing::Watchdog watchdog(120, "attach orders");
  const Kind& kind = kinds().at(std::get<1>(GetParam()));
  for (const Order& order : orders()) {
    if (order.withRecount && options.fileNodeThreshold == 0) continue;
    SCOPED_TRACE(std::string(kind.what) + "; " + order.what);
    Testing::removeTree(root());
    run(kind, order);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(ThresholdsAndKinds, AttachArrival,
                         ::testing::Combine(::testing::Values(8192, 0, -1), ::testing::Range<std::size_t>(0, kinds().size())),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           const std::int64_t threshold = std::get<0>(info.param);
                           const std::string name = threshold == 0  ? std::string("EveryFileANode")
                                                    : threshold < 0 ? std::string("NoFileANode")
                                                                    : "Below" + std::to_string(threshold) + "Folded";
                           return name + "_" + kinds().at(std::get<1>(info.param)).name;
                         });

}  // namespace
