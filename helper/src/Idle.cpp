#include "Idle.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace KelvraHelper::Idle {
namespace {

constexpr double defaultInterval = 30.0;

// Read and written only on the main queue.
std::int64_t connections = 0;
std::optional<Platform::MainQueue::Timer> timer;

void cancelPending() {
  if (timer) Platform::MainQueue::shared().cancel(*timer);
  timer.reset();
}

}  // namespace

double interval() {
  static const double seconds = [] {
    return Platform::Settings::helperIdleSeconds().value_or(defaultInterval);
  }();
  return seconds;
}

void schedule() {
  cancelPending();
  timer = Platform::MainQueue::shared().scheduleOnce(interval(), [] {
    timer.reset();
    if (connections == 0) Platform::exitProcess(0);
  });
}

void began() {
  Platform::MainQueue::shared().async([] {
    connections += 1;
    cancelPending();
  });
}

void ended() {
  Platform::MainQueue::shared().async([] {
    if (connections <= 1) {
      connections = 0;
      schedule();
    } else {
      connections -= 1;
    }
  });
}

}  // namespace KelvraHelper::Idle
