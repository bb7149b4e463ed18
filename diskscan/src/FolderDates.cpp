/*
 * Finds the newest modification date of a path and what lies under it, or judges that date against
 * bounds, stopping early once a date decides the answer. The walk is depth first, with a stack of
 * frames and one descriptor for the folder at its top, which it replaces when going down and when
 * climbing back. Dates of completely read subtrees are remembered under a lock and reused while
 * fresh. Dated entries spend a budget owned by the caller; running out, being cancelled or failing
 * to read a folder gives no answer unless a date has already settled it.
 */
#include "diskscan/FolderDates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "diskscan/DirectoryReader.h"
#include "platform/BulkDirectory.h"
#include "platform/FileDescriptor.h"
#include "platform/PathText.h"

namespace DiskScanKit {

using Platform::Date;
using Platform::FileDescriptor;
namespace Bulk = Platform::BulkDirectory;

// `settled` carries the date that met the stop test, which need not be the newest; only `newest`
// stands for a completed search.
struct FolderDates::Walk {
  enum class Kind { newest, settled, unknown };
  Kind kind;
  Date date;

  static Walk unknown() { return {Kind::unknown, Date()}; }
};

struct FolderDates::Frame {
  std::string path;
  Identity identity;
  Date newest;
  std::vector<std::pair<std::string, Date>> waiting;  // subfolders still to visit, with their listed dates
  // Turns false when a listing fails or a subfolder cannot be opened, and spreads to the parents.
  // Such a frame is never remembered, and at the root it makes the outcome unknown.
  bool whole = true;
};

namespace {

constexpr std::size_t kListingBufferSize = 65536;
constexpr std::size_t kMostKept = 50000;
// `O_NOFOLLOW` makes the open fail if the last component is, or has just become, a symbolic link.
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

bool identityOf(int fd, FolderDates::Identity& identity) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

// The listing buffer of one walk, made only when a folder must be listed.
struct EntryReader {
  std::unique_ptr<char[]> buffer{new char[kListingBufferSize]};
};

}  // namespace

FolderDates::FolderDates(double trustedFor, std::int64_t budget, Platform::WallClock clock)
    : budget_(budget), trustedFor_(trustedFor), clock_(std::move(clock)) {}

const std::shared_ptr<FolderDates>& FolderDates::shared() {
  static const std::shared_ptr<FolderDates> instance = std::make_shared<FolderDates>(60.0, 2'000'000);
  return instance;
}

std::optional<bool> FolderDates::judge(const std::string& path, const DateBounds& within, std::int64_t& spending,
                                       const CancelTest& isCancelled) {
  // A date at or after `before` rules the folder out; without `before`, one at or after
  // `from` rules it in. Either way nothing later can change the answer.
  StopTest stop;
  // With both bounds set only `before` may stop the walk: a date past `from` could still be
  // followed by one that breaks `before`. With neither, the walk runs to its end.
  if (within.before) {
    stop = [before = *within.before](Date date) { return date >= before; };
  } else if (within.from) {
    stop = [from = *within.from](Date date) { return date >= from; };
  }
  const Walk outcome = walk(path, stop, spending, isCancelled);
  switch (outcome.kind) {
    case Walk::Kind::newest: return within.contains(outcome.date);
    // Settled by `before` means out of bounds, settled by `from` alone means within them.
    case Walk::Kind::settled: return !within.before.has_value();
    case Walk::Kind::unknown: break;
  }
  return std::nullopt;
}

std::optional<Date> FolderDates::newest(const std::string& path, std::int64_t& spending, const CancelTest& isCancelled) {
  const Walk outcome = walk(path, {}, spending, isCancelled);
  if (outcome.kind == Walk::Kind::newest) return outcome.date;
  return std::nullopt;
}

void FolderDates::forget() {
  Platform::MutexLock guard(lock_);
  kept_.clear();
}

// With a trust span of 60, an age of 59 is fresh and 60 is not. An entry dated after `now`, as
// when the clock was set back, is refused, since its negative age would otherwise pass.
bool FolderDates::isFresh(const Kept& kept, Date now) const { return now - kept.read < trustedFor_ && !(kept.read > now); }

std::optional<Date> FolderDates::remembered(const std::string& path, Date now) {
  Platform::MutexLock guard(lock_);
  const auto found = kept_.find(path);
  if (found == kept_.end() || !isFresh(found->second, now)) return std::nullopt;
  return found->second.newest;
}

void FolderDates::remember(const std::string& path, Date newest, Date now) {
  Platform::MutexLock guard(lock_);
  // Drops stale entries first and everything if that frees no room, so the map never grows past
  // the cap.
  if (kept_.size() >= kMostKept) {
    std::erase_if(kept_, [&](const auto& entry) { return !isFresh(entry.second, now); });
    if (kept_.size() >= kMostKept) kept_.clear();
  }
  kept_.insert_or_assign(path, Kept{newest, now});
}

FileDescriptor FolderDates::openByPath(const std::string& path) const {
  if (onOpenByPath_) onOpenByPath_(path);
  FileDescriptor fd(::open(path.c_str(), kFolderFlags));
  // Only an overlong path gets a second try, by opening the parent folder and then the last
  // component relative to it.
  if (fd.valid() || errno != ENAMETOOLONG) return fd;
  const FileDescriptor parent = DirectoryReader::openLong(Platform::PathText::deletingLastPathComponent(path));
  if (!parent.valid()) return FileDescriptor();
  return FileDescriptor(::openat(parent.get(), Platform::PathText::lastPathComponent(path).c_str(), kFolderFlags));
}

FolderDates::Walk FolderDates::walk(const std::string& path, const StopTest& stopAt, std::int64_t& budget,
                                    const CancelTest& isCancelled) {
  const auto stops = [&](Date date) { return stopAt && stopAt(date); };
  const auto cancelled = [&] { return isCancelled && isCancelled(); };

  FileDescriptor current;
  struct stat status;
  // Does not follow links, so a symbolic link is dated by itself and ends the walk as a
  // non-folder. An overlong path is opened first and dated through its descriptor.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENAMETOOLONG) return Walk::unknown();
    current = openByPath(path);
    if (!current.valid() || ::fstat(current.get(), &status) != 0) return Walk::unknown();
  }
  const Date own = Date::fromTimespec(status.st_mtim);
  if (stops(own)) return {Walk::Kind::settled, own};
  if (!S_ISDIR(status.st_mode)) return {Walk::Kind::newest, own};

