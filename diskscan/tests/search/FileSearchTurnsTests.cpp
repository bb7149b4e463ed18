// The search's walks give way to edits of the tree and never read it outside a walk.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "TreeBuilding.h"
#include "diskscan/FileSearch.h"
#include "diskscan/TreeAccess.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using TreeBuilding::add;

// /top/{a, b, c}, each a folder of `files` files of 1 byte.
FileNode::Ptr wideTree(int files) {
  const auto top = TreeBuilding::folder("/top");
  for (const char* name : {"a", "b", "c"}) {
    const auto folder = add(top, name, true);
    for (int i = 0; i < files; ++i) add(folder, name + std::to_string(i), false, 1);
  }
  return top;
}

TEST(FileSearchTurns, WalkGivesWayToAWaitingEdit) {
  Testing::Watchdog watchdog(60, "a search that gives way to an edit");
  const auto top = wideTree(10'000);
  const auto a = top->children()[0];
  const auto c = top->children()[2];

  std::atomic<std::int64_t> tested = 0;
  std::atomic<std::int64_t> testedBeforeEdit = -1;
  std::thread editor;
  FileSearch::Options options;
  options.accepts = [&](const FileNode&) {
    if (++tested == 1) {
      // The walk has just taken "c", the last folder; an edit now queues behind it.
      editor = std::thread([&] {
        TreeAccess::shared().edit([&] {
          testedBeforeEdit = tested.load();
          c->setChildren({});      // the folder being walked loses what is left of it
          top->setChildren({a});   // and "b", not reached yet, leaves the tree
        });
      });
      while (TreeAccess::shared().counters().writersWaiting == 0) std::this_thread::yield();
    }
    return true;
  };
  const auto results = FileSearch::run(FileQuery{}, *top, 0, options);
  editor.join();

  // The edit ran at the first turn, long before the 30,003 nodes were walked, and the
  // walk went on with the tree as the edit left it: "c" and what it had tested of it, then "a".
  ASSERT_GT(testedBeforeEdit.load(), 1);
  EXPECT_LE(testedBeforeEdit.load(), TreeTurns::stepsPerTurn);
  EXPECT_EQ(results.totalMatched, testedBeforeEdit.load() + 10'001);
  EXPECT_EQ(tested.load(), results.totalMatched);
}

// An edit at a turn may drop the very folder the walk is in, the next folder it meant to
// enter, and the matches listed from them: the walk goes on in what it holds, reads
// nothing of what it does not, and the results hold what they list.
TEST(FileSearchTurns, WalkAndResultsOutliveAnEditThatDropsTheirFolders) {
  Testing::Watchdog watchdog(60, "a search whose folders leave at a turn");
  constexpr int files = TreeTurns::stepsPerTurn + 100;  // more than a turn's steps, and than a pass tests ahead
  const auto top = TreeBuilding::folder("/top");
  const auto kept = add(top, "kept", true);
  for (int i = 0; i < 10; ++i) add(kept, "k" + std::to_string(i), false, 1);
  {
    // Only the tree holds these. "big", the last child, is walked first and the turn
    // comes inside it; "next" is the folder the walk enters after it.
    const auto next = add(top, "next", true);
    for (int i = 0; i < 10; ++i) add(next, "n" + std::to_string(i), false, 1);
    const auto big = add(top, "big", true);
    for (int i = 0; i < files; ++i) add(big, "b" + std::to_string(i), false, 2 + i);
  }

  std::thread editor;
  FileSearch::Options options;
  options.accepts = [&](const FileNode&) {
    if (!editor.joinable()) {
      editor = std::thread([&] { TreeAccess::shared().edit([&] { top->setChildren({kept}); }); });
      while (TreeAccess::shared().counters().writersWaiting == 0) std::this_thread::yield();
    }
    return true;
  };
  FileQuery q;
  q.kind = FileQuery::Kind::filesOnly;
  const auto results = FileSearch::run(q, *top, 3, options);
  editor.join();

  // All of "big", then "kept"; "next" left before the walk came to it.
  EXPECT_EQ(results.totalMatched, files + 10);
  ASSERT_EQ(results.matches.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results.matches[static_cast<size_t>(i)]->name(), "b" + std::to_string(files - 1 - i));
    EXPECT_EQ(results.matches[static_cast<size_t>(i)]->totalBytes(), files + 1 - i);
  }
}

TEST(FileSearchTurns, NameOrderReadsNamesInsideTheWalk) {
  Testing::Watchdog watchdog(60, "searches racing renames");
  const auto top = wideTree(2'000);
  const auto folder = top->children()[1];
  // A bounded number of renames: edits are preferred, so an endless renamer could starve the searches.
  std::atomic<bool> renaming = true;
  std::thread renamer([&] {
    for (int round = 0; round < 300; ++round)
      TreeAccess::shared().edit([&] {
        for (const auto& child : folder->children()) child->setName("r" + std::to_string(round));
      });
    renaming = false;
  });
  FileQuery q;
  q.kind = FileQuery::Kind::filesOnly;
  q.sort = FileQuery::Sort::nameAscending;
  FileSearch::Options options;
  options.accepts = [](const FileNode&) { return true; };
  for (int i = 0; i < 20 || renaming; ++i) ASSERT_EQ(FileSearch::run(q, *top, 10, options).totalMatched, 6'000);
  renamer.join();
}

// The walk tests a folder's children ahead of its visits; what it learnt before it gave
// way must not outlive the edit that ran then, neither in the folder being walked nor in
// the folders above it.
TEST(FileSearchTurns, TestsMadeBeforeAnEditAreMadeAgain) {
  Testing::Watchdog watchdog(60, "a search whose names change at a turn");
  // The first turn comes with 32 files of "big" left to visit, which the walk has tested
  // ahead.
  constexpr int bigFiles = TreeTurns::stepsPerTurn + 30;
  const auto top = TreeBuilding::folder("/top");
  for (int i = 0; i < 10; ++i) add(top, "x" + std::to_string(i), false, 1);
  const auto big = add(top, "big", true);  // the last child: walked first
  for (int i = 0; i < bigFiles; ++i) add(big, "b" + std::to_string(i), false, 1);

  std::thread editor;
  FileSearch::Options options;
  options.descendsInto = [&](const FileNode&) {
    // Asked at the first step; the edit runs at the first turn, inside "big".
    editor = std::thread([&] {
      TreeAccess::shared().edit([&] {
        for (const auto& folder : {top, big})
          for (const auto& child : folder->children())
            if (child != big) child->setName("match-" + std::string(child->name()));
      });
    });
    while (TreeAccess::shared().counters().writersWaiting == 0) std::this_thread::yield();
    return true;
  };
  FileQuery q;
  q.text = "match";
  const auto results = FileSearch::run(q, *top, 0, options);
  editor.join();

  // Every file the walk took from the turn on matches: the rest of "big", then top's ten.
  const std::int64_t takenBefore = TreeTurns::stepsPerTurn - 1;  // "big" and its last files
  EXPECT_EQ(results.totalMatched, bigFiles - (takenBefore - 1) + 10);
}

}  // namespace
