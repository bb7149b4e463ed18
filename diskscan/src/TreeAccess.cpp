#include "diskscan/TreeAccess.h"

#include <condition_variable>
#include <mutex>

// clang's -Wthread-safety checks that the counters are touched only under the lock.
#if defined(__clang__)
#define KELVRA_CAPABILITY(x) __attribute__((capability(x)))
#define KELVRA_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KELVRA_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define KELVRA_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define KELVRA_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define KELVRA_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#else
#define KELVRA_CAPABILITY(x)
#define KELVRA_GUARDED_BY(x)
#define KELVRA_ACQUIRE(...)
#define KELVRA_RELEASE(...)
#define KELVRA_REQUIRES(...)
#define KELVRA_SCOPED_CAPABILITY
#endif

namespace DiskScanKit {
namespace {

class KELVRA_CAPABILITY("mutex") Mutex {
 public:
  void lock() KELVRA_ACQUIRE() { mutex_.lock(); }
  void unlock() KELVRA_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class KELVRA_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Mutex& mutex) KELVRA_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~Locked() KELVRA_RELEASE() {}
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The shared counters of the discipline. The lock is held only for counting, never while
// a callback runs, and no other lock is taken under it.
struct State {
  Mutex mutex;
  std::condition_variable changed;
  std::int64_t readers KELVRA_GUARDED_BY(mutex) = 0;
  bool writing KELVRA_GUARDED_BY(mutex) = false;
  std::int64_t writersWaiting KELVRA_GUARDED_BY(mutex) = 0;

  // Waits until no edit runs or waits; new read slots stand behind every edit.
  void waitForEdits(Locked& locked) KELVRA_REQUIRES(mutex) {
    changed.wait(locked.native(), [this]() KELVRA_REQUIRES(mutex) { return !writing && writersWaiting == 0; });
  }

  void giveSlotBack() KELVRA_REQUIRES(mutex) {
    if (--readers == 0) changed.notify_all();
  }
};

State& state() {
  static State* const shared = new State;  // never freed: threads may still end walks at exit
  return *shared;
}

thread_local std::int64_t walkDepth_ = 0;
thread_local std::int64_t editDepth_ = 0;

}  // namespace

TreeAccess& TreeAccess::shared() {
  static TreeAccess* const instance = new TreeAccess;
  return *instance;
}

std::int64_t TreeAccess::walkDepth() { return walkDepth_; }
std::int64_t TreeAccess::editDepth() { return editDepth_; }

TreeAccess::Counters TreeAccess::counters() const {
  State& s = state();
  Locked locked(s.mutex);
  return {s.readers, s.writing, s.writersWaiting};
}

void TreeAccess::beginWalk() {
  if (walkDepth_ == 0 && editDepth_ == 0) {
    State& s = state();
    Locked locked(s.mutex);
    s.waitForEdits(locked);
    ++s.readers;
  }
  ++walkDepth_;
}

void TreeAccess::endWalk() {
  if (walkDepth_ <= 0) return;
  if (--walkDepth_ != 0) return;  // an outer walk goes on
  if (editDepth_ > 0) return;     // this walk began inside an edit and took no slot
  State& s = state();
  Locked locked(s.mutex);
  s.giveSlotBack();
}

TreeAccess::EditToken TreeAccess::beginEdit() {
  EditToken token;
  if (editDepth_ == 0) {
    token.outermost = true;
    token.wasWalking = walkDepth_ > 0;
    State& s = state();
    Locked locked(s.mutex);
    if (token.wasWalking) s.giveSlotBack();
    ++s.writersWaiting;
    s.changed.wait(locked.native(), [&s]() KELVRA_REQUIRES(s.mutex) { return !s.writing && s.readers == 0; });
    --s.writersWaiting;
    s.writing = true;
  }
  ++editDepth_;
  return token;
}

void TreeAccess::endEdit(EditToken token) {
  --editDepth_;
  if (!token.outermost) return;
  State& s = state();
  Locked locked(s.mutex);
  s.writing = false;
  s.changed.notify_all();
  if (token.wasWalking) {
    s.waitForEdits(locked);
    ++s.readers;
  }
}

void TreeAccess::yieldToEdits() {
  if (walkDepth_ <= 0 || editDepth_ != 0) return;
  State& s = state();
  Locked locked(s.mutex);
  if (s.writersWaiting == 0) return;
  s.giveSlotBack();
  s.waitForEdits(locked);
  ++s.readers;
}

}  // namespace DiskScanKit
