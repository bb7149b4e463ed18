// The idle exit on the main queue's virtual clock: every case runs at once, and where
// the helper ends on that clock is exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Idle.h"
#include "platform/MainQueue.h"
#include "testsupport/Child.h"
#include "testsupport/Watchdog.h"

namespace {

using Event = std::pair<double, std::function<void(KelvraHelper::Idle&)>>;

// Runs the idle exit from start-up with `events` at their (whole) virtual seconds, and
// answers the last half second the process was seen alive at before it ended by itself,
// or -1 when it still ran at `giveUp`.
double lastSeenAlive(const std::vector<Event>& events, double giveUp = 500) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const int status = Testing::inChild([&]() -> int {
    static Testing::Watchdog watchdog(30, "idle exit");
    ::close(report[0]);
    auto& queue = Platform::MainQueue::shared();
    queue.useVirtualTime();
    static KelvraHelper::Idle idle(30.0, queue);
    idle.schedule();
    for (const auto& [at, event] : events) queue.scheduleOnce(at, [event = event] { event(idle); });
    for (double at = 0.5; at < giveUp; at += 1) {
      queue.scheduleOnce(at, [out = report[1], at] {
        if (::write(out, &at, sizeof at) != sizeof at) Platform::exitProcess(4);
      });
    }
    queue.scheduleOnce(giveUp, [] { Platform::exitProcess(3); });
    queue.run();
  });
  ::close(report[1]);
  double seen = 0, at = 0;
  while (::read(report[0], &at, sizeof at) == sizeof at) seen = at;
  ::close(report[0]);
  if (status == 3) return -1;
  EXPECT_EQ(status, 0) << "the idle exit ends with status 0";
  return seen;
}

const auto began = [](KelvraHelper::Idle& idle) { idle.began(); };
const auto ended = [](KelvraHelper::Idle& idle) { idle.ended(); };

TEST(IdleExit, EndsOneIntervalAfterStartOrAfterTheLastConnectionClosed) {
  struct Row {
    const char* what;
    std::vector<Event> events;
    double lastAlive;  // it ended within the half second after
  };
  const std::vector<Row> rows = {
      {"nobody connects", {}, 29.5},
      {"one connection that closes early", {{5, began}, {6, ended}}, 35.5},
      {"a connection open past the interval", {{10, began}, {100, ended}}, 129.5},
      {"two at once, the last closes late", {{1, began}, {2, began}, {20, ended}, {70, ended}}, 99.5},
      {"a connection after a closed one", {{1, began}, {2, ended}, {31, began}, {40, ended}}, 69.5},
  };
  for (const Row& row : rows) EXPECT_EQ(lastSeenAlive(row.events), row.lastAlive) << row.what;
  EXPECT_EQ(lastSeenAlive({{29, began}}), -1) << "never ends while a connection is open";
}

}  // namespace
