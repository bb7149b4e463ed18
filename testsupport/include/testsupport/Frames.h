#pragma once
// A raw peer of a Unix socket, for tests that speak to a listener without its client: the
// wire's frames read, and bytes sent with a control message (credentials, descriptors).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Testing {

/// Reads one length-prefixed frame from the socket `fd`, blocking (a watchdog bounds it):
/// its body, or absent once the connection ended first.
std::optional<std::string> nextFrame(int fd);

/// Sends `bytes` on `fd` with one SOL_SOCKET control message of `type` (SCM_CREDENTIALS,
/// SCM_RIGHTS) holding the `size` bytes at `data`, at most a ucred's; true when all went.
bool sendWithControl(int fd, std::string_view bytes, int type, const void* data, std::size_t size);

}  // namespace Testing
