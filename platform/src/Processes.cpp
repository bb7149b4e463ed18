#include "platform/Processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "platform/Date.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace Platform::Processes {
namespace {

std::optional<pid_t> processID(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> readProc(pid_t pid, const char* file) {
  auto read = readWholeFile("/proc/" + std::to_string(pid) + "/" + file);
  if (read) return std::move(read).value();
  return std::nullopt;
}

// The name and the effective user id of the process, or absent when it is gone.
bool matches(pid_t pid, std::string_view name, uid_t user) {
  auto comm = readProc(pid, "comm");
  if (!comm) return false;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (*comm != name) return false;
  const auto status = readProc(pid, "status");
  if (!status) return false;
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) return false;
  // "Uid:" real, effective, saved and file-system ids, separated by tabs.
  std::string_view rest = std::string_view(*status).substr(line + 5);
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (error != std::errc()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  return ids[1] == user;
}

}  // namespace

std::vector<pid_t> named(std::string_view name, uid_t user) {
  std::vector<pid_t> found;
  const auto entries = contentsOfDirectory("/proc");
  if (!entries) return found;
  for (const auto& entry : *entries) {
    const auto pid = processID(entry);
    if (pid && matches(*pid, name, user)) found.push_back(*pid);
  }
  return found;
}

int signalIfStill(pid_t pid, std::string_view name, uid_t user, int signal) {
  const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return errno;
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
