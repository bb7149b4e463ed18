#include "platform/Thread.h"

#include <pthread.h>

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

}  // namespace

bool startDetachedThread(std::string_view name, std::size_t stackSize, std::function<void()> body) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  ::pthread_attr_setstacksize(&attributes, stackSize < least ? least : stackSize);
  auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, run, start.get());
  ::pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

}  // namespace Platform
