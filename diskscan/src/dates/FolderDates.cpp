#include "diskscan/FolderDates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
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
  bool whole = true;
};

namespace {

constexpr std::size_t kListingBufferSize = 65536;
constexpr std::size_t kMostKept = 50000;
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

bool identityOf(int fd, FolderDates::Identity& identity) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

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
  if (within.before) {
    stop = [before = *within.before](Date date) { return date >= before; };
  } else if (within.from) {
    stop = [from = *within.from](Date date) { return date >= from; };
  }
  const Walk outcome = walk(path, stop, spending, isCancelled);
  switch (outcome.kind) {
    case Walk::Kind::newest: return within.contains(outcome.date);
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

bool FolderDates::isFresh(const Kept& kept, Date now) const { return now - kept.read < trustedFor_ && !(kept.read > now); }

std::optional<Date> FolderDates::remembered(const std::string& path, Date now) {
  Platform::MutexLock guard(lock_);
  const auto found = kept_.find(path);
  if (found == kept_.end() || !isFresh(found->second, now)) return std::nullopt;
  return found->second.newest;
}

void FolderDates::remember(const std::string& path, Date newest, Date now) {
  Platform::MutexLock guard(lock_);
  if (kept_.size() >= kMostKept) {
    std::erase_if(kept_, [&](const auto& entry) { return !isFresh(entry.second, now); });
    if (kept_.size() >= kMostKept) kept_.clear();
  }
  kept_.insert_or_assign(path, Kept{newest, now});
}

FileDescriptor FolderDates::openByPath(const std::string& path) const {
  if (onOpenByPath_) onOpenByPath_(path);
  FileDescriptor fd(::open(path.c_str(), kFolderFlags));
  if (fd.valid() || errno != ENAMETOOLONG) return fd;
  const FileDescriptor parent = DirectoryReader::openLong(Platform::PathText::deletingLastPathComponent(path));
  if (!parent.valid()) return FileDescriptor();
  return FileDescriptor(::openat(parent.get(), Platform::PathText::lastPathComponent(path).c_str(), kFolderFlags));
}

// One walk: the root's own facts, then its folders depth first on one descriptor that
// moves down by name and climbs back by "..". Each step returns the walk's result once
// it is decided.
class FolderDates::Walker {
 public:
  Walker(FolderDates& dates, const StopTest& stopAt, std::int64_t& budget, const CancelTest& isCancelled)
      : dates_(dates), stopAt_(stopAt), budget_(budget), isCancelled_(isCancelled) {}

  Walk run(const std::string& path) {
    if (std::optional<Walk> decided = begin(path)) return *decided;
    for (;;) {
      Frame& top = stack_.back();
      if (std::optional<Walk> decided = top.waiting.empty() ? climb() : descend(top)) return *decided;
    }
  }

 private:
  bool stops(Date date) const { return stopAt_ && stopAt_(date); }
  bool cancelled() const { return isCancelled_ && isCancelled_(); }

  // The root: its own date, its remembered one, then its listing.
  std::optional<Walk> begin(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENAMETOOLONG) return Walk::unknown();
      current_ = dates_.openByPath(path);
      if (!current_.valid() || ::fstat(current_.get(), &status) != 0) return Walk::unknown();
    }
    const Date own = Date::fromTimespec(status.st_mtim);
    if (stops(own)) return Walk{Walk::Kind::settled, own};
    if (!S_ISDIR(status.st_mode)) return Walk{Walk::Kind::newest, own};

    rootDevice_ = status.st_dev;
    now_ = dates_.clock_();
    if (const auto kept = dates_.remembered(path, now_))
      return Walk{stops(*kept) ? Walk::Kind::settled : Walk::Kind::newest, *kept};
    if (cancelled()) return Walk::unknown();
    if (dates_.onDirectory_) dates_.onDirectory_(path);
    if (!current_.valid()) {
      current_ = dates_.openByPath(path);
      if (!current_.valid()) return Walk::unknown();
    }
    Frame& root = stack_.emplace_back();
    root.path = path;
    root.newest = own;
    if (!identityOf(current_.get(), root.identity)) return Walk::unknown();
    listing_.reset(new char[kListingBufferSize]);
    return list(current_.get(), root);
  }

