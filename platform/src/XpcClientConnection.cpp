#include "platform/XpcClientConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "XpcWire.h"
#include "platform/Date.h"
#include "platform/PathText.h"

namespace Platform::Xpc {
namespace {

bool ownedByRootAndWritableByNoOneElse(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
  return folder ? S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0 : S_ISSOCK(st.st_mode);
}

bool peerIsTrusted(int fd, const std::string& path, const CodeSigning::Requirement& requirement) {
  pid_t pid = 0;
  uid_t user = 0;
  if (!CodeSigning::peerCredentials(fd, &pid, &user, nullptr) || user != 0) return false;
  const int pidfd = CodeSigning::peerProcess(fd);
  if (pidfd < 0) return false;
  const pid_t current = CodeSigning::processIdOf(pidfd);
  errno = ESRCH;
  const int exe = current > 0 ? ::open(("/proc/" + std::to_string(current) + "/exe").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  const int openError = errno;
  bool trusted = false;
  if (exe >= 0 && current != 1) {
    ::close(exe);
    trusted = CodeSigning::processSatisfies(pidfd, requirement);
  } else if ((exe >= 0 && current == 1) || (exe < 0 && (openError == EACCES || openError == EPERM))) {
    // The service manager holds the socket, or the peer's executable is closed to this
    // account: all that can be checked is where the socket lies.
    if (exe >= 0) ::close(exe);
    trusted = ownedByRootAndWritableByNoOneElse(PathText::deletingLastPathComponent(path), true) &&
              ownedByRootAndWritableByNoOneElse(path, false);
  }
  ::close(pidfd);
  return trusted;
}

}  // namespace

std::variant<ClientConnection, int> ClientConnection::open(std::string_view service,
                                                           const std::optional<CodeSigning::Requirement>& requirement) {
  const std::string path = socketPath(service);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  ClientConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd_ < 0) return errno;
  if (::connect(connection.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  if (!requirement || !peerIsTrusted(connection.fd_, path, *requirement)) return EPERM;
  return connection;
}

ClientConnection::ClientConnection(ClientConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
  if (this != &other) {
    invalidate();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ClientConnection::~ClientConnection() { invalidate(); }

void ClientConnection::invalidate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<PropertyList::Array> ClientConnection::call(const Interface& interface, const Message& message,
                                                          double patience) {
  const double deadline = monotonicNow() + patience;
  const std::string framed = encodeCall(message);
  if (fd_ < 0 || framed.empty() || !Wire::writeAll(fd_, framed, deadline)) return std::nullopt;
  std::string body;
  if (Wire::readFrame(fd_, body, std::max(0.0, deadline - monotonicNow())) != Wire::Read::frame) return std::nullopt;
  auto reply = decodeReply(body);
  if (!reply || !interface.admitsReply(message.selector, *reply)) {
    invalidate();
    return std::nullopt;
  }
  return reply;
}

bool ClientConnection::sendRaw(std::string_view bytes) { return fd_ >= 0 && Wire::writeAll(fd_, bytes); }

bool ClientConnection::closedByPeer(double patience) {
  if (fd_ < 0) return false;
  std::string body;
  return Wire::readFrame(fd_, body, patience) == Wire::Read::closed;
}

}  // namespace Platform::Xpc
