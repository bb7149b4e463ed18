#include "platform/PathByID.h"

#include <memory>

#include "platform/Mutex.h"

namespace Platform::PathByID {
namespace {

Mutex lookupLock;
std::shared_ptr<const Lookup> installed KELVRA_GUARDED_BY(lookupLock);

}  // namespace

std::optional<std::string> path(std::uint64_t device, std::uint64_t inode) {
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
  installed = std::move(replacement);
}

}  // namespace Platform::PathByID
