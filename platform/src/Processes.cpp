#include "platform/Processes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace Platform::Processes
