#include "platform/Processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "platform/Date.h"
#include "platform/ProcessInspection.h"

namespace Platform::Processes {
namespace {

// Whether the process is named `name` and runs with effective user `user`.
bool matches(pid_t pid, std::string_view name, uid_t user) {
  return ProcessInspection::name(pid) == name && ProcessInspection::effectiveUser(pid) == user;
}

}  // namespace

std::vector<pid_t> named(std::string_view name, uid_t user) {
  std::vector<pid_t> found;
  for (const pid_t pid : ProcessInspection::allProcessIDs())
    if (matches(pid, name, user)) found.push_back(pid);
  return found;
}

int signalIfStill(pid_t pid, std::string_view name, uid_t user, int signal) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno;
  int result = ESRCH;
  if (matches(pid, name, user)) {
    result = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
  }
  ::close(pidfd);
  return result;
}

std::optional<int> waitForChild(pid_t pid, double deadline) {
  // The child is not reaped until waitpid below, so its pid names it throughout.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  std::optional<int> status;
  for (;;) {
    const double left = deadline - monotonicNow();
    pollfd ended{pidfd, POLLIN, 0};
    const int polled = left > 0 ? ::poll(&ended, 1, static_cast<int>(std::ceil(left * 1000))) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && monotonicNow() < deadline) continue;
    if (polled <= 0) break;
    int raw = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid) status = raw;
    break;
  }
  ::close(pidfd);
  return status;
}

}  // namespace Platform::Processes
