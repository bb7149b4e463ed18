// Refreshing a folder of a scanned tree and splicing a re-measured folder into it: the
// totals of every folder must match a fresh scan of the same disk, nodes that still
// match keep their identity, and every hard-linked file counts once.
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/Dataless.h"
#include "platform/PathByID.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace DiskScanKit;
using ScanTests::child;
using ScanTests::facts;
using ScanTests::writeBytes;
using Ptr = FileNode::Ptr;

constexpr std::size_t big = 200 * 1024;  // gets a node under the threshold below

// Every node below `top`, the top included, by path.
std::map<std::string, Ptr> nodesByPath(const Ptr& top) {
  std::map<std::string, Ptr> nodes;
  std::vector<Ptr> stack{top};
  while (!stack.empty()) {
    Ptr node = std::move(stack.back());
    stack.pop_back();
    for (const Ptr& below : node->children()) stack.push_back(below);
    nodes.emplace(node->path(), std::move(node));
  }
  return nodes;
}

class LiveTree : public ::testing::Test {
 public:
  void TearDown() override { Platform::PathByID::setLookup({}); }

  std::string at(std::string_view relative) const { return scratch / ("tree/" + std::string(relative)); }
  void write(std::string_view relative, std::size_t bytes) { writeBytes(scratch.write("tree/" + std::string(relative)), bytes); }

  ScanResult scan() const {
    ScanResult result = scanner.scan(scratch / "tree", options);
    result.links->anchor(result.root, "");
    return result;
  }
  Ptr node(const ScanResult& tree, std::string_view relative) const { return tree.root->node(at(relative)); }

  // The folder totals of `tree` against a fresh scan of the same disk, path by path.
  void expectFreshScanTotals(const ScanResult& tree) const {
    const ScanTests::TreeFacts now = facts(tree.root);
    EXPECT_TRUE(now.consistent);
    EXPECT_EQ(now.folderTotals, facts(scan().root).folderTotals);
  }

  // Refreshes the folder at `relative` as the application does: a fresh listing, and a
  // measurement of each listed folder that the tree does not have as a folder.
  FileNode::Refreshed refresh(const ScanResult& tree, std::string_view relative) const {
    const Ptr folder = node(tree, relative);
    EXPECT_TRUE(folder);
    if (!folder) return {};
    const std::optional<FolderListing> listing = FolderListing::read(at(relative), options);
    EXPECT_TRUE(listing);
    if (!listing) return {};
    std::map<std::string, FileNode::Measured> arrived;
    for (const std::string& name : listing->folders()) {
      if (const Ptr known = child(folder, name); known && known->isDirectory()) continue;
      if (auto measured = FileNode::measure(at(relative) + "/" + name, scanner, options)) {
        arrived.emplace(name, std::move(*measured));
      }
    }
    return folder->refresh(*listing, arrived, *tree.links);
  }

  void recountSmallFiles(const ScanResult& tree, std::string_view relative) const {
    const std::optional<FileNode::SmallFiles> small =
        FileNode::listSmallFiles(at(relative), options.fileNodeThreshold, options.stallTimeout);
    ASSERT_TRUE(small);
    FileNode::recount(node(tree, relative), *small, *tree.links);
  }

  FileNode::Spliced splice(const ScanResult& tree, std::string_view relative) const {
    const std::optional<FileNode::Measured> measured = FileNode::measure(at(relative), scanner, options);
    EXPECT_TRUE(measured);
    return measured ? node(tree, relative)->takeIn(*measured, *tree.links) : FileNode::Spliced{};
  }

  Testing::ScratchFolder scratch;
  DiskScanner scanner;
  ScanOptions options = ScanTests::liveOptions(2, 65536);
};

// Changes of the disk, each followed by a refresh of "d" (or a splice of "d"), in turn.
struct Change {
  const char* what;
  std::function<void(LiveTree&)> apply;
};

std::vector<Change> changes() {
  return {
      {"a big file grew", [](LiveTree& t) { t.write("d/grows", 2 * big); }},
      {"a big file went", [](LiveTree& t) { ::unlink(t.at("d/goes").c_str()); }},
      {"a big file shrank below the threshold", [](LiveTree& t) { t.write("d/shrinks", 10); }},
      {"a new big file and a new small one",
       [](LiveTree& t) {
         t.write("d/new", big);
         t.write("d/newSmall", 10);
       }},
      {"a folder went", [](LiveTree& t) { Testing::removeTree(t.at("d/gone")); }},
      {"a folder arrived",
       [](LiveTree& t) {
         t.write("d/arrived/deep/big", big);
         t.write("d/arrived/small", 10);
       }},
      {"a file became a folder",
       [](LiveTree& t) {
         ::unlink(t.at("d/becomes").c_str());
         t.write("d/becomes/inside", big);
       }},
  };
}

class Refresh : public LiveTree {
 protected:
  void SetUp() override {
    for (const char* name : {"d/grows", "d/goes", "d/shrinks", "d/becomes", "d/gone/big", "d/kept/big", "other/big"})
      write(name, big);
    write("d/small", 10);
  }
};

TEST_F(Refresh, EachRefreshMatchesAFreshScan) {
  const ScanResult tree = scan();
  const Ptr kept = node(tree, "d/kept");
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    change.apply(*this);
    const FileNode::Refreshed refreshed = refresh(tree, "d");
    EXPECT_TRUE(refreshed.changed);
    EXPECT_TRUE(refreshed.countAgain.empty());
    expectFreshScanTotals(tree);
  }
  EXPECT_EQ(node(tree, "d/kept"), kept) << "a folder still listed is left as it is";
  EXPECT_EQ(node(tree, "d/shrinks"), nullptr);

  const std::map<std::string, std::int64_t> before = facts(tree.root).folderTotals;
  EXPECT_FALSE(refresh(tree, "d").changed) << "nothing left to change";
  EXPECT_EQ(facts(tree.root).folderTotals, before);
}

