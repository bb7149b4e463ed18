#pragma once
// Deleted files that running processes still hold open: they keep their space on disk
// until the last descriptor closes. The helper runs the search as root for the
// application; the same reads describe a process and tell it from a later one with the
// same id, for the restart of a holder.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/HeldFile.h"

namespace DiskScanKit::HeldFiles {

/// A threshold the application may offer by default; the helper does not use it.
inline constexpr std::int64_t defaultMinimum = 100'000'000;

/// The name, executable and user of a process.
struct Description {
  std::string program;                    // its name; else its executable's last component; else "Process <pid>"
  std::optional<std::string> executable;  // absent when unreadable
  std::uint32_t user = 4294967295;        // its effective user; 4294967295 when unreadable
};

/// Every process's regular files with no name left and at least `minimumBytes`
/// allocated, one record per file (device and inode), largest first and then by process
/// id. A file held by several processes is reported under the first listed process
/// that showed its largest size. Returns after at most `deadline` seconds (plus the
/// copy and sort) with what was found by then; a worker thread does the reading and
/// stops at its next process once the caller has gone.
std::vector<HeldFile> find(std::int64_t minimumBytes, double deadline);

/// The files of `find` for process `pid` alone, in the order of its descriptors, each
/// file once; empty when the process cannot be inspected.
std::vector<HeldFile> held(pid_t pid, std::int64_t minimumBytes);

/// The name, executable and user of process `pid`; never fails, see `Description`.
Description describe(pid_t pid);

/// An identity of process `pid` that a later process with the same id does not share
/// (its start time in microseconds); absent when the process cannot be inspected.
std::optional<std::uint64_t> uniqueID(pid_t pid);

/// The ids of all processes, in the order the system lists them.
std::vector<pid_t> processes();

}  // namespace DiskScanKit::HeldFiles
