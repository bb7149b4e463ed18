#pragma once
// A mutual-exclusion lock and its scoped guard, annotated so that clang's
// -Wthread-safety checks which fields a lock guards (KELVRA_GUARDED_BY) and which
// functions must hold it (KELVRA_REQUIRES). Other compilers see plain std::mutex.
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

}  // namespace Platform
