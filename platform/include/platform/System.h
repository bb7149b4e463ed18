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

/// The number of CPUs the calling thread may run on (its affinity, which the threads it
/// starts inherit), at least 1; stands in for NSProcessInfo's activeProcessorCount. Unlike
/// std::thread::hardware_concurrency(), it heeds taskset, cpusets and containers.
int usableProcessorCount();

/// Names the calling thread (cut to 15 bytes). Failures are ignored: a name is a debugging aid.
void nameCurrentThread(std::string_view name);

}  // namespace Platform
