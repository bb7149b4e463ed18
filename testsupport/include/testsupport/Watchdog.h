#pragma once
// Ends the test process with a clear message when a test that waits on other threads
// hangs, instead of letting CI's time run out.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Testing {

class Watchdog {
 public:
  explicit Watchdog(double seconds, std::string what = "test");
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool started_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace Testing