  const std::uint64_t rootDevice = status.st_dev;
  // One time serves the whole walk, so what it remembers ages from the start of the walk and not
  // from when each folder was finished.
  const Date now = clock_();
  if (const auto kept = remembered(path, now)) return {stops(*kept) ? Walk::Kind::settled : Walk::Kind::newest, *kept};
  if (cancelled()) return Walk::unknown();
  if (onDirectory_) onDirectory_(path);
  if (!current.valid()) {
    current = openByPath(path);
    if (!current.valid()) return Walk::unknown();
  }

  std::vector<Frame> stack(1);
  stack.back().path = path;
  stack.back().newest = own;
  // Recorded so that climbing back can check that it has arrived in the same folder.
  if (!identityOf(current.get(), stack.back().identity)) return Walk::unknown();

  EntryReader reader;
  // Lists one folder into `frame`; a result when the listing decided the walk.
  const auto list = [&](int fd, Frame& frame) -> std::optional<Walk> {
    const std::int64_t remaining = budget;
    std::int64_t count = 0;
    std::optional<Walk> result;
    while (!result) {
      const auto filled = Bulk::readRecords(fd, reader.buffer.get(), kListingBufferSize);
      if (!filled || *filled == 0) {
        // Dates found before a failed read still count and may yet settle the walk, but the frame
        // can no longer give a complete answer.
        if (!filled) frame.whole = false;
        break;
      }
      Bulk::RecordCursor cursor(reader.buffer.get(), *filled);
      Bulk::Record record;
      while (!result && cursor.next(record)) {
        if (Bulk::isDotOrDotDot(record.name)) continue;
        const Bulk::Entry entry = Bulk::attributes(fd, record);
        if (entry.error != 0 || !entry.hasModified) continue;
        const Date date = Date::fromTimespec(entry.modified);
        ++count;
        // With 3 left, the fourth dated entry ends the walk as unknown and leaves the budget at
        // -1.
        if (count > remaining) {
          result = Walk::unknown();
        } else if (stops(date)) {
          result = Walk{Walk::Kind::settled, date};
        } else {
          if (frame.newest < date) frame.newest = date;
          // Mount points, automount triggers and folders on other devices are not entered; their
          // own listed date has already been counted.
          const bool mounted = (entry.mountStatus & (Bulk::mountPointBit | Bulk::automountTriggerBit)) != 0;
          if (entry.objectType == Bulk::folderType && !mounted && entry.device == rootDevice)
            frame.waiting.emplace_back(entry.name, date);
        }
      }
    }
    // Saturates rather than wrapping a counter that is already at its floor.
    constexpr std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    // Compared this way round because `count` is not negative, so `floor + count` cannot overflow,
    // while `remaining - count` could.
    budget = remaining < floor + count ? floor : remaining - count;
    return result;
  };

