#pragma once
// The injection point of the scanner's stall detection, for the library's tests: the
// clock on which a folder's last sign of progress and the stall test are measured. A run
// reads the clock installed when it starts.
#include <functional>

namespace DiskScanKit::DiskScannerHooks {

struct Hooks {
  /// Seconds on a monotonic clock (default: CLOCK_MONOTONIC). The supervisor still looks
  /// for stalled folders once a second of real time.
  std::function<double()> clock = {};
};

/// Installs `hooks` for the scans that start from now on (absent ones keep the defaults).
void install(Hooks hooks);
/// Back to the defaults.
void reset();

}  // namespace DiskScanKit::DiskScannerHooks
