#pragma once
// The modification dates of many paths at once, in the order asked. Dates read recently
// come from a cache; the rest are read by a reader callback (by default an lstat), on the
// calling thread for small requests and by up to four workers for large ones (the calling
// thread one of them), with progress reports and cancellation every 64 reads. A worker
// the system cannot start leaves its range to the calling thread: the answer is the
// same. The dates a call reads enter the cache together as one batch, and the cache
// keeps within its capacity by evicting whole batches, oldest first.
//
// `dates` may be called from several threads at once on one object.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Date.h"
#include "platform/Mutex.h"

namespace DiskScanKit {

class ModificationDates {
 public:
  /// Reads one path's date; absent when it cannot be read. Called from several threads at once.
  using Reader = std::function<std::optional<Platform::Date>(const std::string&)>;
  /// Told how many paths of the call are answered so far; the counts only grow.
  using Progress = std::function<void(std::int64_t)>;
  /// A cancellation test; an empty one never cancels.
  using CancelTest = std::function<bool()>;

  /// The name of the worker threads beside the caller, followed by their number from 1.
  static constexpr const char* workerThreadName = "ModificationDates.worker.";

  /// Dates stay fresh for `trustedFor` seconds after the clock reading of the call that
  /// stored them; the cache keeps at most `capacity` entries once a call has stored
  /// (a negative capacity is 0, which turns caching off).
  ModificationDates(double trustedFor, std::int64_t capacity, Platform::WallClock clock = Platform::wallNow,
                    Reader reader = readDisk);

  /// The process-wide instance: fresh for 60 seconds, 100,000 entries, dates from lstat.
  static const std::shared_ptr<ModificationDates>& shared();

  /// One date per path in the order of `paths` (duplicates included), absent where the
  /// reader could not read it; the whole answer is absent when `isCancelled` said so,
  /// and the cache is then left as it was. Every path that is not a fresh hit is read
  /// exactly once. `progress` and `isCancelled` are never called concurrently with
  /// themselves, but may be called from worker threads; `progress` last reports the
  /// number of paths when the call is not cancelled.
  std::optional<std::vector<std::optional<Platform::Date>>> dates(const std::vector<std::string>& paths,
                                                                  const Progress& progress = {},
                                                                  const CancelTest& isCancelled = {});

  /// The path's own modification time (a link's, not its target's); absent when lstat fails.
  static std::optional<Platform::Date> readDisk(const std::string& path);

  /// Empties the cache.
  void forget();

 private:
  struct Kept {
    Platform::Date date;
    Platform::Date read;
  };
  struct Batch {
    Platform::Date read;
    std::vector<std::string> paths;  // the paths one call stored, in its order
  };

  bool isFresh(Platform::Date read, Platform::Date now) const;
  /// Drops the stale batches at the front of `batches_` with their entries.
  void sweep(Platform::Date now) KELVRA_REQUIRES(lock_);
  /// Evicts from the oldest batch, last path first, until the cache is within capacity.
  void evict() KELVRA_REQUIRES(lock_);

  const double trustedFor_;
  const std::int64_t capacity_;
  const Platform::WallClock clock_;
  const Reader reader_;
  Platform::Mutex lock_;
  std::unordered_map<std::string, Kept> kept_ KELVRA_GUARDED_BY(lock_);
  std::deque<Batch> batches_ KELVRA_GUARDED_BY(lock_);
};

}  // namespace DiskScanKit
