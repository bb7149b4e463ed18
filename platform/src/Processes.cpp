/*
 * Finds processes by name and effective user, signals one of them, and waits for a child up to a
 * deadline. The signalling and waiting go through a pidfd, which stays tied to one process even if
 * its pid number is used again.
 */
#include "platform/Processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "platform/Date.h"
#include "platform/FileDescriptor.h"
#include "platform/ProcessFacts.h"

namespace Platform::Processes {
namespace {

// Whether the process is named `name` and runs with effective user `user`.
bool matches(pid_t pid, std::string_view name, uid_t user) {
  // A fact that cannot be read is absent and so equals nothing: a process that has vanished does
  // not match.
  return ProcessFacts::name(pid) == name && ProcessFacts::effectiveUser(pid) == user;
}

}  // namespace

std::vector<pid_t> named(std::string_view name, uid_t user) {
  std::vector<pid_t> found;
  for (const pid_t pid : ProcessFacts::allProcessIDs())
    if (matches(pid, name, user)) found.push_back(pid);
  return found;
}

int signalIfStill(pid_t pid, std::string_view name, uid_t user, int signal) {
  const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return errno;
  // The check has to follow the opening of the pidfd; checked earlier, the pid could pass to
  // another process before the handle was taken.
  if (!matches(pid, name, user)) return ESRCH;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0 ? 0 : errno;
}

std::optional<int> waitForChild(pid_t pid, double deadline) {
  // The child is not reaped until waitpid below, so its pid names it throughout.
  const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  std::optional<int> status;
  for (;;) {
    const double left = deadline - monotonicNow();
    pollfd ended{pidfd.get(), POLLIN, 0};
    // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout and a busy
    // loop: 0.0004 s waits 1 ms.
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
  return status;
}

}  // namespace Platform::Processes
