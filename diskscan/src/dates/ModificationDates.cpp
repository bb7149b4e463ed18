/*
 * Answers requests for the modification dates of many paths, from memory where a reading is recent
 * enough and from disk otherwise. A call copies the fresh dates under `lock_`, reads the misses
 * with that lock released, on several threads when there are many, then takes it again to store
 * them. Stored dates live in `kept_`, while `batches_` records which paths each call stored, so
 * stale or surplus entries are found without scanning the whole map.
 */
#include "diskscan/ModificationDates.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/System.h"
#include "platform/Thread.h"

namespace DiskScanKit {

using Platform::Date;

namespace {

// Below this many misses the reads stay on the calling thread: a hand-off costs more.
constexpr std::size_t kParallelFrom = 256;
constexpr std::size_t kMostWorkers = 4;
// Reads between two takings of the call's lock (progress and cancellation).
constexpr std::size_t kStep = 64;

std::size_t workerCount(std::size_t misses) {
  if (misses < kParallelFrom) return 1;
  const auto processors = static_cast<std::size_t>(Platform::usableProcessorCount());
  return std::min(processors, kMostWorkers);
}

}  // namespace

// A negative capacity becomes 0, which keeps the later casts to `std::size_t` from turning it into
// a huge limit.
ModificationDates::ModificationDates(double trustedFor, std::int64_t capacity, Platform::WallClock clock,
                                     Reader reader)
    : trustedFor_(trustedFor),
      capacity_(std::max<std::int64_t>(capacity, 0)),
      clock_(std::move(clock)),
      reader_(std::move(reader)) {}

const std::shared_ptr<ModificationDates>& ModificationDates::shared() {
  static const std::shared_ptr<ModificationDates> instance = std::make_shared<ModificationDates>(60.0, 100'000);
  return instance;
}

std::optional<Date> ModificationDates::readDisk(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return Date::fromTimespec(status.st_mtim);
}

// The age limit is exclusive: with 60 seconds, a reading aged 59 is fresh and one aged 60 is not.
// A reading from the future, as after the clock was set back, counts as stale.
bool ModificationDates::isFresh(Date read, Date now) const { return now - read < trustedFor_ && !(read > now); }

void ModificationDates::forget() {
  Platform::MutexLock guard(lock_);
  kept_ = {};
  batches_.clear();
}

// An empty outer optional means the call was cancelled; an empty element means that one path gave
// no date. Results keep the order of `paths`, and a path listed twice is answered twice.
std::optional<std::vector<std::optional<Date>>> ModificationDates::dates(const std::vector<std::string>& paths,
                                                                         const Progress& progress,
                                                                         const CancelTest& isCancelled) {
  if (isCancelled && isCancelled()) return std::nullopt;
  const Date now = clock_();

  std::vector<std::optional<Date>> result(paths.size());
  std::vector<std::size_t> misses;
  {
    Platform::MutexLock guard(lock_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto found = kept_.find(paths[i]);
      if (found != kept_.end() && isFresh(found->second.read, now)) {
        result[i] = found->second.date;
      } else {
        misses.push_back(i);
      }
    }
  }
  std::int64_t done = static_cast<std::int64_t>(paths.size() - misses.size());
  if (progress) progress(done);
  if (misses.empty()) return result;

  std::vector<std::optional<Date>> fresh(misses.size());
  Platform::Mutex callLock;
  bool cancelled = false;
  const auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += kStep) {
      const std::size_t stop = std::min(start + kStep, end);
      // No lock is needed here, since the workers' ranges of `fresh` do not overlap; `reader_` may
      // run on several threads at once.
      for (std::size_t k = start; k < stop; ++k) fresh[k] = reader_(paths[misses[k]]);
      // Guards `done` and `cancelled`, and makes the callbacks run one at a time with rising
      // counts.
      Platform::MutexLock guard(callLock);
      done += static_cast<std::int64_t>(stop - start);
      if (cancelled) return;
      if (isCancelled && isCancelled()) {
        cancelled = true;
        return;
      }
      if (progress) progress(done);
    }
  };
  // Worker 0 is the calling thread; a worker the system cannot start leaves its range to it.
  const std::size_t workers = workerCount(misses.size());
  // Rounded up so that no miss is left over: 1001 misses among 4 workers give 251, 251, 251 and
  // 248.
  const std::size_t chunk = (misses.size() + workers - 1) / workers;
  Platform::ThreadGroup others;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(w * chunk, misses.size());
    const std::size_t end = std::min(begin + chunk, misses.size());
    if (begin != end) others.start(workerThreadName + std::to_string(w), [&work, begin, end] { work(begin, end); });
  }
  work(0, std::min(chunk, misses.size()));
  // Must come before `cancelled` and `fresh` are read without `callLock`.
  others.join();
  if (cancelled) return std::nullopt;

  {
    Platform::MutexLock guard(lock_);
    sweep(now);
    Batch batch{now, {}};
    const std::size_t storable = std::min(static_cast<std::size_t>(capacity_), misses.size());
    for (std::size_t k = 0; k < storable; ++k) {
      // Failed reads are not remembered, so the next call tries them again.
      if (!fresh[k]) continue;
      kept_.insert_or_assign(paths[misses[k]], Kept{*fresh[k], now});
      batch.paths.push_back(paths[misses[k]]);
    }
    if (!batch.paths.empty()) batches_.push_back(std::move(batch));
    evict();
  }
  for (std::size_t k = 0; k < misses.size(); ++k) result[misses[k]] = fresh[k];
  return result;
}

void ModificationDates::sweep(Date now) {
  while (!batches_.empty() && !isFresh(batches_.front().read, now)) {
    const Batch& stale = batches_.front();
    for (const std::string& path : stale.paths) {
      const auto found = kept_.find(path);
      // A path stored again by a later call belongs to that call's batch.
      if (found != kept_.end() && found->second.read == stale.read) kept_.erase(found);
    }
    batches_.pop_front();
  }
  if (kept_.empty()) kept_ = {};  // gives the buckets back
}

void ModificationDates::evict() {
  const auto capacity = static_cast<std::size_t>(capacity_);
  while (!batches_.empty() && kept_.size() > capacity) {
    Batch& oldest = batches_.front();
    // With capacity 100, 130 entries lose 30. A path that a later call stored again only leaves
    // this list, so the loop goes on until enough entries are really erased.
    while (kept_.size() > capacity && !oldest.paths.empty()) {
      const auto found = kept_.find(oldest.paths.back());
      if (found != kept_.end() && found->second.read == oldest.read) kept_.erase(found);
      oldest.paths.pop_back();
    }
    if (oldest.paths.empty()) batches_.pop_front();
  }
}

}  // namespace DiskScanKit
