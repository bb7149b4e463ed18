/*
 * Finds files that have been deleted but still take up space because a process has them open.
 * `find` starts a detached worker that goes through the processes with `held` and merges the
 * records into a shared Found, then waits until the worker is done or the deadline passes. It
 * returns what was gathered by then, largest first, so a process that is slow to inspect cannot
 * hold the caller up.
 */
#include "diskscan/HeldFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "platform/Date.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/ProcessFacts.h"
#include "platform/Thread.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit::HeldFiles {
namespace {

namespace Process = Platform::ProcessFacts;

// Identifies one file across processes.
using Key = std::pair<std::int32_t, std::uint64_t>;

// What a search's caller and its worker share; either may outlive the other.
struct Found {
  Platform::Mutex lock;
  Platform::ConditionVariable finished;
  std::map<Key, HeldFile> files KELVRA_GUARDED_BY(lock);
  bool late KELVRA_GUARDED_BY(lock) = false;  // the caller has stopped waiting
  bool done KELVRA_GUARDED_BY(lock) = false;  // the worker has stopped

  // A file held by several processes stays under the first that showed its largest size.
  void add(std::vector<HeldFile> records) KELVRA_EXCLUDES(lock) {
    Platform::MutexLock held(lock);
    for (HeldFile& record : records) {
      // try_emplace gets a copy of `record`, so it is still whole if the next line moves it over a
      // smaller one.
      auto [slot, inserted] = files.try_emplace(Key{record.device, record.inode}, record);
      if (!inserted && slot->second.bytes < record.bytes) slot->second = std::move(record);
    }
  }
};

// The lock is taken for the check and the merge but not while a process is inspected. `late` is
// seen only between processes, so an inspection under way when the caller leaves is still
// finished.
void work(const std::shared_ptr<Found>& found, std::int64_t minimumBytes) {
  for (const pid_t pid : processes()) {
    if (pid <= 0) continue;
    {
      Platform::MutexLock held(found->lock);
      if (found->late) break;
    }
    found->add(HeldFiles::held(pid, minimumBytes));
  }
  Platform::MutexLock held(found->lock);
  // Set under the lock, so the caller cannot miss it between testing `done` and starting to wait.
  found->done = true;
  found->finished.notifyOne();
}

}  // namespace

std::vector<pid_t> processes() { return Process::allProcessIDs(); }

// Gives an empty list when the process's open files cannot be read, for instance because it has
// ended.
std::vector<HeldFile> held(pid_t pid, std::int64_t minimumBytes) {
  std::vector<HeldFile> kept;
  const auto open = Process::openFiles(pid);
  if (!open) return kept;
  std::optional<Description> description;
  for (const Process::OpenFile& file : *open) {
    // The space allocated, not the file's length: 2048 blocks are 1048576 bytes, and the holes of
    // a sparse file count nothing.
    const std::int64_t bytes = file.blocks * 512;
    // The device's bits, cut to the 32 that a HeldFile keeps.
    const auto device = static_cast<std::int32_t>(static_cast<std::uint32_t>(file.device));
    const auto inode = static_cast<std::uint64_t>(file.inode);
    // A link count of 0 means that no folder names the file any more; it lives on only while it is
    // open.
    if (file.links != 0 || !S_ISREG(file.mode) || bytes < minimumBytes) continue;
    // A process may hold one file through several descriptors; it is listed once, under the first.
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const HeldFile& other) { return other.device == device && other.inode == inode; });
    if (seen) continue;
    // Looked up at the first match, so a process with nothing to report costs no further calls.
    if (!description) description = describe(pid);
    kept.push_back(HeldFile{.pid = pid,
                            .program = description->program,
                            .executable = description->executable,
                            .user = description->user,
                            .bytes = bytes,
                            .device = device,
                            .inode = inode,
                            .path = Platform::replacingInvalidUTF8(
                                Process::descriptorPath(pid, file.descriptor).value_or(""))});
  }
  return kept;
}

// Invalid UTF-8 is replaced in these texts because HeldFile::encodeList gives up a whole list over
// one such text. Without a name the program becomes the last part of its executable's path, or
// else "Process 123" for pid 123.
Description describe(pid_t pid) {
  Description description;
  description.program = Platform::replacingInvalidUTF8(Process::name(pid).value_or(""));
  if (auto executable = Process::executablePath(pid); executable && !executable->empty())
    description.executable = Platform::replacingInvalidUTF8(*executable);
  if (description.program.empty()) {
    description.program = description.executable ? Platform::PathText::lastPathComponent(*description.executable)
                                                 : "Process " + std::to_string(pid);
  }
  // The largest 32-bit value stands in when the user cannot be read.
  description.user = Process::effectiveUser(pid).value_or(4294967295);
  return description;
}

// The system reuses pids; the start time tells a later process with the same pid from the earlier
// one.
std::optional<std::uint64_t> uniqueID(pid_t pid) { return Process::startTime(pid); }

std::vector<HeldFile> find(std::int64_t minimumBytes, double deadline) {
  // Shared ownership keeps this alive for a worker still running after `find` has returned.
  auto found = std::make_shared<Found>();
  const bool started = Platform::startDetachedThread(
      "HeldFiles.find", std::size_t{1} << 20, [found, minimumBytes] { work(found, minimumBytes); });
  std::vector<HeldFile> files;
  {
    Platform::MutexLock held(found->lock);
    // A negative deadline counts as 0: nothing is waited for, and whatever is there already is
    // returned.
    const double until = Platform::monotonicNow() + std::max(deadline, 0.0);
    // The time left is worked out anew on each pass, so an early wake-up does not lengthen the
    // wait. A thread that did not start is not waited for, and the result is empty.
    for (double left; started && !found->done && (left = until - Platform::monotonicNow()) > 0;)
      found->finished.waitFor(found->lock, left);
    found->late = true;
    files.reserve(found->files.size());
    for (const auto& [key, file] : found->files) files.push_back(file);
  }
  // Files of equal size go by pid; those still tied keep the map's order, by device and then
  // inode.
  std::stable_sort(files.begin(), files.end(), [](const HeldFile& a, const HeldFile& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.pid < b.pid;
  });
  return files;
}

}  // namespace DiskScanKit::HeldFiles
