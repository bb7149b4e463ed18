#include "testsupport/Watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace Testing {

Watchdog::Watchdog(double seconds, std::string what)
    : thread_([this, seconds, what = std::move(what)] {
        std::unique_lock lock(mutex_);
        started_ = true;
        done_.notify_all();
        if (!done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) {
          std::fprintf(stderr, "watchdog: %s still running after %.0f s; aborting\n", what.c_str(), seconds);
          std::fflush(stderr);
          std::abort();
        }
      }) {
  // Tests fork right after making a watchdog. A thread still starting up can hold the
  // sanitizer runtime's allocator locks, and a child forked then would wait on them for
  // ever; so the constructor returns only once the thread runs its own code.
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return started_; });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

}  // namespace Testing
