#include "platform/PathByID.h"

#include <atomic>
#include <memory>

#include "platform/Mutex.h"

namespace Platform::PathByID {
namespace {

Mutex lookupLock;
std::shared_ptr<const Lookup> installed KELVRA_GUARDED_BY(lookupLock);
// Whether a lookup may be installed: an update asks for thousands of files, on Linux
// mostly with none, and need not take the lock for each.
std::atomic<bool> anyInstalled{false};

}  // namespace

std::optional<std::string> path(std::uint64_t device, std::uint64_t inode) {
  if (!anyInstalled.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const Lookup> lookup;
  {
    MutexLock hold(lookupLock);
    lookup = installed;
  }
  if (!lookup) return std::nullopt;
  std::optional<std::string> found = (*lookup)(device, inode);
  if (found) found->resize(found->find('\0') == std::string::npos ? found->size() : found->find('\0'));
  return found;
}

void setLookup(Lookup lookup) {
  auto replacement = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
  MutexLock hold(lookupLock);
  anyInstalled.store(replacement != nullptr, std::memory_order_release);
  installed = std::move(replacement);
}

}  // namespace Platform::PathByID
