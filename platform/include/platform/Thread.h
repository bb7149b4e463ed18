#pragma once
// Threads with a name and a stack size of their own, for pools whose workers may be
// abandoned (never joined) while blocked in a system call.
#include <cstddef>
#include <functional>
#include <string_view>

namespace Platform {

/// Starts a detached thread that names itself `name` (cut to 15 bytes) and runs `body`,
/// with a stack of `stackSize` bytes (raised to the system's minimum when smaller).
/// Returns false, with `body` never run, when the system refuses to start it.
bool startDetachedThread(std::string_view name, std::size_t stackSize, std::function<void()> body);

}  // namespace Platform
