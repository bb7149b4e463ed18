#pragma once
// Tells a read error of a vanished volume from a file's own: remembers, for every device
// a duplicate run meets, which volume it is (unless it is the boot volume or a system
// volume), and after a failed read asks whether that volume is still mounted under the
// same device, watching a short grace time for errors that hint at a vanished device.
// The first volume found gone is the run's lost disk.
//
// One watch serves one run and may be called from several threads at once. Its lock
// guards only its map and lost disk; no probe is asked while it is held.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "diskscan/LostDisk.h"
#include "platform/Date.h"
#include "platform/Mutex.h"

namespace DiskScanKit {

class VolumeWatch {
 public:
  /// The file-system questions the watch asks, each replaceable.
  struct Probe {
    /// Where the file system holding a path is mounted.
    std::function<std::optional<std::string>(const std::string& path)> mountPoint;
    /// The device mounted at a mount point (the last such mount of the table).
    std::function<std::optional<std::int32_t>(const std::string& point)> mountedDevice;
    /// lstat of a path.
    std::function<std::optional<struct stat>(const std::string& path)> file;
    /// The volume UUID of the volume at a path.
    std::function<std::optional<std::string>(const std::string& path)> volumeID;
    /// The source of a non-local mount at a mount point; absent for a local one.
    std::function<std::optional<std::string>(const std::string& point)> share;
    /// How long, in seconds, a suspicious read error is watched, and the pause between looks.
    double grace = 2.0;
    double step = 0.1;
    /// The clock of the grace time (seconds) and the pause itself.
    Platform::MonotonicClock now;
    std::function<void(double seconds)> sleep;

    /// The system's answers.
    static Probe live();
  };

  VolumeWatch(Probe probe, std::function<bool()> isCancelled);
  VolumeWatch(const VolumeWatch&) = delete;
  VolumeWatch& operator=(const VolumeWatch&) = delete;

  /// A lost disk when the search root is missing because the volume under "/Volumes/"
  /// that should hold it is not mounted.
  std::optional<LostDisk> checkRoot(const std::string& root);
  /// Remembers the volume of `device`, on which the file at `path` was met (once per device).
  void note(std::int32_t device, const std::string& path);
  /// After a failed read of a file on `device` with `error` (an errno): the lost disk,
  /// when one is recorded or the file's volume is found gone.
  std::optional<LostDisk> fileFailed(std::int32_t device, int error);
  /// After a failed lstat of `path` with `error`: the recorded lost disk, else what
  /// checking the watched volume that holds the path finds.
  std::optional<LostDisk> pathFailed(const std::string& path, int error);

  /// The device of the watched volume recorded as the lost disk; absent while none is
  /// lost, and for a root found missing at the start (no device of it was met).
  std::optional<std::int32_t> lostDevice();

  /// Whether a volume is mounted exactly at `path`.
  static bool isMounted(const std::string& path, const Probe& probe);
  /// Whether `error` hints at a vanished device or an unreachable share.
  static bool isDeviceError(int error);

 private:
  struct Volume {
    std::string mountPoint;
    std::string name;
    std::int32_t device = 0;
    std::optional<std::string> id;
    std::optional<std::string> share;
  };

  std::optional<Volume> watchedVolume(const std::string& path);
  std::optional<LostDisk> check(const Volume& volume, int error);
  LostDisk lose(const LostDisk& disk, std::optional<std::int32_t> device);
  LostDisk lost(const Volume& volume);

  const Probe probe_;
  const std::function<bool()> isCancelled_;
  Platform::Mutex lock_;
  std::unordered_map<std::int32_t, std::optional<Volume>> volumes_ KELVRA_GUARDED_BY(lock_);
  std::optional<LostDisk> lostDisk_ KELVRA_GUARDED_BY(lock_);
  std::optional<std::int32_t> lostDevice_ KELVRA_GUARDED_BY(lock_);
};

}  // namespace DiskScanKit
