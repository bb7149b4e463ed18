#pragma once
// A real limit on the tasks (processes and threads) of a forked child: its own group of
// the cgroup pids controller, so that a test sees what code does when the system refuses
// to start a thread. Needs cgroup v1's pids hierarchy at /sys/fs/cgroup/pids; a test
// skips where it is missing.
#include <string>

namespace Testing {

class TaskLimit {
 public:
  /// Makes the group (empty, without a limit yet).
  TaskLimit();
  /// Removes the group; the child that entered it must have ended.
  ~TaskLimit();
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  /// Whether the group could be made; a test skips when not.
  bool available() const { return available_; }

  /// In the child: moves the calling process into the group and lets it start at most
  /// `more` tasks beyond those it has now. False when either write fails.
  bool enter(int more) const;

 private:
  std::string group_;
  bool available_ = false;
};

}  // namespace Testing
