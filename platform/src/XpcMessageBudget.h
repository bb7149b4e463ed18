#pragma once
// The memory that the messages a listener is reading, decoding and answering may hold at
// once: for all callers together and for the callers of one user id. A message draws
// from it as its frame grows, as its property list decodes and as its answer is made,
// and gives back all it drew when it is answered; a message that would pass either limit
// is refused, and the other connections go on being served.
#include <sys/types.h>

#include <cstdint>
#include <map>

#include "platform/Mutex.h"

namespace Platform::Xpc {

class MessageBudget {
 public:
  /// Call before any message draws (the listener does, before it accepts).
  void setLimits(std::uint64_t total, std::uint64_t perUser);

  /// Takes `bytes` for `user`; false, taking nothing, when either limit would be passed.
  bool take(uid_t user, std::uint64_t bytes);
  /// Gives back `bytes` that `user` took.
  void give(uid_t user, std::uint64_t bytes);

 private:
  Mutex mutex_;
  std::uint64_t total_ KELVRA_GUARDED_BY(mutex_) = 0;
  std::uint64_t perUser_ KELVRA_GUARDED_BY(mutex_) = 0;
  std::uint64_t used_ KELVRA_GUARDED_BY(mutex_) = 0;
  std::map<uid_t, std::uint64_t> usedBy_ KELVRA_GUARDED_BY(mutex_);
};

/// What one message holds of a budget; all of it goes back when the charge ends.
class MessageCharge {
 public:
  MessageCharge(MessageBudget& budget, uid_t user) : budget_(budget), user_(user) {}
  ~MessageCharge() { budget_.give(user_, held_); }
  MessageCharge(const MessageCharge&) = delete;
  MessageCharge& operator=(const MessageCharge&) = delete;

  /// Takes `bytes` more for this message; false when the budget cannot spare them.
  bool take(std::uint64_t bytes) {
    if (!budget_.take(user_, bytes)) return false;
    held_ += bytes;
    return true;
  }

 private:
  MessageBudget& budget_;
  const uid_t user_;
  std::uint64_t held_ = 0;
};

}  // namespace Platform::Xpc