  if (auto decided = list(current.get(), stack.back())) return *decided;

  // At the top of each round `current` is the open folder of `stack.back()`; the `openat` calls
  // below depend on it.
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.waiting.empty()) {
      auto [name, listed] = std::move(top.waiting.back());
      top.waiting.pop_back();
      std::string childPath = top.path == "/" ? "/" + name : top.path + "/" + name;
      // A fresh remembered date stands for the whole subtree and saves opening it.
      if (const auto kept = remembered(childPath, now)) {
        if (stops(*kept)) return {Walk::Kind::settled, *kept};
        if (top.newest < *kept) top.newest = *kept;
        continue;
      }
      if (cancelled()) return Walk::unknown();
      if (onDirectory_) onDirectory_(childPath);
      // Opened relative to the parent's descriptor, so the length of the full path does not
      // matter.
      FileDescriptor child(::openat(current.get(), name.c_str(), kFolderFlags));
      Frame frame;
      if (!child.valid() || !identityOf(child.get(), frame.identity)) {
        // The walk goes on, since a date elsewhere may still settle the answer.
        top.whole = false;
        continue;
      }
      frame.path = std::move(childPath);
      // The date from the parent's listing, already put to the stop test there.
      frame.newest = listed;
      const std::optional<Walk> decided = list(child.get(), frame);
      // Closes nothing the walk still needs: the parent is reopened on the way up, so depth does
      // not add open descriptors.
      current = std::move(child);
      if (decided) return *decided;
      stack.push_back(std::move(frame));  // `top` is not used past this point
      continue;
    }

    Frame done = std::move(top);
    stack.pop_back();
    // A partial date must not be kept, as later walks would take it for the whole subtree.
    if (done.whole) remember(done.path, done.newest, now);
    if (stack.empty()) return done.whole ? Walk{Walk::Kind::newest, done.newest} : Walk::unknown();
    Frame& parent = stack.back();
    // Carries the subtree's date up: a folder dated 5 whose subfolder, dated 3, holds a file dated
    // 9 ends at 9.
    if (parent.newest < done.newest) parent.newest = done.newest;
    parent.whole = parent.whole && done.whole;

    // Climb back by "..", or by the parent's path when ".." is no longer the parent;
    // a parent found at neither place was moved or replaced during the walk.
    Identity identity;
    FileDescriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // After a move ".." can lead elsewhere, and names opened from there would belong to a
    // different folder.
    if (!up.valid() || !identityOf(up.get(), identity) || !(identity == parent.identity)) {
      up = openByPath(parent.path);
      if (!up.valid() || !identityOf(up.get(), identity) || !(identity == parent.identity)) return Walk::unknown();
    }
    current = std::move(up);
  }
  return Walk::unknown();  // not reached: the root's pop returns
}

}  // namespace DiskScanKit
