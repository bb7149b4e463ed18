#include "testsupport/Frames.h"

#include <sys/socket.h>

#include <cstddef>

namespace Testing {

std::optional<std::string> nextFrame(int fd) {
  unsigned char prefix[4];
  if (::recv(fd, prefix, sizeof prefix, MSG_WAITALL) != 4) return std::nullopt;
  std::string body((std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) |
                       prefix[3],
                   '\0');
  if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return std::nullopt;
  return body;
}

}  // namespace Testing
