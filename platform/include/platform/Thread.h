#pragma once
// The one way the libraries run work on threads of their own, with names (cut to 15
// bytes) and one policy for a thread that the system will not start (a pids or thread
// limit, no memory for its stack): the caller is told so as a value. Nothing here throws
// for it or ends the process. What the caller then does is its own documented choice:
// a joined thread's work runs on the joining thread instead (so the work is done, on
// fewer threads); a detached thread's work is not run at all.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace Platform {

/// The stack size that asks for the system's default stack.
inline constexpr std::size_t systemStackSize = 0;

/// Starts a detached thread that names itself `name` and runs `body`, with a stack of
/// `stackSize` bytes (raised to the system's minimum when smaller; `systemStackSize` for
/// the default); for threads that nothing joins: a connection's, or workers that may be
/// abandoned while blocked in a system call. Returns false, with `body` never run, when
/// the system refuses to start it.
bool startDetachedThread(std::string_view name, std::size_t stackSize, std::function<void()> body);

/// Threads that the thread that starts them joins before it goes on: a pool's workers, a
/// look-ahead beside the caller, a reader that the caller waits for. A body whose thread
/// the system refuses is kept and runs on the joining thread when it joins, so the work
/// of a group is always done, on fewer threads when threads are short. Bodies must not
/// throw, and must not wait for one another: a kept body runs only after the joining
/// thread's own work. Used from one thread; not copyable.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  /// Waits for the started threads; bodies still kept are dropped unrun (`join` was not
  /// called: an exception is passing).
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  /// Starts `body` on a thread with the system's default stack that names itself `name`.
  /// False when the system refused: `body` then runs on the calling thread at `join`.
  bool start(std::string_view name, std::function<void()> body);

  /// Runs the kept bodies on the calling thread, in the order they were given, then
  /// waits for every started thread. The group may be used again afterwards.
  void join();

 private:
  std::vector<pthread_t> started_;
  std::vector<std::function<void()>> kept_;
};

/// Runs `body(from, to)` over 0..count in runs of `chunk` (at least 1) on up to `threads`
/// threads, the calling thread among them and the others named `name` followed by their
/// number from 1, and returns when every run is done. Each run goes to one thread, in
/// the order of `from` as threads come free; a thread the system refuses leaves its runs
/// to the others. `body` must not throw.
void inParallel(std::string_view name, std::size_t count, std::size_t chunk, std::size_t threads,
                const std::function<void(std::size_t from, std::size_t to)>& body);

}  // namespace Platform
