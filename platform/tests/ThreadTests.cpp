// Threads run what they are given under their names; a thread the system refuses (a real
// pids limit) is told to the caller, and a group's refused work runs on its joining thread.
#include "platform/Thread.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Child.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TaskLimit.h"
#include "testsupport/Watchdog.h"

namespace {

using Platform::ThreadGroup;

std::string ownName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Who ran: thread ids and names, from any thread.
class Runs {
 public:
  void note() {
    std::lock_guard hold(lock_);
    threads_.insert(std::this_thread::get_id());
    names_.insert(ownName());
    ++count_;
  }
  int count() {
    std::lock_guard hold(lock_);
    return count_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard hold(lock_);
    return threads_;
  }
  std::set<std::string> names() {
    std::lock_guard hold(lock_);
    return names_;
  }

 private:
  std::mutex lock_;
  int count_ = 0;
  std::set<std::thread::id> threads_;
  std::set<std::string> names_;
};

TEST(ThreadGroup, EveryBodyRunsOnANamedThreadOfItsOwn) {
  Testing::Watchdog watchdog(30);
  Runs runs;
  std::latch allRunning(3);  // the bodies overlap: each has a thread
  ThreadGroup group;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(group.start("Kelvra.test.worker." + std::to_string(i), [&] {
      allRunning.arrive_and_wait();
      runs.note();
    }));
  group.join();
  EXPECT_EQ(runs.count(), 3);
  EXPECT_EQ(runs.threads().size(), 3u);
  EXPECT_FALSE(runs.threads().contains(std::this_thread::get_id()));
  EXPECT_EQ(runs.names(), (std::set<std::string>{"Kelvra.test.wor"}));

  group.start("again", [&] { runs.note(); });
  group.join();
  EXPECT_EQ(runs.count(), 4) << "a joined group is used again";
}

TEST(ThreadGroup, WorkRunsInRunsOnTheCallerAndItsThreads) {
  Testing::Watchdog watchdog(30);
  constexpr std::size_t count = 10000;
  std::vector<std::atomic<int>> visits(count);
  std::atomic<std::size_t> runs{0};
  Platform::inParallel("Kelvra.test.", count, 64, 4, [&](std::size_t from, std::size_t to) {
    EXPECT_EQ(from % 64, 0u);
    EXPECT_EQ(to, std::min(count, from + 64));
    for (std::size_t i = from; i < to; ++i) ++visits[i];
    ++runs;
  });
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i], 1) << i;
  EXPECT_EQ(runs, (count + 63) / 64);

  // Fewer items than one run: no thread at all.
  std::set<std::thread::id> threads;
  Platform::inParallel("Kelvra.test.", 10, 64, 4, [&](std::size_t, std::size_t) {
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Under a pids limit that leaves room for one more thread: the first start succeeds, the
// others are refused as values, and the refused bodies run on the joining thread; a
// detached thread that is refused never runs.
TEST(ThreadGroup, ARefusedThreadsWorkRunsOnTheJoiningThread) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(30);  // in the child: the parent forks with no thread of its own
    if (!limit.enter(1)) return 10;
    const std::thread::id caller = std::this_thread::get_id();
    std::latch firstRunning(1);
    std::latch mayEnd(1);
    std::mutex lock;
    std::vector<std::pair<int, std::thread::id>> ran;
    const auto body = [&](int which) {
      return [&, which] {
        std::lock_guard hold(lock);
        ran.emplace_back(which, std::this_thread::get_id());
      };
    };
    ThreadGroup group;
    // The first holds the one free task until the others have been refused.
    if (!group.start("first", [&] {
          firstRunning.count_down();
          mayEnd.wait();
          body(0)();
        }))
      return 1;
    firstRunning.wait();
    if (group.start("second", body(1))) return 2;
    if (group.start("third", body(2))) return 3;
    {
      std::lock_guard hold(lock);
      if (!ran.empty()) return 4;  // refused bodies wait for the join
    }
    bool detachedRan = false;
    if (Platform::startDetachedThread("detached", Platform::systemStackSize, [&] { detachedRan = true; })) return 5;
    mayEnd.count_down();
    group.join();
    if (detachedRan) return 6;
    if (ran.size() != 3) return 7;
    for (const auto& [which, thread] : ran)
      if ((which == 0) == (thread == caller)) return 8;  // only the refused ones ran here
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ThreadGroup, WithNoThreadToBeHadParallelWorkIsAllDoneByTheCaller) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(30);
    if (!limit.enter(0)) return 10;
    std::set<std::thread::id> threads;
    std::size_t done = 0;
    Platform::inParallel("Kelvra.test.", 1000, 10, 4, [&](std::size_t from, std::size_t to) {
      threads.insert(std::this_thread::get_id());
      done += to - from;
    });
    if (done != 1000) return 1;
    if (threads != std::set<std::thread::id>{std::this_thread::get_id()}) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
