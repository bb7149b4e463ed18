#include "platform/System.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UnicodeText.h"

namespace Platform {

std::string errorText(int errorNumber) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(errorNumber, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

std::string osThreadName(std::string_view name) {
  constexpr size_t limit = 15;
  return std::string(leadingBytes(name, limit));
}

int usableProcessorCount() {
  // The kernel refuses a mask smaller than its own; grow until it fits.
  for (std::size_t cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int read = ::sched_getaffinity(0, size, mask);
    const int count = read == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (read == 0) return count > 0 ? count : 1;
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void nameCurrentThread(std::string_view name) {
  const std::string cut = osThreadName(name);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace Platform
