/*
 * Words a failure as its step, if any, and the system's error text, and aborts the process when a
 * failure is asked for its value.
 */
#include "platform/Result.h"

#include <cstdio>
#include <cstdlib>

#include "platform/System.h"

namespace Platform {

std::string Failure::text() const {
  const std::string system = errorText(code);
  return step.empty() ? system : step + ": " + system;
}

void valueOfFailure(const Failure& failure) {
  std::fprintf(stderr, "Platform::Result: the value of a failure was asked for: %s (errno %d)\n",
               failure.text().c_str(), failure.code);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Platform
