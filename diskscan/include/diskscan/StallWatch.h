#pragma once
// Reads that may hang (a stalled network volume, a provider that never answers) run on
// a throw-away thread and are waited for no longer than a deadline. A read that misses
// its deadline is abandoned, not cancelled, and marks its volume: until that read
// returns, every further bounded read of a path on the same volume answers absent at
// once instead of starting another thread that would hang too.
//
// Locks: each bounded call's box has its own lock; the watch's process-wide lock is
// only ever taken inside a box's lock or alone, never the other way round.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Mutex.h"

namespace DiskScanKit::StallWatch {

/// The name of every bounded-read thread (the OS keeps its first 15 bytes).
inline constexpr std::string_view threadName = "com.kelvraworks.kelvra.bounded-read";

/// Runs `read` on a thread of its own and waits at most `seconds` for it. Gives the
/// read's value, or absent when it did not return in time, when `path`'s volume already
/// has an abandoned read outstanding (then `read` is never called), or when no thread
/// could be started. Without a path nothing is marked or tested. A read that can fail
/// says so in its own value (a value that may itself be absent). `read` is moved to the
/// thread and may outlive the call: it must own what it uses. Safe from any thread.
template <class Read>
std::optional<std::invoke_result_t<Read&>> bounded(double seconds, const std::optional<std::string>& path,
                                                   Read read);

/// The mount point under which `path` lies, compared literally (no link or "."
/// resolved); "/" when none is known. The mount table is read at most once in any 5
/// seconds, so a volume mounted meanwhile is seen only after that. Safe from any thread.
std::string mountPoint(std::string_view path);

namespace detail {

// What one bounded call shares with its thread. Both sides touch the flags (and the
// value of the typed box) only with `lock` held; the abandoned side simply drops it.
struct Box {
  Platform::Mutex lock;
  Platform::ConditionVariable done;
  bool answered KELVRA_GUARDED_BY(lock) = false;
  bool givenUp KELVRA_GUARDED_BY(lock) = false;
};

template <class Value>
struct TypedBox : Box {
  std::optional<Value> value KELVRA_GUARDED_BY(lock);
};

// Whether `mount` has an abandoned read that has not returned yet.
bool isOut(const std::string& mount);
// One more abandoned read on `mount`; called with the box's lock held.
void givenUp(const std::string& mount);
// An abandoned read on `mount` returned; called with the box's lock held.
void answered(const std::string& mount);
// Told after an abandoned read's `answered`, with no lock held (a test's observation point).
void afterAnswered(const std::string& mount);
// Starts `body` on a new bounded-read thread; false when the system refuses one.
bool start(std::function<void()> body);
// Returns when `box` is answered or `seconds` have passed; takes the box's lock itself.
void wait(Box& box, double seconds);

}  // namespace detail

template <class Read>
std::optional<std::invoke_result_t<Read&>> bounded(double seconds, const std::optional<std::string>& path,
                                                   Read read) {
  using Value = std::invoke_result_t<Read&>;
  std::optional<std::string> mount;
  if (path) {
    mount = mountPoint(*path);
    if (detail::isOut(*mount)) return std::nullopt;
  }
  auto box = std::make_shared<detail::TypedBox<Value>>();
  const bool started = detail::start([box, mount, read = std::move(read)]() mutable {
    Value value = read();
    bool lifted = false;
    {
      Platform::MutexLock hold(box->lock);
      box->value.emplace(std::move(value));
      box->answered = true;
      if (mount && box->givenUp) {
        detail::answered(*mount);
        lifted = true;
      }
      box->done.notifyAll();
    }
    if (lifted) detail::afterAnswered(*mount);
  });
  if (!started) return std::nullopt;
  detail::wait(*box, seconds);
  Platform::MutexLock hold(box->lock);
  // A read that finished after the deadline but before this lock still counts.
  if (box->answered) return std::move(box->value);
  box->givenUp = true;
  if (mount) detail::givenUp(*mount);
  return std::nullopt;
}

}  // namespace DiskScanKit::StallWatch
