#pragma once
// The wire's frames as a raw peer reads them, for tests that speak to a listener without
// its client.
#include <optional>
#include <string>

namespace Testing {

/// Reads one length-prefixed frame from the socket `fd`, blocking (a watchdog bounds it):
/// its body, or absent once the connection ended first.
std::optional<std::string> nextFrame(int fd);

}  // namespace Testing
