#pragma once
// Framed reads and writes on a connected socket, shared by both ends of a connection.
#include <string>
#include <string_view>

namespace Platform::Xpc::Wire {

enum class Read { frame, closed, tooLarge, failed, timedOut };

/// Reads one length-prefixed body into `body`. `patience` below 0 waits for good.
Read readFrame(int fd, std::string& body, double patience);

/// Writes all of `bytes` (no SIGPIPE); false when the peer went or the write failed.
bool writeAll(int fd, std::string_view bytes);

}  // namespace Platform::Xpc::Wire
