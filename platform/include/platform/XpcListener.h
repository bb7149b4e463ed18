#pragma once
// Stands in for NSXPCListener (a Mach service) and the NSXPCConnection it hands to its
// delegate. On Linux the service is a Unix stream socket at Xpc::socketPath(service),
// or the listening socket a service manager passed by socket activation (LISTEN_PID,
// LISTEN_FDS). Each accepted connection is served on its own thread (its own serial
// queue), one message at a time, until either side closes it. Connections are capped
// per user and in total (the rest are closed at once), a message that has begun must
// arrive whole within a deadline, the memory of the messages being read and decoded is
// capped per user and in total, and every message must come from the process that
// passed the identity check: with SO_PASSCRED each chunk carries its sender's pid, and
// each call carries the token that the listener sent only after the check (see
// XpcMessage.h), so nothing written before the check is ever served. The check also
// requires the caller to live in the listener's own user and pid namespaces, since a
// process of a namespace of its own may name another in the credentials it sends.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "platform/CodeSigning.h"
#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "platform/XpcMessage.h"

namespace Platform::Xpc {

class MessageBudget;

/// An accepted connection as its listener's delegate sees it. Owned by the thread that
/// serves it; the delegate configures it and must not keep it.
class Connection {
 public:
  /// Answers one admitted call with its reply values, or absent to close the connection
  /// without a reply. Called on the connection's thread, one call at a time. `more`
  /// takes memory for building the answer from the call's share of the listener's budget
  /// (see Limits); an answer that cannot have what it needs should be absent.
  using Exported =
      std::function<std::optional<PropertyList::Array>(const Message&, const PropertyList::Allowance& more)>;

  /// The caller's effective user id and process id, from SO_PEERCRED.
  uid_t effectiveUserIdentifier() const { return user_; }

  /// Checked when the connection is resumed: a caller that fails it is closed unserved.
  void setCodeSigningRequirement(std::optional<CodeSigning::Requirement> requirement);
  void setExportedInterface(Interface interface);
  void setExportedObject(Exported exported);
  /// Runs once, on the connection's thread, when a resumed connection ends.
  void setInvalidationHandler(std::function<void()> handler);
  /// Starts serving once the delegate returns true.
  void resume() { resumed_ = true; }

 private:
  friend class Listener;
  Connection(int fd, FileDescriptor pidfd, pid_t pid, uid_t user, double messagePatience, MessageBudget& budget)
      : borrowedSocket_(fd), pidfd_(std::move(pidfd)), pid_(pid), user_(user), messagePatience_(messagePatience),
        budget_(budget) {}
  void serve();
  void serveCalls();

  // The serving thread owns the socket and closes it after the connection ends.
  int borrowedSocket_;
  FileDescriptor pidfd_;
  pid_t pid_;
  uid_t user_;
  double messagePatience_;
  MessageBudget& budget_;  // the listener's, which outlives the connection
  bool resumed_ = false;
  std::optional<std::optional<CodeSigning::Requirement>> requirement_;
  Interface interface_;
  Exported exported_;
  std::function<void()> invalidated_;
};

/// How much one listener serves at once.
struct Limits {
  int connectionsPerUser = 8;   // of one effective user id
  int connections = 64;         // of all users together
  double messagePatience = 10;  // seconds for the rest of a message once its first byte came
  /// Bytes that the messages being read, decoded and answered may hold at once, of one
  /// effective user id and of all together: their frames, what their decoding produces
  /// and what the exported object takes for its answers. A message that would pass
  /// either closes its connection unanswered.
  std::uint64_t messageBytesPerUser = 128ull << 20;
  std::uint64_t messageBytes = 256ull << 20;
};

class Listener {
 public:
  /// Decides whether to accept a new connection and configures it (true to accept).
  /// Called on the new connection's thread.
  using Delegate = std::function<bool(Connection&)>;

  /// Listens for `service`. Takes the inherited socket when LISTEN_PID is this process
  /// and LISTEN_FDS is at least 1 (fd 3; the variables are then cleared). Otherwise
  /// creates the socket folder (mode 0755) when missing, requires it to be a folder owned
  /// by root that no one else may write, removes a stale socket there (never another
  /// kind of file, and not while another process still serves it), binds (mode 0666) and
  /// listens. On failure the errno with the step that failed (EPERM for a folder others
  /// may write, EEXIST for another kind of file at the socket's path, EADDRINUSE while
  /// another process serves it, ENOTSOCK for an inherited descriptor that does not listen).
  static Result<std::unique_ptr<Listener>> forService(std::string_view service);

  /// Callers that fail the requirement are closed before the delegate sees them; an
  /// absent requirement (one that did not parse) admits no one.
  void setConnectionCodeSigningRequirement(std::optional<CodeSigning::Requirement> requirement);
  void setDelegate(Delegate delegate);
  /// Told, on the caller's connection thread, the effective user id of each caller closed
  /// at the identity check (its process gone, another code, or namespaces of its own).
  void setRefusalHandler(std::function<void(uid_t user)> handler) { refused_ = std::move(handler); }
  /// Replaces the default limits; call before `resume`.
  void setLimits(Limits limits) { limits_ = limits; }
  /// Starts accepting, on a thread of its own. Call once, after the two setters. The
  /// accept loop lives as long as the listener and is joined by its destructor, not by
  /// its starter, so it is a plain std::thread: when the system refuses it this throws
  /// std::system_error, as nothing could be served. A connection whose thread is refused
  /// is closed unserved, and the others are still served.
  void resume();

  /// Stops accepting, closes every open connection and waits until their threads ended.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// The socket's path; empty for an inherited socket.
  const std::string& path() const { return path_; }

 private:
  struct Shared;
  Listener(FileDescriptor fd, std::string path);
  void acceptLoop();

  FileDescriptor fd_;
  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::optional<CodeSigning::Requirement> requirement_;
  Delegate delegate_;
  std::function<void(uid_t)> refused_;
  Limits limits_;
  std::unique_ptr<std::thread> acceptor_;
};

}  // namespace Platform::Xpc
