#pragma once
// Stands in for libdispatch's main queue, its one-shot timer sources and dispatch_main.
// A serial queue whose work runs on the thread that calls `run()`, in the order queued;
// timers are measured on CLOCK_MONOTONIC, or on a virtual clock in tests, and fire as
// work on the same queue.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "platform/Mutex.h"

namespace Platform {

class MainQueue {
 public:
  using Timer = std::uint64_t;

  /// The process's one main queue.
  static MainQueue& shared();

  /// Queues `work`; callable from any thread.
  void async(std::function<void()> work);

  /// Runs `work` on the queue once, `seconds` from now (leeway 0), unless cancelled
  /// first. Callable from any thread; the answer is the timer's handle.
  Timer scheduleOnce(double seconds, std::function<void()> work);

  /// Cancels a pending timer; a timer that already fired or was cancelled is ignored.
  void cancel(Timer timer);

  /// Serves the queue on the calling thread for good.
  [[noreturn]] void run();

  /// Switches the timers to a virtual clock that starts at `start` (tests, before anything
  /// is scheduled). The queue then never sleeps for a timer: when it has no work, it moves
  /// the clock straight to the soonest timer's due time, so timer tests take no real time.
  /// Work that other threads queue later does not hold the clock back.
  void useVirtualTime(double start = 0);

  /// The timers' clock now: CLOCK_MONOTONIC seconds, or the virtual clock.
  double now();

 private:
  struct Pending {
    double due;
    std::function<void()> work;
  };
  Mutex mutex_;
  ConditionVariable changed_;
  std::deque<std::function<void()>> work_ KELVRA_GUARDED_BY(mutex_);
  std::map<Timer, Pending> timers_ KELVRA_GUARDED_BY(mutex_);
  Timer nextTimer_ KELVRA_GUARDED_BY(mutex_) = 1;
  std::optional<double> virtualNow_ KELVRA_GUARDED_BY(mutex_);

  double nowLocked() KELVRA_REQUIRES(mutex_);
};

/// Ends the process with `status` at once (_exit), after flushing the log.
[[noreturn]] void exitProcess(int status);

}  // namespace Platform