TEST_F(Refresh, WhatItDoesNotApplyToIsIgnored) {
  const ScanResult tree = scan();
  std::optional<FolderListing> listing = FolderListing::read(at("d"), options);
  ASSERT_TRUE(listing);
  write("d/late/big", big);
  std::map<std::string, FileNode::Measured> arrived;
  // "late" is not in the listing, "kept" is in the tree already.
  for (const char* name : {"late", "kept"}) arrived.emplace(name, *FileNode::measure(at("d/") + name, scanner, options));
  EXPECT_FALSE(node(tree, "d")->refresh(*listing, arrived, *tree.links).changed);
  EXPECT_EQ(node(tree, "d/late"), nullptr);
  EXPECT_EQ(arrived.at("kept").node->parent(), nullptr);

  const std::int64_t total = tree.root->totalBytes();
  write("d/new", big);
  listing = FolderListing::read(at("d"), options);
  EXPECT_FALSE(node(tree, "d/grows")->refresh(*listing, {}, *tree.links).changed) << "a file";
  node(tree, "d")->setContentsUnknown(true);
  EXPECT_FALSE(node(tree, "d")->refresh(*listing, {}, *tree.links).changed) << "a folder not read in full";
  EXPECT_EQ(tree.root->totalBytes(), total);
}

