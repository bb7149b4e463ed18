#include "testsupport/Watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace Testing {

Watchdog::Watchdog(double seconds, std::string what)
    : thread_([this, seconds, what = std::move(what)] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) {
          std::fprintf(stderr, "watchdog: %s still running after %.0f s; aborting\n", what.c_str(), seconds);
          std::fflush(stderr);
          std::abort();
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

}  // namespace Testing
