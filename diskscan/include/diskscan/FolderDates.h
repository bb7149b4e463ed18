#pragma once
// When anything in a folder on disk was last modified: the newest modification time of
// the folder and of every entry below it on the folder's own device, and whether that
// time falls within date bounds. Reads the disk (not a scanned tree), on the caller's
// thread, spending a listing budget the caller owns, stopping as soon as the answer
// cannot change, and keeping complete answers per folder path for a short time.
// An answer is never built from a partial walk: what could not be finished (budget
// spent, cancelled, a folder unreadable, vanished or replaced) is absent.
//
// Several threads may walk with one object at once; they share only its cache.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "diskscan/DateBounds.h"
#include "diskscan/FileID.h"
#include "platform/Date.h"
#include "platform/FileDescriptor.h"
#include "platform/Mutex.h"

namespace DiskScanKit {

class FolderDates {
 public:
  /// The (st_dev, st_ino) of an open folder, checked when the walk climbs back by "..".
  using Identity = FileID;

  /// A cancellation test; an empty one never cancels.
  using CancelTest = std::function<bool()>;

  /// Answers stay fresh for `trustedFor` seconds after the clock reading of the walk that
  /// stored them (none when it is 0 or less). `budget` is the listing allowance callers
  /// copy into their own counters; the object never spends it itself.
  FolderDates(double trustedFor, std::int64_t budget, Platform::WallClock clock = Platform::wallNow);

  /// The process-wide instance: fresh for 60 seconds, budget 2,000,000 entries.
  static const std::shared_ptr<FolderDates>& shared();

  std::int64_t budget() const { return budget_; }

  /// Whether the newest date below `path` lies within `within`; absent when unknown.
  /// `spending` is lowered by every entry the listings of this call counted; a folder
  /// whose listings would count more than it has left answers absent (and leaves it
  /// at -1, or one lower when it was already negative). `isCancelled` is asked before
  /// each folder is opened for listing, never in the middle of one.
  std::optional<bool> judge(const std::string& path, const DateBounds& within, std::int64_t& spending,
                            const CancelTest& isCancelled = {});

  /// The newest date below `path` (the path's own date for a file or a link, which is
  /// not followed); absent when the walk could not finish. Spends as `judge` does.
  std::optional<Platform::Date> newest(const std::string& path, std::int64_t& spending,
                                       const CancelTest& isCancelled = {});

  /// Empties the cache.
  void forget();

 private:
  friend struct FolderDatesHooks;
  struct Walk;
  struct Frame;
  class Walker;
  struct Kept {
    Platform::Date newest;
    Platform::Date read;
  };
  using StopTest = std::function<bool(Platform::Date)>;

  Walk walk(const std::string& path, const StopTest& stopAt, std::int64_t& budget, const CancelTest& isCancelled);
  /// Opens a folder without following a final link, through `DirectoryReader::openLong`
  /// when its path is too long. One that holds nothing on failure.
  Platform::FileDescriptor openByPath(const std::string& path) const;
  std::optional<Platform::Date> remembered(const std::string& path, Platform::Date now);
  void remember(const std::string& path, Platform::Date newest, Platform::Date now);
  bool isFresh(const Kept& kept, Platform::Date now) const;

  const std::int64_t budget_;
  const double trustedFor_;
  const Platform::WallClock clock_;
  Platform::Mutex lock_;
  std::unordered_map<std::string, Kept> kept_ KELVRA_GUARDED_BY(lock_);
  // Observation points for code inside the library; set only while no walk runs.
  std::function<void(const std::string&)> onDirectory_;
  std::function<void(const std::string&)> onOpenByPath_;
};

}  // namespace DiskScanKit
