/*
 * Caps the number of tasks through a pids control group: the constructor makes the group, enter
 * moves the calling process into it and sets the limit, and the destructor removes it.
 */
#include "testsupport/TaskLimit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace Testing {

namespace {

bool writeControl(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushing makes a write the kernel refuses show in the stream's state.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

TaskLimit::TaskLimit() {
  static std::atomic<int> made{0};
  group_ = "/sys/fs/cgroup/pids/kelvra-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  available_ = ::mkdir(group_.c_str(), 0755) == 0;
}

TaskLimit::~TaskLimit() {
  if (available_) ::rmdir(group_.c_str());
}

bool TaskLimit::enter(int more) const {
  if (!available_ || !writeControl(group_ + "/cgroup.procs", std::to_string(::getpid()))) return false;
  std::ifstream current(group_ + "/pids.current");
  int tasks = 0;
  current >> tasks;
  // With 3 tasks inside and `more` 2 the limit is 5; an unreadable count gives 0 and fails.
  return tasks >= 1 && writeControl(group_ + "/pids.max", std::to_string(tasks + more));
}

}  // namespace Testing
