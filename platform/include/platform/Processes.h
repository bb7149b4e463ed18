#pragma once
// The process table by name and user: stands in for proc_listallpids, proc_name and
// proc_pidinfo(PROC_PIDTBSDINFO) with kill. On Linux the table is /proc; a process's
// name is its `comm` (at most 15 bytes, where macOS keeps more), its user the effective
// user id of /proc/<pid>/status, and signals go through a pidfd so that a process id
// reused in between is never signalled. Safe from any thread.
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace Platform::Processes {

/// The ids of the processes named exactly `name` whose effective user is `user`, in the
/// order /proc lists them; empty when /proc cannot be read.
std::vector<pid_t> named(std::string_view name, uid_t user);

/// Sends `signal` to process `pid` only while it is still named `name` and run by
/// `user`: the process is pinned with a pidfd, checked, then signalled through the pidfd.
/// Returns 0, ESRCH when it is gone or no longer matches, or the errno of the failing call.
[[nodiscard]] int signalIfStill(pid_t pid, std::string_view name, uid_t user, int signal);

/// Waits until the caller's child `pid` ends or `deadline` (on the monotonic clock)
/// passes, and reaps it when it ended. Its wait status when it ended; absent when it still
/// runs at the deadline (or cannot be waited for), and it is then not reaped.
std::optional<int> waitForChild(pid_t pid, double deadline);

}  // namespace Platform::Processes
