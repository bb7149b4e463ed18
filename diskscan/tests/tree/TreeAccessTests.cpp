#include "diskscan/TreeAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diskscan/FileNode.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using Counters = TreeAccess::Counters;

TreeAccess& access() { return TreeAccess::shared(); }

// Waits (the watchdog bounds it) until the shared counters satisfy `ready`.
void waitFor(const std::function<bool(const Counters&)>& ready) {
  while (!ready(access().counters())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A gate one thread opens and others wait at.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The order in which threads reached their marks.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(TreeAccess, NestedWalksTakeOneSlot) {
  access().walk([] {
    EXPECT_EQ(access().counters().readers, 1);
    access().walk([] {
      EXPECT_EQ(access().counters().readers, 1);
      EXPECT_EQ(TreeAccess::walkDepth(), 2);
    });
    EXPECT_EQ(access().counters().readers, 1);
  });
  EXPECT_EQ(access().counters().readers, 0);
  EXPECT_EQ(TreeAccess::walkDepth(), 0);

  // The open form: beginWalk / endWalk.
  access().beginWalk();
  access().beginWalk();
  access().endWalk();
  EXPECT_EQ(access().counters().readers, 1);
  access().endWalk();
  EXPECT_EQ(access().counters().readers, 0);
  access().endWalk();  // without a walk: nothing happens
  EXPECT_EQ(TreeAccess::walkDepth(), 0);
  EXPECT_EQ(access().counters().readers, 0);
}

TEST(TreeAccess, WalkingRunsTheBodyAsAWalk) {
  const std::string value = FileNode::walking([] {
    EXPECT_EQ(TreeAccess::walkDepth(), 1);
    return std::string("read");
  });
  EXPECT_EQ(value, "read");
  EXPECT_EQ(access().counters().readers, 0);
}

TEST(TreeAccess, WalkInsideAnEditTakesNoSlotAndEditsNest) {
  const int value = access().edit([] {
    EXPECT_TRUE(access().counters().writing);
    access().walk([] { EXPECT_EQ(access().counters().readers, 0); });
    EXPECT_EQ(access().counters().readers, 0);
    access().edit([] { EXPECT_EQ(TreeAccess::editDepth(), 2); });
    EXPECT_TRUE(access().counters().writing);
    return 42;
  });
  EXPECT_EQ(value, 42);
  const Counters after = access().counters();
  EXPECT_FALSE(after.writing);
  EXPECT_EQ(after.readers, 0);
  EXPECT_EQ(TreeAccess::editDepth(), 0);
}

TEST(TreeAccess, ExceptionsEndWalksAndEdits) {
  EXPECT_THROW(access().edit([]() -> int { throw std::runtime_error("edit"); }), std::runtime_error);
  EXPECT_FALSE(access().counters().writing);
  EXPECT_EQ(TreeAccess::editDepth(), 0);

  EXPECT_THROW(access().walk([] { throw std::runtime_error("walk"); }), std::runtime_error);
  EXPECT_EQ(access().counters().readers, 0);
  EXPECT_EQ(TreeAccess::walkDepth(), 0);

  access().walk([] {
    EXPECT_THROW(access().edit([] { throw std::runtime_error("edit in walk"); }), std::runtime_error);
    // The read slot came back before the walk went on.
    EXPECT_EQ(access().counters().readers, 1);
    EXPECT_FALSE(access().counters().writing);
    EXPECT_EQ(TreeAccess::walkDepth(), 1);
    EXPECT_EQ(TreeAccess::editDepth(), 0);
  });
  EXPECT_EQ(access().counters().readers, 0);
}

TEST(TreeAccess, EditInsideAWalkWaitsForTheOtherWalker) {
  Testing::Watchdog watchdog(60, "edit inside a walk");
  Gate otherWalking, otherMayEnd;
  Events events;

  std::thread other([&] {
    access().walk([&] {
      otherWalking.open();
      otherMayEnd.wait();
      events.add("other ends");
    });
  });
  otherWalking.wait();

  std::thread editor([&] {
    access().walk([&] {
      access().edit([&] {
        events.add("edit");
        EXPECT_EQ(access().counters().readers, 0);
      });
      events.add("walks on");
      EXPECT_EQ(access().counters().readers, 1);
      EXPECT_EQ(TreeAccess::walkDepth(), 1);
    });
  });
  // The editor gave its slot up and waits behind the other walker.
  waitFor([](const Counters& c) { return c.writersWaiting == 1 && c.readers == 1; });
  otherMayEnd.open();
  other.join();
  editor.join();
  EXPECT_EQ(events.list(), (std::vector<std::string>{"other ends", "edit", "walks on"}));
  EXPECT_EQ(access().counters().readers, 0);
}

TEST(TreeAccess, WaitingEditGoesBeforeNewWalks) {
  Testing::Watchdog watchdog(60, "edits preferred");
  Gate walking, mayEnd;
  Events events;

  std::thread walker([&] {
    access().walk([&] {
      walking.open();
      mayEnd.wait();
    });
  });
  walking.wait();
  std::thread editor([&] { access().edit([&] { events.add("edit"); }); });
  waitFor([](const Counters& c) { return c.writersWaiting == 1; });

  std::thread late([&] { access().walk([&] { events.add("late walk"); }); });
  // The late walker must not get in while the edit waits, even though a walk runs: it
  // waits behind the edit (or, wrongly, gets in).
  waitFor([&](const Counters& c) { return c.readersWaiting == 1 || !events.list().empty(); });
  EXPECT_TRUE(events.list().empty());
  EXPECT_EQ(access().counters().readers, 1);

  mayEnd.open();
  walker.join();
  editor.join();
  late.join();
  EXPECT_EQ(events.list(), (std::vector<std::string>{"edit", "late walk"}));
}

TEST(TreeAccess, TurnsYieldOnlyToWaitingEdits) {
  Testing::Watchdog watchdog(60, "turns");
  Gate stepped, editWaiting;
  Events events;

  std::thread walker([&] {
    access().walk([&] {
      TreeTurns turns;
      int gaveWay = 0;
      for (int i = 0; i < 4096; ++i) gaveWay += turns.step();  // nobody waits: nothing happens
      EXPECT_EQ(access().counters().readers, 1);
      for (int i = 0; i < 4095; ++i) gaveWay += turns.step();
      EXPECT_EQ(gaveWay, 0);  // so nothing a walker read can have changed
      stepped.open();
      editWaiting.wait();
      EXPECT_TRUE(turns.step());  // the 8,192nd step: the waiting edit runs now
      events.add("walker continues");
      // Its slot is back (the editor's walk may hold a second one by now).
      EXPECT_GE(access().counters().readers, 1);
      EXPECT_FALSE(access().counters().writing);
    });
  });
  stepped.wait();
  // The edit comes from inside a walk: that walker gave its slot up and waits.
  std::thread editor([&] { access().walk([&] { access().edit([&] { events.add("edit"); }); }); });
  waitFor([](const Counters& c) { return c.writersWaiting == 1 && c.readers == 1; });
  editWaiting.open();
  walker.join();
  editor.join();
  EXPECT_EQ(events.list(), (std::vector<std::string>{"edit", "walker continues"}));
}

TEST(TreeAccess, StepsOutsideAWalkOrInsideAnEditNeverBlock) {
  Testing::Watchdog watchdog(60, "steps that must not block");
  Gate walking, mayEnd;
  std::thread walker([&] {
    access().walk([&] {
      walking.open();
      mayEnd.wait();
    });
  });
  walking.wait();
  std::thread editor([] { access().edit([] {}); });
  waitFor([](const Counters& c) { return c.writersWaiting == 1; });

  TreeTurns outside;
  for (int i = 0; i < 3 * 4096; ++i) EXPECT_FALSE(outside.step());  // returns although an edit waits
  mayEnd.open();
  walker.join();
  editor.join();

  std::thread holder([] {
    std::thread second;
    access().edit([&second] {
      second = std::thread([] { access().edit([] {}); });
      waitFor([](const Counters& c) { return c.writersWaiting == 1; });
      access().walk([] {
        TreeTurns inside;
        for (int i = 0; i < 3 * 4096; ++i) EXPECT_FALSE(inside.step());
      });
      // `second` is still waiting for this edit to end.
      EXPECT_EQ(access().counters().writersWaiting, 1);
    });
    second.join();
  });
  holder.join();
  waitFor([](const Counters& c) { return c.writersWaiting == 0 && !c.writing; });
}

// Threads walk (nested, with turns), edit inside walks and walk inside edits over one
// tree whose edits move bytes around; every walk must see consistent totals.
TEST(TreeAccess, ConcurrentWalksAndEditsSeeConsistentTotals) {
  Testing::Watchdog watchdog(240, "concurrent walks and edits");

  const auto top = std::make_shared<FileNode>("/stress", true);
  std::vector<FileNode::Ptr> folders;
  for (int f = 0; f < 8; ++f) {
    auto folder = std::make_shared<FileNode>("f" + std::to_string(f), true, top);
    top->addChild(folder);
    folders.push_back(folder);
    for (int i = 0; i < 1500; ++i) {
      auto file = std::make_shared<FileNode>("n" + std::to_string(i), false, folder);
      folder->addChild(file);
      file->addBytesUpTheChain(i + 1);
    }
  }
  const std::int64_t expected = top->totalBytes();

  // The whole tree at one moment: only right when no edit ran during the check, so it
  // takes no turn.
  auto consistent = [&top]() {
    std::int64_t leaves = 0;
    for (const auto& folder : top->children()) {
      std::int64_t sum = folder->aggregatedFileBytes();
      for (const auto& file : folder->children()) sum += file->totalBytes();
      if (sum != folder->totalBytes()) return false;
      leaves += sum;
    }
    return leaves == top->totalBytes();
  };
  // A long walk that yields every 4,096 nodes: edits run between its turns, so it checks
  // each folder only at the moment it visits it, and holds no iterator across a turn.
  auto yieldingWalk = [&top]() {
    bool ok = true;
    access().walk([&] {
      TreeTurns turns;
      FileNode::Children stack = top->children();
      while (!stack.empty()) {
        const FileNode::Ptr next = std::move(stack.back());
        stack.pop_back();
        turns.step();
        if (!next->isDirectory()) continue;
        std::int64_t sum = next->aggregatedFileBytes();
        for (const auto& child : next->children()) sum += child->totalBytes();
        if (sum != next->totalBytes()) ok = false;
        stack.insert(stack.end(), next->children().begin(), next->children().end());
      }
    });
    return ok;
  };

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      while (!stop) {
        access().walk([&] {
          if (!consistent()) ++failures;
          access().walk([&] {
            if (!consistent()) ++failures;
          });
        });
        if (!yieldingWalk()) ++failures;
        if (top->largestDescendants(5, random() % 2 == 0).size() != 5) ++failures;
      }
    });
  }
  // A walker that moves one file between folders from inside its walk, in one edit.
  threads.emplace_back([&] {
    std::mt19937 random(99);
    for (int round = 0; round < 300; ++round) {
      access().walk([&] {
        if (!consistent()) ++failures;
        access().edit([&] {
          const auto& from = folders[random() % folders.size()];
          if (from->children().empty()) return;
          const auto file = from->children()[random() % from->children().size()];
          auto detached = file->detachFromTree();
          if (!detached) return;
          const auto& to = folders[random() % folders.size()];
          file->setName(file->name().empty() ? "x" : std::string(file->name()) + "+");
          to->addChild(file);
          to->addBytesUpTheChain(file->totalBytes());
          access().walk([&] {
            if (!consistent()) ++failures;
          });
        });
        if (!consistent()) ++failures;
      });
    }
  });
  // An editor that detaches and re-attaches, and resizes small-file totals.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
      const auto& folder = folders[random() % folders.size()];
      const std::int64_t delta = static_cast<std::int64_t>(random() % 100) - 50;
      access().edit([&] {
        folder->setAggregatedFileBytes(folder->aggregatedFileBytes() + delta);
        folder->addBytesUpTheChain(delta);
      });
      access().edit([&] {
        folder->setAggregatedFileBytes(folder->aggregatedFileBytes() - delta);
        folder->addBytesUpTheChain(-delta);
      });
      const auto& victim = folders[random() % folders.size()];
      if (auto detached = victim->detachFromTree()) FileNode::reattach(*detached);
    }
  });

  threads[4].join();
  threads[3].join();
  stop = true;
  for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(top->totalBytes(), expected);
  const Counters end = access().counters();
  EXPECT_EQ(end.readers, 0);
  EXPECT_FALSE(end.writing);
  EXPECT_EQ(end.writersWaiting, 0);
}

}  // namespace
