/*
 * Runs queued work and timers on the thread that calls run(), which loops without end. Callers add
 * work under mutex_ and wake the loop through changed_; a due timer is moved into the work queue,
 * so both kinds are called from one place. Time is monotonic, or virtual once useVirtualTime has
 * been called.
 */
#include "platform/MainQueue.h"

#include <unistd.h>


#include "platform/Date.h"
#include "platform/Log.h"

namespace Platform {

MainQueue& MainQueue::shared() {
  static MainQueue queue;
  return queue;
}

void MainQueue::async(std::function<void()> work) {
  {
    MutexLock lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notifyOne();
}

MainQueue::Timer MainQueue::scheduleOnce(double seconds, std::function<void()> work) {
  Timer timer;
  {
    MutexLock lock(mutex_);
    timer = nextTimer_++;
    timers_.emplace(timer, Pending{nowLocked() + seconds, std::move(work)});
  }
  changed_.notifyOne();
  return timer;
}

void MainQueue::cancel(Timer timer) {
  MutexLock lock(mutex_);
  timers_.erase(timer);
}

void MainQueue::useVirtualTime(double start) {
  MutexLock lock(mutex_);
  virtualNow_ = start;
}

double MainQueue::now() {
  MutexLock lock(mutex_);
  return nowLocked();
}

double MainQueue::nowLocked() { return virtualNow_ ? *virtualNow_ : monotonicNow(); }

void MainQueue::run() {
  mutex_.lock();
  for (;;) {
    if (!work_.empty()) {
      auto work = std::move(work_.front());
      work_.pop_front();
      // Unlocked while the work runs, so that it can itself call async, scheduleOnce or cancel.
      mutex_.unlock();
      work();
      mutex_.lock();
      continue;
    }
    const double now = nowLocked();
    auto soonest = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (soonest == timers_.end() || it->second.due < soonest->second.due) soonest = it;
    if (soonest != timers_.end() && soonest->second.due <= now) {
      work_.push_back(std::move(soonest->second.work));
      timers_.erase(soonest);
      continue;
    }
    if (soonest == timers_.end()) {
      changed_.wait(mutex_);
    } else if (virtualNow_) {
      // Virtual time does not sleep: the clock jumps to the soonest timer, which the next pass
      // then finds due.
      virtualNow_ = soonest->second.due;
    } else {
      changed_.waitFor(mutex_, soonest->second.due - now);
    }
  }
}

void exitProcess(int status) {
  // _exit skips atexit handlers and destructors, so the log has to be flushed first.
  Log::flush();
  ::_exit(status);
}

}  // namespace Platform
