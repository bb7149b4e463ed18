#include "XpcWire.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

#include "XpcMessageBudget.h"
#include "platform/Date.h"
#include "platform/XpcMessage.h"

namespace Platform::Xpc::Wire {
namespace {

// What a frame's reader takes from its charge at once, ahead of the bytes that arrive.
constexpr size_t chargeStep = 64 * 1024;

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

// Reads exactly `size` bytes into `into`. `deadline` below 0 means none; `messageDeadline`
// applies once the first byte came. With `charged` (the bytes of `into` paid for from the
// rules' charge), no read goes past what is paid for, and more is taken in steps.
Read readExactly(int fd, char* into, size_t size, double deadline, const ReadRules& rules, double* messageDeadline,
                 size_t* charged) {
  size_t done = 0;
  while (done < size) {
    const double due = *messageDeadline >= 0 && (deadline < 0 || *messageDeadline < deadline) ? *messageDeadline
                                                                                                : deadline;
    if (const Read r = waitReadable(fd, due); r != Read::frame) return r;
    size_t room = size - done;
    if (charged) {
      if (*charged == done) {
        const size_t step = std::min(size - done, chargeStep);
        if (!rules.charge->take(step)) return Read::tooLarge;
        *charged += step;
      }
      room = *charged - done;
    }
    bool wrongSender = false;
    const ssize_t n = receive(fd, into + done, room, rules.sender, &wrongSender);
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

Frame::~Frame() { unmap(); }

Frame::Frame(Frame&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool Frame::map(size_t size) {
  unmap();
  if (size == 0) return true;
  // Anonymous pages are given only when first written.
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) return false;
  data_ = static_cast<char*>(pages);
  mapped_ = size;
  return true;
}

void Frame::unmap() {
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = size_ = 0;
}

Read readFrame(int fd, Frame& body, const ReadRules& rules) {
  body.unmap();
  const double deadline = rules.patience < 0 ? -1 : monotonicNow() + rules.patience;
  double messageDeadline = -1;
  unsigned char prefix[4];
  if (const Read r = readExactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline, rules, &messageDeadline,
                                 nullptr);
      r != Read::frame)
    return r;
  const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                             (std::uint32_t{prefix[2]} << 8) | prefix[3];
  if (size > maximumMessageSize) return Read::tooLarge;
  if (!body.map(size)) return Read::failed;
  size_t charged = 0;
  const Read r = readExactly(fd, body.data_, size, deadline, rules, &messageDeadline, rules.charge ? &charged : nullptr);
  if (r == Read::frame) body.size_ = size;
  return r;
}

Read readFrame(int fd, Frame& body, double patience) { return readFrame(fd, body, ReadRules{patience, -1, 0}); }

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
