/*
 * Checks each draw against both limits and books it under one lock, so two connections cannot both
 * take the last free bytes.
 */
#include "XpcMessageBudget.h"

namespace Platform::Xpc {

void MessageBudget::setLimits(std::uint64_t total, std::uint64_t perUser) {
  MutexLock lock(mutex_);
  total_ = total;
  perUser_ = perUser;
}

bool MessageBudget::take(uid_t user, std::uint64_t bytes) {
  MutexLock lock(mutex_);
  std::uint64_t& mine = usedBy_[user];
  // Compares with what is left, because adding a huge `bytes` to the used count could wrap.
  if (bytes > total_ - used_ || bytes > perUser_ - mine) {
    if (mine == 0) usedBy_.erase(user);
    return false;
  }
  used_ += bytes;
  mine += bytes;
  return true;
}

void MessageBudget::give(uid_t user, std::uint64_t bytes) {
  if (bytes == 0) return;
  MutexLock lock(mutex_);
  used_ -= bytes;
  const auto it = usedBy_.find(user);
  if ((it->second -= bytes) == 0) usedBy_.erase(it);
}

}  // namespace Platform::Xpc
