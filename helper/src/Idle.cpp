/*
 * Ends the process once the interval passes with no connection open. Both began and ended hand
 * their changes to the main queue, where the timer also fires, so the count needs no lock.
 */
#include "Idle.h"

namespace KelvraHelper {

Idle::Idle(double interval, Platform::MainQueue& queue) : interval_(interval), queue_(queue) {}

void Idle::cancelPending() {
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
}

void Idle::schedule() {
  cancelPending();
  timer_ = queue_.scheduleOnce(interval_, [this] {
    timer_.reset();
    if (connections_ == 0) Platform::exitProcess(0);
  });
}

void Idle::began() {
  queue_.async([this] {
    connections_ += 1;
    cancelPending();
  });
}

void Idle::ended() {
  queue_.async([this] {
    // A count of one or less becomes zero, so it never turns negative.
    if (connections_ <= 1) {
      connections_ = 0;
      schedule();
    } else {
      connections_ -= 1;
    }
  });
}

}  // namespace KelvraHelper