// A new big name of a file the tree counts already gets no node: the folder counts one
// more small file and its bytes stay as they were.
TEST_F(Refresh, ASecondNameOfACountedFileCountsOnce) {
  write("other/twice", big);
  ASSERT_EQ(::link(at("other/twice").c_str(), at("other/twice2").c_str()), 0);
  write("other/once", big);
  const ScanResult tree = scan();
  struct Case {
    const char* what;
    const char* target;
    bool nameKnown;  // the system names the counted path as the file's other name
  };
  for (const Case& c : {Case{"known to the ledger from the scan", "other/twice", false},
                        Case{"found through its other name", "other/once", true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("d/second-") + (c.nameKnown ? "once" : "twice");
    ASSERT_EQ(::link(at(c.target).c_str(), at(name).c_str()), 0);
    const std::string counted = at(c.target);
    if (c.nameKnown) {
      Platform::PathByID::setLookup([counted](std::uint64_t, std::uint64_t) { return std::optional(counted); });
    }
    const Ptr d = node(tree, "d");
    const std::int64_t count = d->aggregatedFileCount(), bytes = d->totalBytes();
    EXPECT_TRUE(refresh(tree, "d").changed);
    EXPECT_EQ(node(tree, name), nullptr);
    EXPECT_EQ(d->aggregatedFileCount(), count + 1);
    EXPECT_EQ(d->totalBytes(), bytes);
    EXPECT_EQ(tree.root->totalBytes(), scan().root->totalBytes());
  }
}

// ---- A file that gains a name after the scan ---------------------------------------

// A file counted while it had one name gains a second one in another folder, and that
// folder is updated: the file counts once, with no lookup of a path by file id and with
// one that answers with either name, and whether the old name's folder was counted again
// first (it then finds the new name, not yet in the tree).
TEST_F(LiveTree, ANameGainedAfterTheScanCountsOnce) {
  enum class Update { refresh, splice, attach, recount };
  enum class Lookup { none, oldName, newName };
  for (const std::size_t size : {std::size_t{10}, big}) {
    for (const Update update : {Update::refresh, Update::splice, Update::attach, Update::recount}) {
      for (const Lookup lookup : {Lookup::none, Lookup::oldName, Lookup::newName}) {
        for (const bool oldFirst : {false, true}) {
          if (update == Update::recount && size == big) continue;  // a recount counts small files only
          SCOPED_TRACE(testing::Message() << "size " << size << ", update " << static_cast<int>(update) << ", lookup "
                                          << static_cast<int>(lookup) << (oldFirst ? ", old folder first" : ""));
          Testing::removeTree(at(""));
          Platform::PathByID::setLookup({});
          write("a/file", size);
          write("b/other", big);
          const ScanResult tree = scan();
          const std::int64_t total = tree.root->totalBytes();
          ASSERT_EQ(::link(at("a/file").c_str(), at("b/second").c_str()), 0);
          if (lookup != Lookup::none) {
            const std::string answer = at(lookup == Lookup::oldName ? "a/file" : "b/second");
            Platform::PathByID::setLookup([answer](std::uint64_t, std::uint64_t) { return std::optional(answer); });
          }
          if (oldFirst) recountSmallFiles(tree, "a");

          const Ptr b = node(tree, "b");
          switch (update) {
            case Update::refresh:
              refresh(tree, "b");
              break;
            case Update::splice:
              splice(tree, "b");
              break;
            case Update::attach: {
              const std::optional<FileNode::Measured> measured = FileNode::measure(at("b/second"), scanner, options);
              ASSERT_TRUE(measured);
              EXPECT_TRUE(FileNode::attach(*measured, b, *tree.links));
              break;
            }
            case Update::recount:
              recountSmallFiles(tree, "b");
              break;
          }
          EXPECT_EQ(tree.root->totalBytes(), total);
          EXPECT_EQ(scan().root->totalBytes(), total);
          EXPECT_EQ(b->aggregatedFileCount() + static_cast<std::int64_t>(b->children().size()), 2);
          EXPECT_TRUE(facts(tree.root).consistent);
        }
      }
    }
  }
}

// The name that a scan counted leaves, and the file is counted afresh under its other
// name, which had one name left then; when it gains a third name, the ledger's list of
// the departed holder must not pass for knowledge of where the file is counted.
TEST_F(LiveTree, ANameGainedAfterTheCountedNameLeftCountsOnce) {
  write("a/file", big);
  write("b/other", big);
  write("c/other", big);
  ASSERT_EQ(::link(at("a/file").c_str(), at("b/again").c_str()), 0);
  const ScanResult tree = scan();
  const std::string counted = node(tree, "a/file") ? "a" : "b";
  const std::string kept = counted == "a" ? "b/again" : "a/file";
  ASSERT_EQ(::unlink(at(counted == "a" ? "a/file" : "b/again").c_str()), 0);
  refresh(tree, counted);
  refresh(tree, kept.substr(0, 1));
  expectFreshScanTotals(tree);

  ASSERT_EQ(::link(at(kept).c_str(), at("c/third").c_str()), 0);
  refresh(tree, "c");
  EXPECT_EQ(tree.root->totalBytes(), scan().root->totalBytes());
}

// The search for a file's other names reads folders as a listing does, declining
// downloads: a folder only in the cloud is not read, and a name in it is not found.
TEST_F(LiveTree, TheSearchForOtherNamesDownloadsNothing) {
  write("cloud/file", big);
  write("b/other", big);
  const ScanResult tree = scan();
  ASSERT_EQ(::link(at("cloud/file").c_str(), at("b/second").c_str()), 0);
  ASSERT_TRUE(Platform::Dataless::markOnlyInTheCloud(at("cloud")));
  refresh(tree, "b");
  Platform::Dataless::clearMarks();
  EXPECT_NE(node(tree, "b/second"), nullptr) << "counted where it was met";
}

// ---- Files with several names, met by the updates ----------------------------------

// The number of files the tree counts in the folder at `relative` and below it.
std::int64_t filesBelow(const Ptr& folder) {
  std::int64_t files = folder->aggregatedFileCount();
  for (const Ptr& below : folder->children()) files += below->isDirectory() ? filesBelow(below) : 1;
  return files;
}

// With every file given a node, a scan keeps a second name of a file at 0 bytes. A
// refresh that finds nothing changed must not give it the file's bytes a second time.
TEST_F(LiveTree, ASecondNameKeptAtNoBytesStaysSoThroughRefreshes) {
  options = ScanTests::liveOptions(2, 0);
  for (const char* second : {"a/g", "b/g"}) {
    SCOPED_TRACE(second);
    Testing::removeTree(at(""));
    write("a/f", 9000);
    write("b/other", 10);
    ASSERT_EQ(::link(at("a/f").c_str(), at(second).c_str()), 0);
    const ScanResult tree = scan();
    for (int round = 0; round < 2; ++round) {
      refresh(tree, "a");
      refresh(tree, "b");
      // Which of two folders counts the file is the scan's to choose.
      const ScanResult fresh = scan();
      EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
      EXPECT_EQ(filesBelow(tree.root), filesBelow(fresh.root));
      EXPECT_TRUE(facts(tree.root).consistent);
    }
  }
}

// A small file with two names, counted under one of them: that name moves to a third
// folder, and the two folders the move touched are refreshed, in either order. The name
// left in the first folder was counted as a second name without bytes, and must not pass
// for the one that counts. (Where the new name's folder is refreshed first, the file
// still counts under the name that moved away; the tree does not tell the other folders
// when that name leaves, so the new name's folder takes the count up when it is updated
// again.)
TEST_F(LiveTree, AMovedNameThatCountedAFileStaysCounted) {
  options = ScanTests::liveOptions(2, 8192);
  for (const bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source first" : "destination first");
    Testing::removeTree(at(""));
    write("a/x", 3000);
    write("b/other", 3000);
    write("c/other", 3000);
    ASSERT_EQ(::link(at("a/x").c_str(), at("c/y").c_str()), 0);
    const ScanResult tree = scan();
    // Whichever name the scan counted moves.
    const bool aCounts = tree.links->holds(ScanTests::fileID(at("a/x")), *node(tree, "a"));
    const std::string from = aCounts ? "a/x" : "c/y", source = from.substr(0, 1);
    ASSERT_EQ(::rename(at(from).c_str(), at("b/v").c_str()), 0);
    for (const std::string& folder : sourceFirst ? std::vector<std::string>{source, "b"}
                                                 : std::vector<std::string>{"b", source, "b"}) {
      refresh(tree, folder);
    }
    const ScanResult fresh = scan();
    EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
    EXPECT_EQ(filesBelow(tree.root), filesBelow(fresh.root));
  }
}

// A new small file with two names in one folder, each name attached as it arrives:
// neither may pass for the other one counted, since the folder never counted either.
TEST_F(LiveTree, TwoNewNamesOfANewFileInOneFolderCountOnce) {
  for (const std::int64_t threshold : {std::int64_t{8192}, std::int64_t{-1}}) {
    SCOPED_TRACE(threshold);
    options = ScanTests::liveOptions(2, threshold);
    Testing::removeTree(at(""));
    write("b/old", 3000);
    const ScanResult tree = scan();
    write("b/p", 3000);
    ASSERT_EQ(::link(at("b/p").c_str(), at("b/q").c_str()), 0);
    for (const char* name : {"b/p", "b/q"}) {
      const std::optional<FileNode::Measured> measured = FileNode::measure(at(name), scanner, options);
      ASSERT_TRUE(measured);
      EXPECT_TRUE(FileNode::attach(*measured, node(tree, "b"), *tree.links));
    }
    const ScanResult fresh = scan();
    EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
    EXPECT_EQ(filesBelow(tree.root), filesBelow(fresh.root));
  }
}

// A folder whose scan counted a big file's second name as a file without bytes keeps
// counting it through a recount of its small files, which lists only small ones.
TEST_F(LiveTree, ARecountKeepsABigSecondNameCountedWithoutBytes) {
  options = ScanTests::liveOptions(2, 8192);
  write("a/f0", 10);
  write("a/f1", 10);
  write("a/f3", 20000);
  // The root is read before its subfolders: its name counts the file.
  ASSERT_EQ(::link(at("a/f3").c_str(), at("link").c_str()), 0);
  const ScanResult tree = scan();
  ASSERT_EQ(node(tree, "a/f3"), nullptr);
  recountSmallFiles(tree, "a");
  EXPECT_EQ(filesBelow(node(tree, "a")), 3);
  expectFreshScanTotals(tree);
}

// ---- Orders of change in which the name that counts a file matters ------------------

// One shape: a disk made and scanned, a change, and the updates of the folders the change
// touched, in the order given. The tree must then equal a fresh scan: the root's total,
// every folder's number of files, and every folder's total but those of `ambiguous` (a
// fresh scan may count a file under any of its names).
struct Order {
  const char* what;
  std::function<void(LiveTree&)> make;
  std::function<void(LiveTree&)> change;
  std::vector<std::string> updates;  // "refresh X", "splice X", "recount X", "attach X/name"
  std::vector<std::string> ambiguous = {};
  bool withRecount = false;  // a recount of small files fits only where no small file has a node
  // A change made and taken in between the scan and `change`, where the shape needs the
  // tree to have met a name the scan did not.
  std::function<void(LiveTree&)> before = {};
  std::vector<std::string> beforeUpdates = {};
};

std::vector<Order> orders() {
  const auto twoNames = [](LiveTree& t) {
    t.write("a/f", 3000);
    t.write("a/big", 20000);
    t.write("b/other", 3000);
    ASSERT_EQ(::link(t.at("a/f").c_str(), t.at("b/g").c_str()), 0);
    ASSERT_EQ(::link(t.at("a/big").c_str(), t.at("b/big-again").c_str()), 0);
  };
  const auto remove = [](const char* name) { return [name](LiveTree& t) { ASSERT_EQ(::unlink(t.at(name).c_str()), 0); }; };
  const auto moveOut = [](const char* name) {
    return [name](LiveTree& t) {
      ASSERT_EQ(::rename(t.at(name).c_str(), (t.scratch / ("out-" + std::string(name).substr(0, 1))).c_str()), 0);
    };
  };
  const auto removeBoth = [](const char* folder) {
    return [folder](LiveTree& t) {
      const std::string in(folder);
      ASSERT_EQ(::unlink(t.at(in + (in == "a" ? "/f" : "/g")).c_str()), 0);
      ASSERT_EQ(::unlink(t.at(in + (in == "a" ? "/big" : "/big-again")).c_str()), 0);
    };
  };
  // The small and the big name of `folder` ("a" or "b") moved out of the root.
  const auto moveNamesOut = [](const char* folder) {
    return [folder](LiveTree& t) {
      const std::string in(folder);
      const char* small = in == "a" ? "f" : "g";
      ASSERT_EQ(::rename(t.at(in + "/" + small).c_str(), (t.scratch / ("out-" + std::string(small))).c_str()), 0);
      ASSERT_EQ(::rename(t.at(in + (in == "a" ? "/big" : "/big-again")).c_str(), (t.scratch / "out-big").c_str()), 0);
    };
  };
  // Linked to a name outside the root, so that the scan's ledger holds it in "a".
  const auto heldInA = [](LiveTree& t) {
    t.write("a/f", 3000);
    t.write("a/big", 20000);
    t.write("c/other", 3000);
    ASSERT_EQ(::link(t.at("a/f").c_str(), (t.scratch / "outside-f").c_str()), 0);
    ASSERT_EQ(::link(t.at("a/big").c_str(), (t.scratch / "outside-big").c_str()), 0);
  };
  const auto newNamesInC = [](const std::function<void(LiveTree&)>& then) {
    return [then](LiveTree& t) {
      ASSERT_EQ(::link(t.at("a/f").c_str(), t.at("c/n").c_str()), 0);
      ASSERT_EQ(::link(t.at("a/big").c_str(), t.at("c/nbig").c_str()), 0);
      then(t);
    };
  };
  const auto aFileInA = [](LiveTree& t) {
    t.write("a/f", 3000);
    t.write("b/other", 3000);
  };
  const auto newNameInB = [](LiveTree& t) { ASSERT_EQ(::link(t.at("a/f").c_str(), t.at("b/g").c_str()), 0); };
  // New files of the given sizes renamed over a's small and big names, as an editor saves.
  const auto savedOver = [](std::size_t smallBytes, std::size_t bigBytes) {
    return [smallBytes, bigBytes](LiveTree& t) {
      for (const auto& [name, bytes] : {std::pair("a/f", smallBytes), std::pair("a/big", bigBytes)}) {
        const std::string saved = t.scratch.write("saved");
        writeBytes(saved, bytes);
        ASSERT_EQ(::rename(saved.c_str(), t.at(name).c_str()), 0);
      }
    };
  };
  return {
      {"the counting names taken by new files of their sizes", twoNames, savedOver(3000, 20000), {"refresh a"}},
      {"the counting names taken by new files of other sizes", twoNames, savedOver(5000, 40000), {"refresh a"}},
      {"the counting names taken by new files, spliced", twoNames, savedOver(3000, 20000), {"splice a"}},
      {"a single file's name taken by a second name of a counted file",
       [twoNames](LiveTree& t) {
         twoNames(t);
         t.write("c/single", 20000);
       },
       [](LiveTree& t) { ASSERT_EQ(::rename(t.at("b/big-again").c_str(), t.at("c/single").c_str()), 0); },
       {"refresh c", "refresh b"},
       {"a", "b", "c"}},
      {"a small file's name taken by a new second name of a file counted under one",
       [](LiveTree& t) {
         t.write("d/big", 20000);
         t.write("c/small", 3000);
         t.write("c/other", 3000);
         t.write("a/x", 3000);
       },
       [](LiveTree& t) {
         ASSERT_EQ(::link(t.at("d/big").c_str(), t.at("a/link").c_str()), 0);
         ASSERT_EQ(::rename(t.at("a/link").c_str(), t.at("c/small").c_str()), 0);
       },
       // A fresh scan counts the file under whichever of its names it settles first.
       {"splice a", "refresh c"}, {"c", "d"}},
      {"a name removed in a", twoNames, removeBoth("a"), {"refresh a"}},
      {"a name removed in b", twoNames, removeBoth("b"), {"refresh b"}},
      {"a name removed in a, spliced", twoNames, removeBoth("a"), {"splice a"}},
      {"a name removed in b, spliced", twoNames, removeBoth("b"), {"splice b"}},
      {"a small name removed in a, recounted", twoNames, remove("a/f"), {"recount a"}, {"a", "b"}, true},
      {"a small name removed in b, recounted", twoNames, remove("b/g"), {"recount b"}, {"a", "b"}, true},
      {"a's folder removed", twoNames, [](LiveTree& t) { Testing::removeTree(t.at("a")); }, {"refresh "}},
      {"b's folder removed", twoNames, [](LiveTree& t) { Testing::removeTree(t.at("b")); }, {"refresh "}},
      {"a's folder moved out", twoNames, moveOut("a"), {"refresh "}},
      {"b's folder moved out", twoNames, moveOut("b"), {"refresh "}},
      {"a name moved out of the root from a", twoNames, moveNamesOut("a"), {"refresh a"}},
      {"a name moved out of the root from b", twoNames, moveNamesOut("b"), {"refresh b"}},
      {"a new name attached before its folded folder's new entry",
       [](LiveTree& t) {
         t.write("d/s", 3000);
         t.write("c/other", 3000);
       },
       [](LiveTree& t) {
         ASSERT_EQ(::link(t.at("d/s").c_str(), t.at("c/t").c_str()), 0);
         t.write("d/u", 3000);
       },
       {"attach c/t", "attach d/u"},
       {"c", "d"}},
      {"the holding folder removed while a new name arrives", heldInA,
       newNamesInC([](LiveTree& t) { Testing::removeTree(t.at("a")); }), {"refresh c", "refresh "}},
      {"the holding folder moved out while a new name arrives", heldInA, newNamesInC(moveOut("a")),
       {"refresh c", "refresh "}},
      {"the holding folder moved out while a new name arrives, attached", heldInA, newNamesInC(moveOut("a")),
       {"attach c/n", "attach c/nbig", "refresh "}},
      {"the counting names removed while their other names' folder gains a file, recounted",
       twoNames,
       [remove](LiveTree& t) {
         remove("a/f")(t);
         remove("a/big")(t);
         t.write("b/new", 3000);
       },
       {"refresh a", "recount b"}, {}, true},
      {"the holding folder removed while its file, named without a count in c, gains a name there",
       [](LiveTree& t) {
         t.write("p/a/big", 20000);
         t.write("c/other", 3000);
       },
       [](LiveTree& t) {
         ASSERT_EQ(::link(t.at("p/a/big").c_str(), t.at("c/n").c_str()), 0);
         Testing::removeTree(t.at("p/a"));
       },
       {"splice p", "attach c/n"}, {}, false,
       [](LiveTree& t) { ASSERT_EQ(::link(t.at("p/a/big").c_str(), t.at("c/g").c_str()), 0); }, {"refresh c"}},
      {"a new name of a counted file, refreshed", aFileInA, newNameInB, {"refresh b"}, {"a", "b"}},
      {"a new name of a counted file, spliced", aFileInA, newNameInB, {"splice b"}, {"a", "b"}},
      {"a new name of a counted file, attached", aFileInA, newNameInB, {"attach b/g"}, {"a", "b"}},
      {"a folder that counts a small file gains a new file and a new folder holding another name of it, attached one by one",
       [](LiveTree& t) {
         t.write("big", 20000);
         t.write("c/f", 10);
         t.write("c/s", 10);
         ASSERT_EQ(::link(t.at("big").c_str(), t.at("c/g").c_str()), 0);
       },
       [](LiveTree& t) {
         t.write("c/new", 20000);
         t.write("c/d/small", 10);
         t.write("c/d/big", 20000);
         ASSERT_EQ(::link(t.at("c/f").c_str(), t.at("c/d/n").c_str()), 0);
       },
       {"attach c/d", "attach c/new"}},
  };
}

// The folder totals and file counts of `tree` against a fresh scan, but for `ambiguous`.
void expectAsAFreshScan(const LiveTree& t, const ScanResult& tree, const std::vector<std::string>& ambiguous) {
  const ScanResult fresh = t.scan();
  EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
  const std::map<std::string, Ptr> now = nodesByPath(tree.root), expected = nodesByPath(fresh.root);
  EXPECT_TRUE(facts(tree.root).consistent);
  for (const auto& [path, node] : expected) {
    if (!node->isDirectory()) continue;
    const auto found = now.find(path);
    ASSERT_NE(found, now.end()) << path;
    EXPECT_EQ(filesBelow(found->second), filesBelow(node)) << path;
    const std::string& folderPath = path;
    const bool isAmbiguous = std::any_of(ambiguous.begin(), ambiguous.end(),
                                         [&](const std::string& folder) { return t.at(folder) == folderPath; });
    if (!isAmbiguous) {
      EXPECT_EQ(found->second->totalBytes(), node->totalBytes()) << path;
    }
  }
  // Where every file gets a node, a scan gives one to each name, a repeated name's at 0 bytes.
  if (t.options.fileNodeThreshold == 0) {
    const auto files = [](const std::map<std::string, Ptr>& nodes) {
      std::vector<std::string> paths;
      for (const auto& [path, node] : nodes) {
        if (!node->isDirectory()) paths.push_back(path);
      }
      return paths;
    };
    EXPECT_EQ(files(now), files(expected));
  }
}

TEST_F(LiveTree, EachOrderOfChangeCountsEveryFileOnce) {
  for (const std::int64_t threshold : {std::int64_t{0}, std::int64_t{8192}, std::int64_t{-1}}) {
    options = ScanTests::liveOptions(2, threshold);
    for (const Order& order : orders()) {
      if (order.withRecount && threshold == 0) continue;
      SCOPED_TRACE(std::string(order.what) + " at threshold " + std::to_string(threshold));
      Testing::removeTree(at(""));
      for (const char* outside : {"out-a", "out-b", "out-f", "out-g", "out-big", "outside-f", "outside-big"}) {
        Testing::removeTree(scratch / outside);
      }
      order.make(*this);
      const ScanResult tree = scan();
      const auto update = [&](const std::string& update) {
        const std::size_t space = update.find(' ');
        const std::string kind = update.substr(0, space), folder = update.substr(space + 1);
        if (kind == "refresh") {
          for (const Ptr& other : refresh(tree, folder).countAgain) {
            const auto small = FileNode::listSmallFiles(other->path(), threshold, options.stallTimeout);
            if (small) FileNode::recount(other, *small, *tree.links);
          }
        } else if (kind == "splice") {
          splice(tree, folder);
        } else if (kind == "recount") {
          recountSmallFiles(tree, folder);
        } else {
          const std::optional<FileNode::Measured> measured = FileNode::measure(at(folder), scanner, options);
          ASSERT_TRUE(measured);
          const std::string into = folder.substr(0, folder.rfind('/'));
          EXPECT_TRUE(FileNode::attach(*measured, node(tree, into), *tree.links));
        }
      };
      if (order.before) {
        order.before(*this);
        for (const std::string& each : order.beforeUpdates) update(each);
      }
      order.change(*this);
      for (const std::string& each : order.updates) update(each);
      expectAsAFreshScan(*this, tree, order.ambiguous);
    }
  }
}

// A file with two names, each with a node: the folder of the name that counts it moves
// out of the root, and the other name's folder is recounted before the removed folder's parent
// is refreshed. The recount finds the counting name gone; the count must still pass on
// to the name that stands.
TEST_F(LiveTree, ACountThatLeftBeforeItsFoldersUpdatePassesOn) {
  options = ScanTests::liveOptions(2, 0);
  write("p/a/f", 3000);
  write("b/other", 3000);
  ASSERT_EQ(::link(at("p/a/f").c_str(), at("b/g").c_str()), 0);
  const ScanResult tree = scan();
  // Whichever folder the scan counted the file in leaves.
  const bool aCounts = node(tree, "p/a/f")->totalBytes() > 0;
  ASSERT_EQ(::rename(at(aCounts ? "p/a" : "b").c_str(), (scratch / "out").c_str()), 0);
  recountSmallFiles(tree, aCounts ? "b" : "p/a");
  refresh(tree, aCounts ? "p" : "");
  const ScanResult fresh = scan();
  EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
  EXPECT_EQ(filesBelow(tree.root), filesBelow(fresh.root));
}

// ---- Splice -----------------------------------------------------------------------

class Splice : public Refresh {};

TEST_F(Splice, AnIdenticalMeasurementKeepsEveryNode) {
  const ScanResult tree = scan();
  const std::map<std::string, Ptr> before = nodesByPath(tree.root);
  const FileNode::Spliced spliced = splice(tree, "d");
  EXPECT_EQ(spliced.change, 0);
  EXPECT_EQ(spliced.keptAsTheyWere, 0);
  EXPECT_EQ(nodesByPath(tree.root), before);
  expectFreshScanTotals(tree);
}

TEST_F(Splice, EachSpliceMatchesAFreshScanAndKeepsWhatStillMatches) {
  const ScanResult tree = scan();
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    change.apply(*this);
    const std::map<std::string, Ptr> before = nodesByPath(tree.root);
    const std::int64_t rootBefore = tree.root->totalBytes(), dBefore = node(tree, "d")->totalBytes();
    const FileNode::Spliced spliced = splice(tree, "d");
    expectFreshScanTotals(tree);
    EXPECT_EQ(spliced.change, node(tree, "d")->totalBytes() - dBefore);
    EXPECT_EQ(spliced.change, tree.root->totalBytes() - rootBefore);
    // Whatever is still there with its kind keeps its identity.
    for (const auto& [path, now] : nodesByPath(tree.root)) {
      const auto old = before.find(path);
      if (old != before.end() && old->second->isDirectory() == now->isDirectory()) {
        EXPECT_EQ(now, old->second) << path;
      }
    }
  }
  EXPECT_TRUE(node(tree, "d/becomes")->isDirectory());
}

TEST_F(Splice, HardLinkedFilesCountOnceAndHoldersNameTreeNodes) {
  write("other/twice", big);
  ASSERT_EQ(::link(at("other/twice").c_str(), at("d/twice").c_str()), 0);
  write("d/pair", big);
  ASSERT_EQ(::link(at("d/pair").c_str(), at("d/pair2").c_str()), 0);
  const ScanResult tree = scan();
  const std::int64_t count = node(tree, "d")->aggregatedFileCount();
  const Ptr pair = node(tree, "d/pair") ? node(tree, "d/pair") : node(tree, "d/pair2");
  write("d/grows", 3 * big);
  splice(tree, "d");
  EXPECT_EQ(tree.root->totalBytes(), scan().root->totalBytes());
  EXPECT_EQ(node(tree, "d")->aggregatedFileCount(), count);
  // The pair inside "d" is still held by the node the tree had before.
  const HardLinkLedger::Holder holder = [&] {
    for (const HardLinkLedger::Entry& entry : tree.links->entries())
      if (entry.fileID == ScanTests::fileID(at("d/pair"))) return entry.holder;
    return HardLinkLedger::Holder{};
  }();
  EXPECT_EQ(holder.node.lock(), pair);
}

// Fixtures made by hand: measurements that did not read a folder in full.
struct HandMade {
  Ptr top = std::make_shared<FileNode>("/top", true);
  HardLinkLedger links;

  static Ptr add(const Ptr& folder, std::string name, bool isFolder, std::int64_t bytes = 0) {
    auto node = std::make_shared<FileNode>(std::move(name), isFolder, folder);
    folder->addChild(node);
    node->addBytesUpTheChain(bytes);
    return node;
  }
  static FileNode::Measured measured(Ptr node) {
    return FileNode::Measured{std::move(node), std::make_shared<HardLinkLedger>(), {}, {}};
  }
};

// Listings made by hand against a folder's children: in the children's order (compared
// in step) and out of it (compared by name, names equal once normalised being one name).
TEST(RefreshByHand, ChildrenMeetTheirListedEntriesInOrAgainstTheirOrder) {
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int64_t>> listed;  // a folder lists -1 bytes
    std::vector<std::string> children;                         // after the refresh, in order
    std::int64_t total;
  };
  for (const Case& c :
       {Case{"unchanged", {{"a", 100}, {composed, 200}, {"sub", -1}}, {"a", composed, "sub"}, 300},
        Case{"one resized", {{"a", 100}, {composed, 250}, {"sub", -1}}, {"a", composed, "sub"}, 350},
        Case{"another order, a name normalised otherwise, one gone, one new",
             {{"sub", -1}, {decomposed, 300}, {"b", 50}},
             {composed, "sub", "b"},
             350},
        Case{"a file became a folder", {{"a", -1}, {composed, 200}, {"sub", -1}}, {composed, "sub"}, 200},
        Case{"everything gone", {}, {}, 0}}) {
    SCOPED_TRACE(c.what);
    HandMade t;
    const Ptr d = HandMade::add(t.top, "d", true);
    const std::map<std::string, Ptr> before{{"a", HandMade::add(d, "a", false, 100)},
                                            {composed, HandMade::add(d, composed, false, 200)},
                                            {"sub", HandMade::add(d, "sub", true)}};
    FolderListing listing;
    for (const auto& [name, bytes] : c.listed) {
      if (bytes < 0) {
        listing.addFolder(name);
      } else {
        listing.addFile(name, {bytes, std::nullopt});
      }
    }
    const FileNode::Refreshed refreshed = d->refresh(listing, {}, t.links);
    EXPECT_EQ(refreshed.changed, c.what != std::string_view("unchanged"));
    std::vector<std::string> names;
    for (const Ptr& node : d->children()) {
      names.emplace_back(node->name());
      // Whatever is still there with its kind keeps its identity.
      const auto old = before.find(std::string(node->name()));
      if (old != before.end() && old->second->isDirectory() == node->isDirectory()) {
        EXPECT_EQ(node, old->second);
      }
    }
    EXPECT_EQ(names, c.children);
    EXPECT_EQ(d->totalBytes(), c.total);
    EXPECT_EQ(t.top->totalBytes(), c.total);
  }
}

