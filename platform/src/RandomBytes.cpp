/*
 * Fills a string from the kernel's random source, continuing after short reads and interrupting
 * signals; any other failure gives an empty string.
 */
#include "platform/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>

namespace Platform {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace Platform
