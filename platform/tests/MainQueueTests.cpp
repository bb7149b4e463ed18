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
    queue.useVirtualTime(100);
    // Each timer notes the virtual time it fired at: exactly its due time.
    const auto at = [&queue](const char* mark) { trace += mark + std::to_string(queue.now()).substr(0, 6) + " "; };
    queue.scheduleOnce(30, [&] {
      at("end@");
      Platform::exitProcess(trace == "a b T@100.05 t@100.20 end@130.00 " ? 0 : 10);
    });
    const auto cancelled = queue.scheduleOnce(0.1, [] { trace += "X "; });
    queue.scheduleOnce(0.2, [&] { at("t@"); });
    queue.scheduleOnce(0.05, [&] { at("T@"); });
    queue.async([] { trace += "a "; });
    queue.async([] { trace += "b "; });
    queue.cancel(cancelled);
    queue.run();
  });
  EXPECT_EQ(status, 0);
}

TEST(MainQueue, TimersOnTheRealClockFireNoEarlierThanDue) {
  Testing::Watchdog watchdog(30);
  const int status = Testing::inChild([]() -> int {
    auto& queue = Platform::MainQueue::shared();
    const double start = Platform::monotonicNow();
    queue.scheduleOnce(0.05, [start] { Platform::exitProcess(Platform::monotonicNow() - start >= 0.05 ? 0 : 10); });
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