// Two children whose names differ only in normalisation are one name to a listing: both
// stay while it lists that name, and the first takes the listed size.
TEST(RefreshByHand, ChildrenOfOneNameStayTogether) {
  HandMade t;
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr composed = HandMade::add(d, "\xC3\xA9", false, 100);
  const Ptr decomposed = HandMade::add(d, "e\xCC\x81", false, 200);
  HandMade::add(d, "gone", false, 50);
  FolderListing listing;
  listing.addFile("e\xCC\x81", {300, std::nullopt});
  EXPECT_TRUE(d->refresh(listing, {}, t.links).changed);
  EXPECT_EQ(d->children(), (FileNode::Children{composed, decomposed}));
  EXPECT_EQ(composed->totalBytes(), 300);
  EXPECT_EQ(t.top->totalBytes(), 500);
}

TEST(SpliceStalled, AFolderTheMeasurementDidNotReadInFullKeepsItsOldContents) {
  HandMade t;
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr sub = HandMade::add(d, "sub", true);
  const Ptr inside = HandMade::add(sub, "inside", false, 500);
  HandMade::add(d, "f", false, 100);

  const Ptr fresh = std::make_shared<FileNode>("d", true);
  HandMade::add(fresh, "sub", true)->setContentsUnknown(true);
  HandMade::add(fresh, "f", false, 300);
  const FileNode::Spliced spliced = d->takeIn(HandMade::measured(fresh), t.links);
  EXPECT_EQ(spliced.keptAsTheyWere, 1);
  EXPECT_EQ(spliced.change, 200);
  EXPECT_EQ(child(d, "sub"), sub);
  EXPECT_EQ(child(sub, "inside"), inside);
  EXPECT_EQ(t.top->totalBytes(), 800);
}

