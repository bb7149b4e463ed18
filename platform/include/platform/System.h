#pragma once
// Small services of the operating system that every library uses.
#include <string>
#include <string_view>

namespace Platform {

/// The system's text for an error number ("No such file or directory"), from strerror_r.
std::string errorText(int errorNumber);

/// Linux keeps at most 15 bytes of a thread's name; this is the cut (at a UTF-8
/// character boundary) that `nameCurrentThread` applies. The full names stay constants
/// in the code that owns the thread.
std::string osThreadName(std::string_view name);

/// Names the calling thread (cut to 15 bytes). Failures are ignored: a name is a debugging aid.
void nameCurrentThread(std::string_view name);

}  // namespace Platform
