#pragma once
// The idle exit: the process ends `interval` seconds after start-up or after its last
// connection closed, whichever is later, when no connection is open then. The count of
// open connections and the pending timer live on the main queue.
#include <cstdint>
#include <optional>

#include "platform/MainQueue.h"

namespace KelvraHelper {

class Idle {
 public:
  /// `interval` is the context's idle seconds; timers run on `queue`.
  explicit Idle(double interval, Platform::MainQueue& queue = Platform::MainQueue::shared());

  /// Re-arms the one-shot timer. Runs on the main queue (or on the main thread before it
  /// serves the queue).
  void schedule();
  /// A connection was accepted: counted, and the timer disarmed. Any thread.
  void began();
  /// An accepted connection ended: counted out; the last one re-arms the timer. Any thread.
  void ended();

 private:
  void cancelPending();

  const double interval_;
  Platform::MainQueue& queue_;
  // Read and written only on the main queue.
  std::int64_t connections_ = 0;
  std::optional<Platform::MainQueue::Timer> timer_;
};

}  // namespace KelvraHelper
