#pragma once
// A mutual-exclusion lock, its scoped guard and a condition variable that waits on it,
// annotated so that clang's -Wthread-safety checks which fields a lock guards
// (KELVRA_GUARDED_BY), which functions must hold it (KELVRA_REQUIRES) and the order in
// which two locks nest (KELVRA_ACQUIRED_AFTER). Other compilers see plain std::mutex.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVRA_THREAD_ANNOTATION(x)
#endif

#define KELVRA_CAPABILITY(name) KELVRA_THREAD_ANNOTATION(capability(name))
#define KELVRA_SCOPED_CAPABILITY KELVRA_THREAD_ANNOTATION(scoped_lockable)
#define KELVRA_GUARDED_BY(lock) KELVRA_THREAD_ANNOTATION(guarded_by(lock))
#define KELVRA_REQUIRES(...) KELVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELVRA_ACQUIRE(...) KELVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELVRA_RELEASE(...) KELVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KELVRA_EXCLUDES(...) KELVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KELVRA_ACQUIRED_AFTER(...) KELVRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace Platform {

/// A non-recursive lock. Not copyable.
class KELVRA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KELVRA_ACQUIRE() { mutex_.lock(); }
  void unlock() KELVRA_RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

/// Holds a Mutex for the guard's scope.
class KELVRA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KELVRA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KELVRA_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

/// Wakes threads that wait, under a Mutex they hold, for a change of what it guards.
/// Waits may wake without a notification: callers test their condition in a loop.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  /// Releases `mutex` while waiting and holds it again on return.
  void wait(Mutex& mutex) KELVRA_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    changed_.wait(held);
    held.release();
  }
  /// As `wait`, for at most `seconds` (on CLOCK_MONOTONIC).
  void waitFor(Mutex& mutex, double seconds) KELVRA_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    changed_.wait_for(held, std::chrono::duration<double>(seconds));
    held.release();
  }
  void notifyOne() { changed_.notify_one(); }
  void notifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace Platform