// The folder itself could not be read: the splice keeps it whole rather than emptying it.
TEST(SpliceStalled, AMeasurementOfTheFolderItselfThatStalledChangesNothing) {
  HandMade t;
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr f = HandMade::add(d, "f", false, 100);
  const Ptr empty = std::make_shared<FileNode>("d", true);
  empty->setContentsUnknown(true);
  const FileNode::Spliced spliced = d->takeIn(HandMade::measured(empty), t.links);
  EXPECT_EQ(spliced.change, 0);
  EXPECT_EQ(spliced.keptAsTheyWere, 1);
  EXPECT_EQ(child(d, "f"), f);
  EXPECT_FALSE(d->contentsUnknown());
  EXPECT_EQ(t.top->totalBytes(), 100);
}

// Two old folders whose names are equal once normalised: the splice and the hard-link
// settling both keep the first, so a linked file counted in it is not counted again.
TEST(SpliceStalled, OfTwoFoldersOfOneNameTheFirstIsKept) {
  HandMade t;
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr first = HandMade::add(d, composed, true);
  const Ptr counted = HandMade::add(first, "x", false, 100);
  HandMade::add(HandMade::add(d, decomposed, true), "y", false, 200);
  const FileID id{1, 42};
  t.links.take(id, HardLinkLedger::Holder{counted, false, 100, false});

  const Ptr fresh = std::make_shared<FileNode>("d", true);
  HandMade::add(fresh, composed, true)->setContentsUnknown(true);
  const Ptr again = HandMade::add(fresh, "z", false, 100);  // another name of x
  FileNode::Measured measured = HandMade::measured(fresh);
  measured.links->take(id, HardLinkLedger::Holder{again, false, 100, false});

  const FileNode::Spliced spliced = d->takeIn(measured, t.links);
  EXPECT_EQ(spliced.keptAsTheyWere, 1);
  EXPECT_EQ(d->children(), (FileNode::Children{first}));
  EXPECT_EQ(d->aggregatedFileCount(), 1) << "z counts as a small file without bytes";
  EXPECT_EQ(t.top->totalBytes(), 100);
}

