#pragma once
// Stands in for a privileged NSXPCConnection to a Mach service (the client's side). On
// Linux: a connection to Xpc::socketPath(service) whose peer is checked before anything
// is sent. When the peer's executable can be inspected (the client runs as root, or as
// the peer's user), the peer must satisfy the requirement (CodeSigning). When it cannot
// (an ordinary account cannot open a root process's executable, and under socket
// activation the socket's credentials are the service manager's), the client can only
// check that the peer is root and that the socket lies, owned by root, in a folder of
// root's that no one else may write. Nothing is written before the peer has sent the
// connection's token (see XpcMessage.h), which every call then carries. One call at a
// time per connection; not thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "platform/CodeSigning.h"
#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "platform/XpcMessage.h"

namespace Platform::Xpc {

class ClientConnection {
 public:
  /// Connects and checks the peer. On failure the errno: ENOENT or ECONNREFUSED when no
  /// one serves, EPERM when the peer fails the check (also for an absent requirement).
  static Result<ClientConnection> open(std::string_view service,
                                       const std::optional<CodeSigning::Requirement>& requirement);

  /// Waits for the connection's token (first use only), sends one call and waits for its
  /// reply, all within `patience` seconds. Absent when the time runs out, the peer closes
  /// the connection, or the reply is not what `interface` declares for the selector (the
  /// connection is closed then).
  std::optional<PropertyList::Array> call(const Interface& interface, const Message& message, double patience);

  /// The connection's token, waited for within `patience` seconds on first use; absent
  /// when the peer closed the connection first, sent something else, or took too long.
  std::optional<std::string> token(double patience);

  /// Sends bytes as they are (tests send malformed frames with it); false on failure.
  bool sendRaw(std::string_view bytes);

  /// True when the peer closes the connection within `patience` seconds without
  /// sending anything (but the token, when it was not yet read).
  bool closedByPeer(double patience);

  /// Closes the connection (the peer sees it end); further calls fail.
  void invalidate();

 private:
  explicit ClientConnection(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
  std::string token_;  // empty until the peer sent it
};

}  // namespace Platform::Xpc
