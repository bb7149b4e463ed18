#pragma once
// A mutex and its scoped guard marked for clang's -Wthread-safety analysis, so that
// fields guarded by a lock are checked at compile time. With g++ the marks vanish.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVRA_THREAD_ANNOTATION(x)
#endif

#define KELVRA_CAPABILITY(x) KELVRA_THREAD_ANNOTATION(capability(x))
#define KELVRA_SCOPED_CAPABILITY KELVRA_THREAD_ANNOTATION(scoped_lockable)
#define KELVRA_GUARDED_BY(x) KELVRA_THREAD_ANNOTATION(guarded_by(x))
#define KELVRA_PT_GUARDED_BY(x) KELVRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define KELVRA_REQUIRES(...) KELVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELVRA_EXCLUDES(...) KELVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KELVRA_ACQUIRE(...) KELVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELVRA_RELEASE(...) KELVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace Platform {

/// std::mutex with the capability mark. Not recursive.
class KELVRA_CAPABILITY("mutex") Mutex {
 public:
  void lock() KELVRA_ACQUIRE() { mutex_.lock(); }
  void unlock() KELVRA_RELEASE() { mutex_.unlock(); }
  /// For waiting on a condition variable while the guard holds the lock.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

/// Holds a `Mutex` for its scope. `wait` blocks on a condition variable with the
/// lock given up meanwhile and held again when it returns.
class KELVRA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KELVRA_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() KELVRA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void wait(std::condition_variable& condition) { condition.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace Platform
