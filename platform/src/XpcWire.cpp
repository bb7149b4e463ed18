#include "XpcWire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "XpcMessageBudget.h"
#include "platform/Date.h"
#include "platform/XpcMessage.h"

namespace Platform::Xpc::Wire {
namespace {

// The body's first allocation; it doubles as bytes arrive, up to the announced length.
constexpr size_t firstGrowth = 64 * 1024;

// Waits until `fd` is readable or `deadline` (below 0: none) passes.
Read waitReadable(int fd, double deadline) {
  if (deadline < 0) return Read::frame;
  for (;;) {
    const double left = deadline - monotonicNow();
    if (left <= 0) return Read::timedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::failed;
    if (ready == 0) return Read::timedOut;
    return Read::frame;
  }
}

// One recv of up to `size` bytes; with `sender` set, the chunk's credentials must name it.
ssize_t receive(int fd, char* into, size_t size, pid_t sender, bool* wrongSender) {
  if (sender == 0) return ::recv(fd, into, size, 0);
  iovec io{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  // The kernel never joins the bytes of two senders in one read, so one record speaks for all.
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  ucred credentials{};
  if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
      header->cmsg_len == CMSG_LEN(sizeof credentials))
    std::copy_n(CMSG_DATA(header), sizeof credentials, reinterpret_cast<unsigned char*>(&credentials));
  *wrongSender = credentials.pid != sender;
  return n;
}

// Reads exactly `size` bytes into `body` from `from` on, growing it as they arrive.
// `deadline` below 0 means none; `firstDeadline` applies until the first byte came.
Read readExactly(int fd, std::string& body, size_t from, size_t size, double deadline, const ReadRules& rules,
                 double* messageDeadline) {
  size_t done = 0;
  while (done < size) {
    const double due = *messageDeadline >= 0 && (deadline < 0 || *messageDeadline < deadline) ? *messageDeadline
                                                                                                : deadline;
    if (const Read r = waitReadable(fd, due); r != Read::frame) return r;
    if (body.size() < from + size && body.size() - from <= done) {
      const size_t grown = from + std::min(size, std::max(firstGrowth, 2 * done));
      if (rules.charge && !rules.charge->take(grown - body.size())) return Read::tooLarge;
      body.resize(grown);
    }
    bool wrongSender = false;
    const ssize_t n = receive(fd, body.data() + from + done, body.size() - from - done, rules.sender, &wrongSender);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? Read::closed : Read::failed;
    if (n == 0) return Read::closed;
    if (wrongSender) return Read::wrongSender;
    if (*messageDeadline < 0 && rules.messagePatience >= 0) *messageDeadline = monotonicNow() + rules.messagePatience;
    done += static_cast<size_t>(n);
  }
  return Read::frame;
}

}  // namespace

Read readFrame(int fd, std::string& body, const ReadRules& rules) {
  const double deadline = rules.patience < 0 ? -1 : monotonicNow() + rules.patience;
  double messageDeadline = -1;
  std::string prefix;
  prefix.reserve(4);
  if (const Read r = readExactly(fd, prefix, 0, 4, deadline, rules, &messageDeadline); r != Read::frame) return r;
  const auto byte = [&](int i) { return std::uint32_t{static_cast<unsigned char>(prefix[i])}; };
  const std::uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (size > maximumMessageSize) return Read::tooLarge;
  body.clear();
  return readExactly(fd, body, 0, size, deadline, rules, &messageDeadline);
}

Read readFrame(int fd, std::string& body, double patience) { return readFrame(fd, body, ReadRules{patience, -1, 0}); }

bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes, -1); }

bool writeAll(int fd, std::string_view bytes, double deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const double left = deadline < 0 ? -1 : deadline - monotonicNow();
      if (deadline >= 0 && left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::ceil(left * 1000))) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Platform::Xpc::Wire
