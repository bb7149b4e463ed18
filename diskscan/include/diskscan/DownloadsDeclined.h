#pragma once
// Runs a callback with the calling thread declining downloads of cloud-only items: a
// file-system call that would have to fetch one fails with EDEADLK instead. The policy
// belongs to the thread, so it must be applied on the thread that makes the calls.
#include <utility>

#include "platform/Dataless.h"

namespace DiskScanKit::DownloadsDeclined {

/// Gives `body()`'s value or passes its exception on; the thread's earlier policy is
/// back in place either way.
template <class Body>
decltype(auto) around(Body&& body) {
  struct Restore {
    bool earlier = Platform::Dataless::downloadsDeclined();
    ~Restore() { Platform::Dataless::setDownloadsDeclined(earlier); }
  } restore;
  Platform::Dataless::setDownloadsDeclined(true);
  return std::forward<Body>(body)();
}

}  // namespace DiskScanKit::DownloadsDeclined
