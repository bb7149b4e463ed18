#include "diskscan/TreeAccess.h"

#include "platform/Mutex.h"

namespace DiskScanKit {
namespace {

using Platform::Mutex;
using Locked = Platform::MutexLock;

// The shared counters of the discipline. The lock is held only for counting, never while
// a callback runs, and no other lock is taken under it.
struct State {
  Mutex mutex;
  Platform::ConditionVariable changed;
  std::int64_t readers KELVRA_GUARDED_BY(mutex) = 0;
  bool writing KELVRA_GUARDED_BY(mutex) = false;
  std::int64_t writersWaiting KELVRA_GUARDED_BY(mutex) = 0;
  std::int64_t readersWaiting KELVRA_GUARDED_BY(mutex) = 0;

  // Waits until no edit runs or waits; new read slots stand behind every edit.
  void waitForEdits() KELVRA_REQUIRES(mutex) {
    if (!writing && writersWaiting == 0) return;
    ++readersWaiting;
    while (writing || writersWaiting != 0) changed.wait(mutex);
    --readersWaiting;
  }

  void giveSlotBack() KELVRA_REQUIRES(mutex) {
    if (--readers == 0) changed.notifyAll();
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
  return {s.readers, s.writing, s.writersWaiting, s.readersWaiting};
}

void TreeAccess::beginWalk() {
  if (walkDepth_ == 0 && editDepth_ == 0) {
    State& s = state();
    Locked locked(s.mutex);
    s.waitForEdits();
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
    while (s.writing || s.readers != 0) s.changed.wait(s.mutex);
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
  s.changed.notifyAll();
  if (token.wasWalking) {
    s.waitForEdits();
    ++s.readers;
  }
}

bool TreeAccess::yieldToEdits() {
  if (walkDepth_ <= 0 || editDepth_ != 0) return false;
  State& s = state();
  Locked locked(s.mutex);
  if (s.writersWaiting == 0) return false;
  s.giveSlotBack();
  s.waitForEdits();
  ++s.readers;
  return true;
}

}  // namespace DiskScanKit
