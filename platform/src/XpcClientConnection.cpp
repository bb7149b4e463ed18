/*
 * Opens a client's socket to a named service and exchanges calls over it, after checking the peer
 * against a code signing requirement. The service speaks first: it sends a token frame, which is
 * read once, kept in token_ and put in front of each call. Each call then writes one request and
 * reads one reply. A token or reply that does not decode, or a reply that does not fit the
 * interface, closes the socket, and later calls return nothing.
 */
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

// Uses lstat, so a symbolic link at the path fails the type test instead of being followed. A
// folder must also deny writing to group and others (0755 passes, 0775 does not); a socket's own
// mode is not looked at, since the listener sets it to 0666.
bool ownedByRootAndWritableByNoOneElse(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
  return folder ? S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0 : S_ISSOCK(st.st_mode);
}

bool peerIsTrusted(int fd, const std::string& path, const CodeSigning::Requirement& requirement) {
  const auto credentials = CodeSigning::peerCredentials(fd);
  if (!credentials || credentials->effectiveUser != 0) return false;
  const auto pidfd = CodeSigning::peerProcess(fd);
  if (!pidfd) return false;
  const pid_t current = CodeSigning::processIdOf(pidfd->get());
  // Set beforehand so that when no open is tried, openError reads ESRCH and not a leftover EACCES,
  // which would choose the fallback below.
  errno = ESRCH;
  const FileDescriptor exe(
      current > 0 ? ::open(("/proc/" + std::to_string(current) + "/exe").c_str(), O_RDONLY | O_CLOEXEC) : -1);
  const int openError = errno;
  if (exe.valid() && current != 1) return CodeSigning::processSatisfies(pidfd->get(), requirement);
  if ((exe.valid() && current == 1) || (!exe.valid() && (openError == EACCES || openError == EPERM))) {
    // The service manager holds the socket, or the peer's executable is closed to this
    // account: all that can be checked is where the socket lies.
    return ownedByRootAndWritableByNoOneElse(PathText::deletingLastPathComponent(path), true) &&
           ownedByRootAndWritableByNoOneElse(path, false);
  }
  return false;
}

}  // namespace

Result<ClientConnection> ClientConnection::open(std::string_view service,
                                                const std::optional<CodeSigning::Requirement>& requirement) {
  const std::string path = socketPath(service);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address ends the path with a NUL only while one byte stays free, so a path that
  // just fills sun_path is refused too.
  if (path.size() >= sizeof address.sun_path) return Failure{ENAMETOOLONG};
  std::memcpy(address.sun_path, path.data(), path.size());
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failure{errno};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Failure{errno};
  // With no requirement there is nothing to check the peer against, so the connection is refused.
  if (!requirement || !peerIsTrusted(fd.get(), path, *requirement)) return Failure{EPERM};
  return ClientConnection(std::move(fd));
}

void ClientConnection::invalidate() { fd_.reset(); }

std::optional<std::string> ClientConnection::token(double patience) {
  if (!token_.empty()) return token_;
  Wire::Frame body;
  if (!fd_.valid() || Wire::readFrame(fd_.get(), body, patience) != Wire::Read::frame) return std::nullopt;
  auto token = decodeReady(body.view());
  if (!token) {
    invalidate();
    return std::nullopt;
  }
  token_ = std::move(*token);
  return token_;
}

std::optional<PropertyList::Array> ClientConnection::call(const Interface& interface, const Message& message,
                                                          double patience) {
  // One deadline covers token, write and reply: with a patience of 5 seconds and 2 spent on the
  // token, 3 remain for the rest.
  const double deadline = monotonicNow() + patience;
  if (!token(patience)) return std::nullopt;
  const std::string framed = encodeCall(message, token_);
  if (!fd_.valid() || framed.empty() || !Wire::writeAll(fd_.get(), framed, deadline)) return std::nullopt;
  Wire::Frame body;
  if (Wire::readFrame(fd_.get(), body, std::max(0.0, deadline - monotonicNow())) != Wire::Read::frame)
    return std::nullopt;
  auto reply = decodeReply(body.view());
  if (!reply || !interface.admitsReply(message.selector, *reply)) {
    invalidate();
    return std::nullopt;
  }
  return reply;
}

bool ClientConnection::sendRaw(std::string_view bytes) { return fd_.valid() && Wire::writeAll(fd_.get(), bytes); }

bool ClientConnection::closedByPeer(double patience) {
  if (!fd_.valid()) return false;
  const double deadline = monotonicNow() + patience;
  Wire::Frame body;
  Wire::Read read = Wire::readFrame(fd_.get(), body, patience);
  // The token frame is still unread when no call came before; it is passed over once, and what is
  // left of the patience goes to waiting for the close.
  if (read == Wire::Read::frame && token_.empty() && decodeReady(body.view()))
    read = Wire::readFrame(fd_.get(), body, std::max(0.0, deadline - monotonicNow()));
  return read == Wire::Read::closed;
}

}  // namespace Platform::Xpc
