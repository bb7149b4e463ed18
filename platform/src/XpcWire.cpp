#include "XpcWire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "platform/Date.h"
#include "platform/XpcMessage.h"

namespace Platform::Xpc::Wire {
namespace {

// Reads exactly `size` bytes; `deadline` below 0 means none.
Read readExactly(int fd, char* into, size_t size, double deadline) {
  size_t done = 0;
  while (done < size) {
    if (deadline >= 0) {
      const double left = deadline - monotonicNow();
      if (left <= 0) return Read::timedOut;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Read::failed;
      if (ready == 0) return Read::timedOut;
    }
    const ssize_t n = ::recv(fd, into + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? Read::closed : Read::failed;
    if (n == 0) return Read::closed;
    done += static_cast<size_t>(n);
  }
  return Read::frame;
}

}  // namespace

Read readFrame(int fd, std::string& body, double patience) {
  const double deadline = patience < 0 ? -1 : monotonicNow() + patience;
  unsigned char prefix[4];
  if (const Read r = readExactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline); r != Read::frame)
    return r;
  const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                             (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (size > maximumMessageSize) return Read::tooLarge;
  body.resize(size);
  return readExactly(fd, body.data(), size, deadline);
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Platform::Xpc::Wire
