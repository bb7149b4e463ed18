/*
 * Delivers a notification to the observers registered under its name, either at once on the
 * caller's thread or later through the main queue. The table of observers is guarded by mutex_.
 */
#include "platform/NotificationCenter.h"

#include <vector>

#include "platform/MainQueue.h"

namespace Platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  MutexLock lock(mutex_);
  const Token token = next_++;
  observers_.emplace(token, std::make_pair(std::move(name), std::make_shared<Observer>(std::move(observer))));
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  MutexLock lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    MutexLock lock(mutex_);
    // Only pointers are copied under the lock and the calls follow without it, so an observer may
    // add or remove observers. One removed after this copy still gets the notification.
    for (const auto& [token, entry] : observers_)
      if (entry.first == notification.name) matching.push_back(entry.second);
  }
  for (const auto& observer : matching) (*observer)(notification);
}

void NotificationCenter::postOnMainQueue(Notification notification) {
  MainQueue::shared().async([this, notification = std::move(notification)] { post(notification); });
}

}  // namespace Platform