// The spliced folders hold among their small files what their measured twins held, and
// nothing of what they held before: a stale holding would let a later count of the folder
// that now folds the file give it up to a folder that no longer counts it.
TEST(SpliceLedger, FoldersHoldWhatTheirMeasuredTwinsHeld) {
  HandMade t;
  t.links.anchor(t.top, "");
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr sub = HandMade::add(d, "sub", true);
  const FileID id{1, 42};
  sub->setAggregatedFileBytes(100);
  sub->setAggregatedFileCount(1);
  sub->addBytesUpTheChain(100);
  t.links.take(id, HardLinkLedger::Holder{sub, true, 100, false});

  // The fresh measurement met the file's other name in d first.
  const Ptr fresh = std::make_shared<FileNode>("d", true);
  fresh->setAggregatedFileBytes(100);
  fresh->setAggregatedFileCount(1);
  fresh->setTotalBytes(100);
  HandMade::add(fresh, "sub", true)->setAggregatedFileCount(1);
  FileNode::Measured measured = HandMade::measured(fresh);
  measured.links->take(id, HardLinkLedger::Holder{fresh, true, 100, false});

  EXPECT_EQ(d->takeIn(measured, t.links).change, 0);
  EXPECT_TRUE(t.links.holds(id, *d));
  EXPECT_FALSE(t.links.holds(id, *sub));
  FileNode::SmallFiles listed;
  listed.count = 1;
  listed.linked = {{id, 100}};
  FileNode::recount(d, listed, t.links);
  EXPECT_EQ(d->aggregatedFileBytes(), 100);
  EXPECT_EQ(t.top->totalBytes(), 100);
}

