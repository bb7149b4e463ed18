#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/Date.h"
#include "platform/MainQueue.h"
#include "testsupport/Child.h"
#include "testsupport/Watchdog.h"

namespace {

// The queue runs for good, so each case runs it in a child that ends through
// exitProcess; the child's status says what happened.
TEST(MainQueue, RunsWorkInOrderAndTimersWhenDueUnlessCancelled) {
  Testing::Watchdog watchdog(30);
  const int status = Testing::inChild([]() -> int {
    static std::string trace;
    auto& queue = Platform::MainQueue::shared();
    const double start = Platform::monotonicNow();
    queue.scheduleOnce(0.3, [start] {
      const double waited = Platform::monotonicNow() - start;
      Platform::exitProcess(trace == "abTt" && waited >= 0.3 && waited < 2 ? 0 : 10);
    });
    const auto cancelled = queue.scheduleOnce(0.1, [] { trace += "X"; });
    queue.scheduleOnce(0.2, [] { trace += "t"; });
    queue.scheduleOnce(0.05, [] { trace += "T"; });
    queue.async([] { trace += "a"; });
    queue.async([] { trace += "b"; });
    queue.cancel(cancelled);
    queue.run();
  });
  EXPECT_EQ(status, 0);
}

TEST(MainQueue, WorkQueuedFromOtherThreadsRunsOnTheQueue) {
  // The watchdog lives in the child: a child of a process with threads may not start any.
  const int status = Testing::inChild([]() -> int {
    static Testing::Watchdog watchdog(30);
    static int count = 0;  // touched only on the queue
    auto& queue = Platform::MainQueue::shared();
    std::thread([&queue] {
      for (int i = 0; i < 100; ++i) queue.async([] { ++count; });
      queue.async([] { Platform::exitProcess(count == 100 ? 7 : 8); });
    }).detach();
    queue.run();
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
