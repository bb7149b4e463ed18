#include "platform/System.h"

#include <pthread.h>

#include <cstring>

namespace Platform {

std::string errorText(int errorNumber) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(errorNumber, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

std::string osThreadName(std::string_view name) {
  constexpr size_t limit = 15;
  if (name.size() <= limit) return std::string(name);
  size_t cut = limit;
  // Back off continuation bytes so that a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void nameCurrentThread(std::string_view name) {
  const std::string cut = osThreadName(name);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace Platform
