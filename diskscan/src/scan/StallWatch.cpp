#include "diskscan/StallWatch.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "scan/StallWatchHooks.h"
#include "platform/Date.h"
#include "platform/Mounts.h"
#include "platform/Thread.h"

namespace DiskScanKit::StallWatch {

namespace {

// The mount table is read again once it is older than this.
constexpr double mountListLifetime = 5;
// The stack of a bounded-read thread: the usual default of a secondary thread.
constexpr std::size_t readStackSize = 512 * 1024;
// One wait on the box's condition never asks for more than a day, so that an infinite
// deadline does not overflow the clock's arithmetic; the loop waits again.
constexpr double longestSingleWait = 86400;

struct Watch {
  Platform::Mutex lock;
  // Per mount point, abandoned reads not yet returned; an entry only while above 0.
  std::map<std::string, std::int64_t, std::less<>> outstanding KELVRA_GUARDED_BY(lock);
  std::optional<double> mountsRead KELVRA_GUARDED_BY(lock);  // absent: never read
  std::vector<std::string> mounts KELVRA_GUARDED_BY(lock);   // longest first
  StallWatchHooks::Hooks hooks KELVRA_GUARDED_BY(lock);
};

Watch& watch() {
  static Watch* const shared = new Watch;  // never freed: abandoned threads may outlive exit
  return *shared;
}

std::vector<std::string> readMounts() {
  std::vector<std::string> points;
  for (Platform::Mounts::Mount& mount : Platform::Mounts::current()) points.push_back(std::move(mount.point));
  return points;
}

// Duplicates dropped, longest first. Equal lengths cannot both hold one path, so their
// order does not matter.
std::vector<std::string> longestFirst(std::vector<std::string> points) {
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

}  // namespace

std::string mountPoint(std::string_view path) {
  Watch& w = watch();
  Platform::MutexLock hold(w.lock);
  const double now = w.hooks.clock ? w.hooks.clock() : Platform::monotonicNow();
  if (!w.mountsRead || now - *w.mountsRead > mountListLifetime) {
    w.mountsRead = now;
    w.mounts = longestFirst(w.hooks.mounts ? w.hooks.mounts() : readMounts());
  }
  for (const std::string& point : w.mounts) {
    if (point == "/") return point;
    if (path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/')) return point;
  }
  return "/";
}

namespace detail {

bool isOut(const std::string& mount) {
  Watch& w = watch();
  Platform::MutexLock hold(w.lock);
  return w.outstanding.contains(mount);
}

void givenUp(const std::string& mount) {
  Watch& w = watch();
  Platform::MutexLock hold(w.lock);
  ++w.outstanding[mount];
}

void answered(const std::string& mount) {
  Watch& w = watch();
  Platform::MutexLock hold(w.lock);
  const auto found = w.outstanding.find(mount);
  if (found == w.outstanding.end()) return;
  if (found->second <= 1) {
    w.outstanding.erase(found);
  } else {
    --found->second;
  }
}

void afterAnswered(const std::string& mount) {
  std::function<void(const std::string&)> hook;
  {
    Watch& w = watch();
    Platform::MutexLock hold(w.lock);
    hook = w.hooks.afterAnswered;
  }
  if (hook) hook(mount);
}

bool start(std::function<void()> body) {
  return Platform::startDetachedThread(threadName, readStackSize, std::move(body));
}

void wait(Box& box, double seconds) {
  std::function<void()> deadline;
  {
    Watch& w = watch();
    Platform::MutexLock hold(w.lock);
    deadline = w.hooks.deadline;
  }
  if (deadline) {
    deadline();
    return;
  }
  const double end = Platform::monotonicNow() + seconds;
  Platform::MutexLock hold(box.lock);
  while (!box.answered) {
    const double left = end - Platform::monotonicNow();
    if (!(left > 0)) return;  // also a deadline that is not a number
    box.done.waitFor(box.lock, std::min(left, longestSingleWait));
  }
}

}  // namespace detail

}  // namespace DiskScanKit::StallWatch

namespace DiskScanKit::StallWatchHooks {

using StallWatch::watch;

void install(Hooks hooks) {
  auto& w = watch();
  Platform::MutexLock hold(w.lock);
  w.hooks = std::move(hooks);
  w.mountsRead.reset();
}

void reset() { install({}); }

std::int64_t outstanding(const std::string& mount) {
  auto& w = watch();
  Platform::MutexLock hold(w.lock);
  const auto found = w.outstanding.find(mount);
  return found == w.outstanding.end() ? 0 : found->second;
}

}  // namespace DiskScanKit::StallWatchHooks
