/*
 * Decides whether a failed file operation means that a whole disk has gone. `note` records the
 * volume behind each device while it still works; `fileFailed`, `pathFailed` and `checkRoot` later
 * compare that with what is mounted now. The first loss found is kept and handed to later callers
 * of the two failure methods. `lock_` guards the volumes and the loss, and is released before the
 * probe is asked, since a probe can be slow on a failing disk.
 */
#include "diskscan/VolumeWatch.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "platform/Mounts.h"
#include "platform/PathText.h"

namespace DiskScanKit {
namespace {

// The last mount of the live table at `point`.
std::optional<StorageSharing::Mount> lastMountAt(const std::string& point) {
  const std::vector<StorageSharing::Mount> mounts = StorageSharing::Mount::current();
  for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
    if (at->point == point) return *at;
  return std::nullopt;
}

// Splits the time into whole seconds and nanoseconds: 2.5 becomes 2 and 500000000. nanosleep
// writes the time left back into `pause`, so a sleep cut short by a signal goes on instead of
// starting over.
void sleepFor(double seconds) {
  timespec pause{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

VolumeWatch::Probe VolumeWatch::Probe::live() {
  Probe probe;
  probe.mountPoint = [](const std::string& path) { return Platform::Mounts::mountPoint(path); };
  probe.mountedDevice = [](const std::string& point) -> std::optional<std::int32_t> {
    const auto mount = lastMountAt(point);
    return mount ? mount->device : std::nullopt;
  };
  // lstat looks at a link itself, so a link whose target is gone still counts as present.
  probe.file = [](const std::string& path) -> std::optional<struct stat> {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
  };
  probe.volumeID = [](const std::string& path) { return Platform::Mounts::volumeUUID(path); };
  probe.share = [](const std::string& point) -> std::optional<std::string> {
    const auto mount = lastMountAt(point);
    if (!mount || mount->isLocal) return std::nullopt;
    return mount->source;
  };
  probe.now = Platform::monotonicNow;
  probe.sleep = sleepFor;
  return probe;
}

VolumeWatch::VolumeWatch(Probe probe, std::function<bool()> isCancelled)
    : probe_(std::move(probe)), isCancelled_(std::move(isCancelled)) {}

// Errors that point to the device or the server behind it. ENOENT, for one, is not among them, as
// it concerns a single path.
bool VolumeWatch::isDeviceError(int error) {
  static constexpr std::array<int, 10> errors = {EIO,       ENXIO,    ENODEV,      ETIMEDOUT, ENOTCONN,
                                                 ESTALE,    ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH};
  return std::find(errors.begin(), errors.end(), error) != errors.end();
}

// Needs a device at `path` itself that differs from its parent's. A parent that has no device in
// the probe counts as different.
bool VolumeWatch::isMounted(const std::string& path, const Probe& probe) {
  const auto device = probe.mountedDevice(path);
  if (!device) return false;
  const std::string parent = Platform::PathText::deletingLastPathComponent(path);
  const auto parentDevice = probe.mountedDevice(parent.empty() ? std::string(1, '/') : parent);
  return !parentDevice || *parentDevice != *device;
}

// Call it while the volume is still there, as its name, UUID and share cannot be asked for later.
// The root volume, those below /System/Volumes/ and a device that does not match its mount point
// are stored without a volume, so they are neither watched nor probed again.
void VolumeWatch::note(std::int32_t device, const std::string& path) {
  {
    Platform::MutexLock hold(lock_);
    if (volumes_.count(device)) return;
  }
  std::optional<Volume> volume;
  const auto point = probe_.mountPoint(path);
  if (point && *point != "/" && !startsWith(*point, "/System/Volumes/") && probe_.mountedDevice(*point) == device) {
    std::string name = Platform::PathText::lastPathComponent(*point);
    if (name.empty()) name = *point;
    volume = Volume{*point, name, device, std::nullopt, probe_.share(*point)};
    if (!volume->share) volume->id = probe_.volumeID(*point);
  }
  Platform::MutexLock hold(lock_);
  // Another thread may have noted the same device while the lock was released.
  volumes_.try_emplace(device, std::move(volume));  // the first entry stays
}

std::optional<VolumeWatch::Volume> VolumeWatch::watchedVolume(const std::string& path) {
  Platform::MutexLock hold(lock_);
  const Volume* best = nullptr;
  for (const auto& [device, volume] : volumes_) {
    if (!volume) continue;
    // The closing "/" keeps /Volumes/Disk from matching /Volumes/Disk2/a. Of nested volumes the
    // longest mount point wins, as it is the one that holds the path.
    std::string prefix = volume->mountPoint;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    if (startsWith(path, prefix) && (!best || volume->mountPoint.size() > best->mountPoint.size())) best = &*volume;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Only the first loss is stored, with its device; a caller reporting another disk gets the first
// one back.
LostDisk VolumeWatch::lose(const LostDisk& disk, std::optional<std::int32_t> device) {
  Platform::MutexLock hold(lock_);
  if (!lostDisk_) {
    lostDisk_ = disk;
    lostDevice_ = device;
  }
  return *lostDisk_;
}

// Absent before a loss, and also after one found by `checkRoot`, which knows no device.
std::optional<std::int32_t> VolumeWatch::lostDevice() {
  Platform::MutexLock hold(lock_);
  return lostDevice_;
}

LostDisk VolumeWatch::lost(const Volume& volume) {
  return lose(LostDisk{volume.name, volume.mountPoint, false, volume.id, volume.share}, volume.device);
}

// A volume no longer mounted with its old device is lost, whatever the error. If it is still
// mounted, an ordinary error belongs to the file alone. A device error may come before the unmount
// shows in the table, so the volume is then looked at every `step` until `grace` has run out.
std::optional<LostDisk> VolumeWatch::check(const Volume& volume, int error) {
  if (probe_.mountedDevice(volume.mountPoint) != volume.device) return lost(volume);
  if (!isDeviceError(error)) return std::nullopt;
  const double deadline = probe_.now() + probe_.grace;
  while (probe_.now() < deadline) {
    if (isCancelled_ && isCancelled_()) return std::nullopt;
    {
      Platform::MutexLock hold(lock_);
      // Another thread has settled it, so waiting on is pointless.
      if (lostDisk_) return lostDisk_;
    }
    probe_.sleep(probe_.step);
    if (probe_.mountedDevice(volume.mountPoint) != volume.device) return lost(volume);
  }
  return std::nullopt;
}

std::optional<LostDisk> VolumeWatch::fileFailed(std::int32_t device, int error) {
  std::optional<Volume> volume;
  {
    Platform::MutexLock hold(lock_);
    if (lostDisk_) return lostDisk_;
    const auto at = volumes_.find(device);
    if (at == volumes_.end() || !at->second) return std::nullopt;
    // Copied so that `check`, which takes `lock_` itself, runs without it.
    volume = at->second;
  }
  return check(*volume, error);
}

// For a failure where only the path is known: the volume is found by its mount point instead of
// its device.
std::optional<LostDisk> VolumeWatch::pathFailed(const std::string& path, int error) {
  {
    Platform::MutexLock hold(lock_);
    if (lostDisk_) return lostDisk_;
  }
  const auto volume = watchedVolume(path);
  return volume ? check(*volume, error) : std::nullopt;
}

// Covers a search root whose disk was gone before anything was noted. For /Volumes/Disk/Photos the
// point is /Volumes/Disk; if that is mounted, only the folder is missing and no disk is lost.
std::optional<LostDisk> VolumeWatch::checkRoot(const std::string& root) {
  if (probe_.file(root)) return std::nullopt;
  const std::vector<std::string> parts = Platform::PathText::nonEmptyComponents(root);
  if (parts.size() < 2 || parts[0] != "Volumes") return std::nullopt;
  std::string point = "/Volumes/";
  point.append(parts[1]);
  if (isMounted(point, probe_)) return std::nullopt;
  return lose(LostDisk{parts[1], point, true, std::nullopt, std::nullopt}, std::nullopt);
}

}  // namespace DiskScanKit
