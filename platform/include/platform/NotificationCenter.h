#pragma once
// Stands in for NSNotificationCenter's default centre: named notifications delivered to
// the observers registered for that name. Posting is synchronous on the poster's thread,
// as on macOS; code that must announce on the main thread posts from work queued on
// `Platform::MainQueue` (`postOnMainQueue`).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/Mutex.h"

namespace Platform {

/// One delivered notification. `object` is the poster's object (may be null); it is
/// kept alive while the notification is being delivered.
struct Notification {
  std::string name;
  std::shared_ptr<const void> object;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  /// The process's default centre.
  static NotificationCenter& defaultCenter();

  /// Registers `observer` for notifications named `name`; the answer removes it again.
  /// Callable from any thread.
  Token addObserver(std::string name, Observer observer);
  /// Removes an observer; an unknown token is ignored. An observer that is being called
  /// on another thread may still finish that call.
  void removeObserver(Token token);

  /// Calls every observer of `notification.name` on the calling thread, in the order
  /// they were added, with no lock held (an observer may add or remove observers).
  void post(const Notification& notification);

  /// Queues `post(notification)` on the main queue and returns at once.
  void postOnMainQueue(Notification notification);

 private:
  Mutex mutex_;
  std::map<Token, std::pair<std::string, std::shared_ptr<Observer>>> observers_ KELVRA_GUARDED_BY(mutex_);
  Token next_ KELVRA_GUARDED_BY(mutex_) = 1;
};

}  // namespace Platform
