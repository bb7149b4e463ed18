#pragma once
// Framed reads and writes on a connected socket, shared by both ends of a connection.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace Platform::Xpc {
class MessageCharge;
}

namespace Platform::Xpc::Wire {

/// `tooLarge`: over maximumMessageSize, or more than the reader's charge could take.
enum class Read { frame, closed, tooLarge, failed, timedOut, wrongSender };

/// How long a read may take and whom its bytes must come from.
struct ReadRules {
  /// Seconds for the whole frame, from the call; below 0 waits for good.
  double patience = -1;
  /// Seconds for the rest of a frame once its first byte arrived; below 0 none.
  double messagePatience = -1;
  /// When not 0, every byte must have been sent by this process: the socket must have
  /// SO_PASSCRED set, so that each chunk carries its sender's credentials.
  pid_t sender = 0;
  /// When set, the body's memory is taken from it as the body grows.
  MessageCharge* charge = nullptr;
};

/// Reads one length-prefixed body into `body`, which grows as bytes arrive rather than
/// to the announced length at once.
Read readFrame(int fd, std::string& body, const ReadRules& rules);
/// The same with `patience` for the whole frame.
Read readFrame(int fd, std::string& body, double patience);

/// Writes all of `bytes` (no SIGPIPE); false when the peer went or the write failed.
bool writeAll(int fd, std::string_view bytes);
/// The same, giving up when the peer has not taken them all by `deadline` (on
/// monotonicNow; below 0 none), so a peer that stopped reading cannot hold the writer.
bool writeAll(int fd, std::string_view bytes, double deadline);

}  // namespace Platform::Xpc::Wire
