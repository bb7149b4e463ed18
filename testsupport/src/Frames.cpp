/*
 * Speaks a listener's wire by hand: one function reads a whole frame behind its four-byte length,
 * the other sends raw bytes as given, adding no length prefix, with one control message attached.
 */
#include "testsupport/Frames.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace Testing {

std::optional<std::string> nextFrame(int fd) {
  unsigned char prefix[4];
  if (::recv(fd, prefix, sizeof prefix, MSG_WAITALL) != 4) return std::nullopt;
  // The length is big-endian: the prefix 00 00 01 02 makes a body of 258 bytes.
  std::string body((std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) |
                       prefix[3],
                   '\0');
  if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return std::nullopt;
  return body;
}

bool sendWithControl(int fd, std::string_view bytes, int type, const void* data, std::size_t size) {
  if (size > sizeof(ucred)) return false;
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The buffer length counts the padding after the data (CMSG_SPACE), while cmsg_len below leaves
  // it out (CMSG_LEN); the kernel takes the payload's size from the latter.
  message.msg_controllen = CMSG_SPACE(size);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = type;
  header->cmsg_len = CMSG_LEN(size);
  std::memcpy(CMSG_DATA(header), data, size);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace Testing