  // Lists one folder into `frame`, spending the budget on its entries.
  std::optional<Walk> list(int fd, Frame& frame) {
    const std::int64_t remaining = budget_;
    std::int64_t count = 0;
    std::optional<Walk> result;
    while (!result) {
      const auto filled = Bulk::readRecords(fd, listing_.get(), kListingBufferSize);
      if (!filled || *filled == 0) {
        if (!filled) frame.whole = false;
        break;
      }
      Bulk::RecordCursor cursor(listing_.get(), *filled);
      Bulk::Record record;
      while (!result && cursor.next(record)) {
        if (Bulk::isDotOrDotDot(record.name)) continue;
        const Bulk::Entry entry = Bulk::attributes(fd, record);
        if (entry.error != 0 || !entry.hasModified) continue;
        const Date date = Date::fromTimespec(entry.modified);
        ++count;
        if (count > remaining) {
          result = Walk::unknown();
        } else if (stops(date)) {
          result = Walk{Walk::Kind::settled, date};
        } else {
          if (frame.newest < date) frame.newest = date;
          const bool mounted = (entry.mountStatus & (Bulk::mountPointBit | Bulk::automountTriggerBit)) != 0;
          if (entry.objectType == Bulk::folderType && !mounted && entry.device == rootDevice_)
            frame.waiting.emplace_back(entry.name, date);
        }
      }
    }
    // Saturates rather than wrapping a counter that is already at its floor.
    constexpr std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    budget_ = remaining < floor + count ? floor : remaining - count;
    return result;
  }

  // The next subfolder that `top` waits for: its remembered date, or its listing as the
  // new top.
  std::optional<Walk> descend(Frame& top) {
    auto [name, listed] = std::move(top.waiting.back());
    top.waiting.pop_back();
    std::string childPath = top.path == "/" ? "/" + name : top.path + "/" + name;
    if (const auto kept = dates_.remembered(childPath, now_)) {
      if (stops(*kept)) return Walk{Walk::Kind::settled, *kept};
      if (top.newest < *kept) top.newest = *kept;
      return std::nullopt;
    }
    if (cancelled()) return Walk::unknown();
    if (dates_.onDirectory_) dates_.onDirectory_(childPath);
    FileDescriptor child(::openat(current_.get(), name.c_str(), kFolderFlags));
    Frame frame;
    if (!child.valid() || !identityOf(child.get(), frame.identity)) {
      top.whole = false;
      return std::nullopt;
    }
    frame.path = std::move(childPath);
    frame.newest = listed;
    std::optional<Walk> decided = list(child.get(), frame);
    current_ = std::move(child);
    if (!decided) stack_.push_back(std::move(frame));  // `top` is not used past this point
    return decided;
  }

  // The top folder, done: remembered when whole, folded into its parent, and left for
  // the parent; the walk's result once the root is done.
  std::optional<Walk> climb() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.whole) dates_.remember(done.path, done.newest, now_);
    if (stack_.empty()) return done.whole ? Walk{Walk::Kind::newest, done.newest} : Walk::unknown();
    Frame& parent = stack_.back();
    if (parent.newest < done.newest) parent.newest = done.newest;
    parent.whole = parent.whole && done.whole;

    // Back by "..", or by the parent's path when ".." is no longer the parent; a parent
    // found at neither place was moved or replaced during the walk.
    Identity identity;
    FileDescriptor up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid() || !identityOf(up.get(), identity) || !(identity == parent.identity)) {
      up = dates_.openByPath(parent.path);
      if (!up.valid() || !identityOf(up.get(), identity) || !(identity == parent.identity)) return Walk::unknown();
    }
    current_ = std::move(up);
    return std::nullopt;
  }

  FolderDates& dates_;
  const StopTest& stopAt_;
  std::int64_t& budget_;
  const CancelTest& isCancelled_;
  std::uint64_t rootDevice_ = 0;
  Date now_;                           // one clock reading for the whole walk
  FileDescriptor current_;             // the folder on top of the stack
  std::vector<Frame> stack_;           // the root first
  std::unique_ptr<char[]> listing_;    // the listing buffer, made only when a folder must be listed
};

FolderDates::Walk FolderDates::walk(const std::string& path, const StopTest& stopAt, std::int64_t& budget,
                                    const CancelTest& isCancelled) {
  return Walker(*this, stopAt, budget, isCancelled).run(path);
}

}  // namespace DiskScanKit