// A second name kept at 0 bytes that the ledger still lists for its file, renamed over by
// another file: once the splice gives the name the newcomer's bytes, the name must not
// count the old file as well.
TEST(SpliceLedger, ANameRenamedOverLeavesItsIdleHoldingBehind) {
  HandMade t;
  t.links.anchor(t.top, "");
  const Ptr d = HandMade::add(t.top, "d", true);
  const Ptr counting = HandMade::add(d, "m", false, 100);
  const Ptr idle = HandMade::add(d, "n", false, 0);
  const FileID id{1, 42};
  t.links.take(id, HardLinkLedger::Holder{counting, false, 100, false});
  t.links.take(id, HardLinkLedger::Holder{idle, false, 100, false});

  // On disk, another file of 300 bytes was renamed over n.
  const Ptr fresh = std::make_shared<FileNode>("d", true);
  const Ptr m = HandMade::add(fresh, "m", false, 100);
  HandMade::add(fresh, "n", false, 300);
  FileNode::Measured measured = HandMade::measured(fresh);
  measured.links->take(id, HardLinkLedger::Holder{m, false, 100, false});

  d->takeIn(measured, t.links);
  ASSERT_EQ(idle->totalBytes(), 300);
  for (const HardLinkLedger::Holder& holder : t.links.counting(id)) EXPECT_NE(holder.node.lock(), idle);
  EXPECT_EQ(t.top->totalBytes(), 400);
}

