/*
 * Runs callables on named POSIX threads, detached or joined as a group, and splits index ranges
 * among them. Both ways go through create, which hands a heap-allocated Start to run on the new
 * thread. A ThreadGroup keeps any body whose thread could not be started and runs it in join, on
 * the caller's thread, so inParallel finishes its work even when no thread starts.
 */
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>

#include "platform/System.h"

namespace Platform {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  nameCurrentThread(start->name);
  start->body();
  return nullptr;
}

// Starts a thread that runs `body`; false when the system refuses, with `body` left with
// the caller, unrun.
bool create(pthread_t& thread, const pthread_attr_t* attributes, std::string_view name, std::function<void()>& body) {
  auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
  if (::pthread_create(&thread, attributes, run, start.get()) != 0) {
    // The body was moved into `start`, so it goes back for the caller to keep or run.
    body = std::move(start->body);
    return false;
  }
  start.release();  // the thread owns it now
  return true;
}

}  // namespace

bool startDetachedThread(std::string_view name, std::size_t stackSize, std::function<void()> body) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A size below the system's minimum would be refused by pthread_attr_setstacksize.
  const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stackSize != systemStackSize) ::pthread_attr_setstacksize(&attributes, std::max(stackSize, least));
  pthread_t thread;
  const bool started = create(thread, &attributes, name, body);
  ::pthread_attr_destroy(&attributes);
  return started;
}

// Bodies still in `kept_` are not run here; only join runs them.
ThreadGroup::~ThreadGroup() {
  for (const pthread_t thread : started_) ::pthread_join(thread, nullptr);
}

bool ThreadGroup::start(std::string_view name, std::function<void()> body) {
  pthread_t thread;
  if (create(thread, nullptr, name, body)) {
    started_.push_back(thread);
    return true;
  }
  kept_.push_back(std::move(body));
  return false;
}

void ThreadGroup::join() {
  for (const std::function<void()>& body : kept_) body();
  kept_.clear();
  for (const pthread_t thread : started_) ::pthread_join(thread, nullptr);
  started_.clear();
}

void inParallel(std::string_view name, std::size_t count, std::size_t chunk, std::size_t threads,
                const std::function<void(std::size_t from, std::size_t to)>& body) {
  chunk = std::max<std::size_t>(chunk, 1);
  // Rounds up to the number of chunks, as more threads would find no work: 10 items in chunks of 4
  // need at most 3.
  threads = std::min(threads, (count + chunk - 1) / chunk);
  if (threads <= 1) {
    if (count > 0) body(0, count);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // fetch_add gives each chunk to one thread: with 10 items and chunks of 4 they start at 0, 4
    // and 8, the last cut to end at 10.
    for (std::size_t from = next.fetch_add(chunk); from < count; from = next.fetch_add(chunk))
      body(from, std::min(count, from + chunk));
  };
  // Declared after `next` and `work`, so that if work() throws, the destructor joins the threads
  // before what they refer to is gone.
  ThreadGroup others;
  for (std::size_t t = 1; t < threads; ++t) others.start(std::string(name) + std::to_string(t), work);
  work();
  others.join();
}

}  // namespace Platform
