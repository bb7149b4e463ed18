#pragma once
// Inspecting one process: its open descriptors, name, executable, owner and start time,
// and a handle that signals it and no later process with the same id. Stands in for
// proc_listallpids, proc_pidinfo (descriptor list, BSD information), proc_pidfdinfo,
// proc_name and proc_pidpath with kill. On Linux everything comes from /proc/<pid>; a
// name is the `comm` (at most 15 bytes), an owner the effective user id, a start time
// the clock ticks since boot (10 ms each), and the handle is a pidfd. Every function
// answers absent when the process is gone or cannot be read; all are safe from any
// thread and keep no state.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"

namespace Platform::ProcessFacts {

/// The ids of all processes (thread-group leaders), in the order /proc lists them;
/// empty when /proc cannot be read.
std::vector<pid_t> allProcessIDs();

/// What one open descriptor refers to, as stat reports it through the descriptor.
struct OpenFile {
  int descriptor = -1;
  mode_t mode = 0;          // type and permission bits
  nlink_t links = 0;        // 0 once the file has no name left
  std::int64_t blocks = 0;  // allocated 512-byte blocks
  dev_t device = 0;
  ino_t inode = 0;
};

/// The process's open descriptors in ascending order, those that cannot be stat'ed left
/// out; absent when its descriptor table cannot be read.
std::optional<std::vector<OpenFile>> openFiles(pid_t pid);

/// The path that the system records for descriptor `descriptor` of the process, raw
/// bytes; for a file with no name left, its last path without the " (deleted)" mark.
std::optional<std::string> descriptorPath(pid_t pid, int descriptor);

/// The process's name (its comm, without the newline).
std::optional<std::string> name(pid_t pid);

/// The path of the process's executable, raw bytes; absent also for kernel threads.
std::optional<std::string> executablePath(pid_t pid);

/// The process's effective user id (from /proc/<pid>/status).
std::optional<uid_t> effectiveUser(pid_t pid);

/// The process's start time in microseconds after boot: equal for two readings of one
/// process, different for a later process that reuses its id unless it started within
/// the same clock tick.
std::optional<std::uint64_t> startTime(pid_t pid);

/// The process's start time in clock ticks (sysconf(_SC_CLK_TCK) a second) of the boot
/// clock (CLOCK_BOOTTIME), as /proc/<pid>/stat gives it.
std::optional<std::uint64_t> startTicks(pid_t pid);

/// The start time that a /proc/<pid>/stat text gives (field 22, counted after the last
/// ')', since the command name before it is the process's own choice and may hold spaces,
/// parentheses and newlines); absent when the text is malformed or the number overflows.
std::optional<std::uint64_t> startTicksIn(std::string_view stat);

/// The effective user id that a /proc/<pid>/status text gives (the second number of its
/// "Uid:" line); absent when the text is malformed.
std::optional<uid_t> effectiveUserIn(std::string_view status);

/// A process pinned by a pidfd: signals sent through it reach that process or fail with
/// ESRCH, never another process that took its id after it ended. Move-only.
class Handle {
 public:
  /// Pins process `pid`; `valid()` is false when it does not exist (or is not a process).
  explicit Handle(pid_t pid);
  bool valid() const { return pidfd_.valid(); }
  /// True while the pinned process has not ended (a zombie has).
  bool alive() const;
  /// Sends `signal`; 0, or the errno (ESRCH once the process has ended, EBADF unpinned).
  [[nodiscard]] int signal(int signal) const;

 private:
  FileDescriptor pidfd_;
};

}  // namespace Platform::ProcessFacts