TEST(SpliceStalled, OnlyAFolderTakesInAFolder) {
  HandMade t;
  const Ptr file = HandMade::add(t.top, "f", false, 100);
  const Ptr folder = HandMade::add(t.top, "d", true);
  const FileNode::Spliced intoFile = file->takeIn(HandMade::measured(std::make_shared<FileNode>("f", true)), t.links);
  const FileNode::Spliced aFile = folder->takeIn(HandMade::measured(std::make_shared<FileNode>("d", false)), t.links);
  EXPECT_EQ(intoFile.change + aFile.change + intoFile.keptAsTheyWere + aFile.keptAsTheyWere, 0);
  EXPECT_EQ(t.top->totalBytes(), 100);
}

// Walkers read the tree between the steps of refreshes and splices and always find every
// folder's total equal to its folded bytes plus its children's totals.
TEST_F(Refresh, WalkersSeeConsistentTotalsDuringRefreshesAndSplices) {
  Testing::Watchdog watchdog(240, "walkers during refreshes and splices");
  const ScanResult tree = scan();
  ScanTests::ConsistencyWalkers walkers(tree.root);
  const std::vector<Change> all = changes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].apply(*this);
    if (i % 2 == 0) {
      refresh(tree, "d");
    } else {
      splice(tree, "d");
    }
  }
  EXPECT_EQ(walkers.stop(), 0);
  expectFreshScanTotals(tree);
}

}  // namespace
