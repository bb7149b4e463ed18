/*
 * Tests how a volume watch tells a lost disk from an ordinary file error, and how paths are
 * carried over once the disk is mounted elsewhere. Most tests use a made World whose probe answers
 * from maps and whose clock moves only in the watch's pauses, so they need no real disk and no
 * waiting. The usual course is to note a device while its volume is mounted, change the World,
 * then report a failure. A watch that has found a lost disk keeps answering with it, so checks
 * that expect none come first or use a fresh watch.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <map>
#include <set>
#include <thread>

#include "SharingTestSupport.h"
#include "diskscan/PathMove.h"
#include "diskscan/VolumeWatch.h"
#include "platform/Mounts.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using DiskScanKit::LostDisk;
using DiskScanKit::PathMove;
using DiskScanKit::VolumeWatch;
using Mount = DiskScanKit::StorageSharing::Mount;

// A made system: mounts by point with their devices, volume UUIDs and shares, the paths
// that exist, and a clock that only the watch's pauses move.
struct World {
  std::map<std::string, std::int32_t> devices;
  std::map<std::string, std::string> ids, shares;
  std::set<std::string> files;
  std::atomic<int> deviceAsks = 0, pointAsks = 0;  // the probe may be asked from several threads
  double clock = 0;
  std::function<void()> onPause;

  // The functions hold `this` and read the maps at each ask, so erasing an entry of `devices`
  // unmounts the volume for a watch that already exists, and the World has to outlive the watch. A
  // grace of 2.0 at the default step of 0.25 gives eight pauses; a quarter is exact in binary, so
  // their sum is too.
  VolumeWatch::Probe probe(double step = 0.25) {
    VolumeWatch::Probe p;
    p.mountPoint = [this](const std::string& path) -> std::optional<std::string> {
      ++pointAsks;
      std::optional<std::string> best;
      // The longest mount point containing the path wins: "/Volumes/Ext/c" lies below both "/" and
      // "/Volumes/Ext" and gets the second. The added slash keeps "/Volumes/Extra" out of
      // "/Volumes/Ext"; "/" needs its own test because no path here starts with "//".
      for (const auto& [point, device] : devices)
        if ((point == "/" || path == point || path.rfind(point + "/", 0) == 0) && (!best || point.size() > best->size()))
          best = point;
      return best;
    };
    p.mountedDevice = [this](const std::string& point) -> std::optional<std::int32_t> {
      ++deviceAsks;
      const auto at = devices.find(point);
      return at == devices.end() ? std::nullopt : std::optional(at->second);
    };
    p.file = [this](const std::string& path) -> std::optional<struct stat> {
      if (!files.count(path)) return std::nullopt;
      return std::optional<struct stat>(std::in_place);
    };
    const auto lookup = [](std::map<std::string, std::string>& table) {
      return [&table](const std::string& key) -> std::optional<std::string> {
        const auto at = table.find(key);
        return at == table.end() ? std::nullopt : std::optional(at->second);
      };
    };
    p.volumeID = lookup(ids);
    p.share = lookup(shares);
    p.grace = 2.0;
    p.step = step;
    p.now = [this] { return clock; };
    p.sleep = [this](double seconds) {
      clock += seconds;
      if (onPause) onPause();
    };
    return p;
  }

  // The boot volume, a system volume, an external disk and a share.
  World() {
    devices = {{"/", 1}, {"/System/Volumes/Data", 2}, {"/Volumes/Ext", 3}, {"/Volumes/Share", 4}};
    // The share has an entry here although `share` below expects no UUID, so a watch that reported
    // it would fail the comparison.
    ids = {{"/", "BOOT"}, {"/Volumes/Ext", "UUID-3"}, {"/Volumes/Share", "never read"}};
    shares = {{"/Volumes/Share", "//server/share"}};
  }
  World(const World&) = delete;  // its probes point at it
};

// What a watch must report for devices 3 and 4. The flag is false for a volume noted while it was
// mounted; checkRoot gives true for one that is missing from the start.
const LostDisk ext{"Ext", "/Volumes/Ext", false, "UUID-3", std::nullopt};
const LostDisk share{"Share", "/Volumes/Share", false, std::nullopt, "//server/share"};

TEST(VolumeWatch, OnlyVolumesOtherThanTheSystemsAreWatched) {
  World world;
  VolumeWatch watch(world.probe(), {});
  watch.note(1, "/Users/me/a");
  watch.note(2, "/System/Volumes/Data/b");
  watch.note(3, "/Volumes/Ext/c");
  watch.note(3, "/Volumes/Ext/d");  // a device is probed once
  watch.note(4, "/Volumes/Share/e");
  watch.note(9, "/Volumes/Ext/f");  // the volume there has another device
  // Six notes make five asks, as the second note of device 3 needs none.
  EXPECT_EQ(world.pointAsks, 5);
  world.devices.clear();
  EXPECT_EQ(watch.fileFailed(1, EIO), std::nullopt);
  EXPECT_EQ(watch.fileFailed(2, EIO), std::nullopt);
  EXPECT_EQ(watch.fileFailed(9, EIO), std::nullopt);
  // Comes after the empty answers, because from here on this watch would give the share for the
  // other devices too. The missing mount decides, not EACCES, which on a present volume is the
  // file's own error.
  EXPECT_EQ(watch.fileFailed(4, EACCES), share);
  World mounted;
  VolumeWatch local(mounted.probe(), {});
  local.note(3, "/Volumes/Ext/c");
  mounted.devices.erase("/Volumes/Ext");
  EXPECT_EQ(local.fileFailed(3, ENOENT), ext) << "gone: lost whatever the error";
}

// The count of device asks shows how long the watch waited. A failure costs one ask; a device
// error on an unchanged volume adds one after each pause, up to 2.0 / 0.25 = 8.
TEST(VolumeWatch, ReadErrorsOnAVolumeThatIsStillThere) {
  struct Case {
    const char* what;
    int error;
    int changeAtPause;      // the device at the mount point changes at this pause (0: never)
    int cancelAfterAsks;    // the run is cancelled once asked this often (0: never)
    std::optional<LostDisk> expected;
    int deviceAsks;
  };
  const std::vector<Case> cases = {
      {"the file's own error", EACCES, 0, 0, std::nullopt, 1},
      {"a device error watched for the grace time", EIO, 0, 0, std::nullopt, 1 + 8},
      {"the device changes while watched", ESTALE, 3, 0, ext, 1 + 3},
      {"cancelled while watched", EIO, 0, 2, std::nullopt, 1 + 2},
  };
  for (const Case& c : cases) {
    World world;
    int pauses = 0, cancelAsks = 0;
    world.onPause = [&] {
      // The first pause counts as 1, so a case with 0 never matches. Device 33 in place of 3 means
      // that another volume stands at the mount point, which is a loss just as an empty mount
      // point is.
      if (++pauses == c.changeAtPause) world.devices["/Volumes/Ext"] = 33;
    };
    // With a limit of 2 the answer is false twice, then true, so two more device asks follow the
    // first one before the watch gives up without a loss.
    VolumeWatch watch(world.probe(0.25), [&] { return c.cancelAfterAsks && ++cancelAsks > c.cancelAfterAsks; });
    watch.note(3, "/Volumes/Ext/file");
    // Drops the asks made by note, which has to compare the device as well.
    world.deviceAsks = 0;
    EXPECT_EQ(watch.fileFailed(3, c.error), c.expected) << c.what;
    EXPECT_EQ(world.deviceAsks, c.deviceAsks) << c.what;
  }
}

// A watch that met the external disk (device 3) and another one (device 5), both gone since.
std::unique_ptr<VolumeWatch> watchOfTwoGoneVolumes(World& world) {
  // Both notes must come before the mounts are erased, since a device that is not the one at its
  // mount point is not watched. The World has to live as long as the returned watch.
  world.devices["/Volumes/Other"] = 5;
  auto watch = std::make_unique<VolumeWatch>(world.probe(), nullptr);
  watch->note(3, "/Volumes/Ext/a");
  watch->note(5, "/Volumes/Other/b");
  world.devices.erase("/Volumes/Ext");
  world.devices.erase("/Volumes/Other");
  return watch;
}

// Once `ext` is lost, the device or path in a later question no longer matters: device 5, a path
// on the other volume and a root that was never noted all give `ext`.
TEST(VolumeWatch, EveryCallerReceivesTheFirstLostDisk) {
  Testing::Watchdog watchdog(60);
  World world;
  const auto watch = watchOfTwoGoneVolumes(world);
  ASSERT_EQ(watch->fileFailed(3, EIO), ext);
  EXPECT_EQ(watch->fileFailed(5, EIO), ext);
  EXPECT_EQ(watch->pathFailed("/Volumes/Other/b", ENOENT), ext);
  EXPECT_EQ(watch->checkRoot("/Volumes/Gone/x"), ext);

  // Threads that find two volumes gone at once agree on one of them.
  World both;
  const auto shared = watchOfTwoGoneVolumes(both);
  // Releases the four threads together so that their calls can overlap. Even ones report device 5
  // and odd ones device 3, so either disk may win. Each writes its own element, which needs no
  // lock.
  std::latch start(4);
  std::vector<std::optional<LostDisk>> found(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      found[i] = shared->fileFailed(i % 2 ? 3 : 5, ENOENT);
    });
  for (auto& t : threads) t.join();
  // Without this, four empty answers would pass as agreement.
  ASSERT_TRUE(found[0]);
  for (const auto& disk : found) EXPECT_EQ(disk, found[0]);
}

// A path in inner lies below both mount points. Matched to /Volumes/Ext, which is still mounted,
// its failure would look like a plain missing file and the loss of inner would go unseen.
TEST(VolumeWatch, APathFindsTheDeepestWatchedVolume) {
  World world;
  world.devices["/Volumes/Ext/inner"] = 6;
  VolumeWatch watch(world.probe(), {});
  watch.note(3, "/Volumes/Ext/a");
  watch.note(6, "/Volumes/Ext/inner/b");
  world.devices.erase("/Volumes/Ext/inner");
  EXPECT_EQ(watch.pathFailed("/Volumes/Ext", ENOENT), std::nullopt) << "the mount point itself lies in no volume";
  EXPECT_EQ(watch.pathFailed("/Volumes/Ext/a", ENOENT), std::nullopt) << "/Volumes/Ext is still there";
  EXPECT_EQ(watch.pathFailed("/Volumes/Ext/inner/b", ENOENT),
            (LostDisk{"inner", "/Volumes/Ext/inner", false, std::nullopt, std::nullopt}));
}

// checkRoot works without an earlier note. A missing root counts as a lost disk when nothing is
// mounted at its folder directly below /Volumes, and that folder names the disk: "Backup" for
// "/Volumes/Backup/Photos".
TEST(VolumeWatch, ARootThatIsMissing) {
  World world;
  world.files = {"/Volumes/Ext/here"};
  struct Case {
    const char* root;
    std::optional<LostDisk> expected;
  };
  const std::vector<Case> cases = {
      {"/Volumes/Ext/here", std::nullopt},
      {"/Volumes/Ext/gone", std::nullopt},  // the folder is missing, the disk is not
      {"/Users/me/gone", std::nullopt},
      {"/Volumes", std::nullopt},
      {"/Volumes/Backup/Photos", LostDisk{"Backup", "/Volumes/Backup", true, std::nullopt, std::nullopt}},
  };
  // Each root gets a new watch, so that a loss found for one is not the answer for the next.
  for (const Case& c : cases) EXPECT_EQ(VolumeWatch(world.probe(), {}).checkRoot(c.root), c.expected) << c.root;
  world.devices["/Volumes/Backup"] = 7;  // the disk is there, the folder is not
  EXPECT_EQ(VolumeWatch(world.probe(), {}).checkRoot("/Volumes/Backup/Photos"), std::nullopt);
}

TEST(VolumeWatch, DeviceErrors) {
  for (int error : {EIO, ENXIO, ENODEV, ETIMEDOUT, ENOTCONN, ESTALE, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH})
    EXPECT_TRUE(VolumeWatch::isDeviceError(error)) << error;
  for (int error : {0, EACCES, ENOENT, EPERM, ELOOP}) EXPECT_FALSE(VolumeWatch::isDeviceError(error)) << error;
}

// A move covers its source and what follows it after a slash. "/Volumes/AB/x" begins with the same
// letters as "/Volumes/A" but lies in another folder, so it stays as it is.
TEST(PathMove, RewritesPathsBelowItsSource) {
  const PathMove move{"/Volumes/A", "/Volumes/B"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Volumes/A", "/Volumes/B"},
      {"/Volumes/A/x/y", "/Volumes/B/x/y"},
      {"/Volumes/A/", "/Volumes/B/"},
      {"/Volumes/AB/x", "/Volumes/AB/x"},
      {"/Volumes", "/Volumes"},
  };
  for (const auto& [path, moved] : cases) {
    EXPECT_EQ(move.apply(path), moved) << path;
    EXPECT_EQ(move.covers(path), path != moved) << path;
  }
  EXPECT_EQ((PathMove{"/Volumes/A/", "/Volumes/B/"}).apply("/Volumes/A/x"), "/Volumes/B/x");
}

// The disk with UUID MINE has gone from /Volumes/Old to /Volumes/New, and another disk has taken
// its old place. A known UUID or share outweighs the place; with neither, whatever is mounted at
// the old place is accepted.
TEST(LostDisk, WhereADiskIsMountedNow) {
  const std::vector<Mount> table = {
      {"/", true, "/dev/vda", 1},
      {"/Volumes/Old", true, "/dev/sdb1", 2},
      {"/mnt/disk", true, "/dev/sdc1", 3},
      {"/Volumes/Elsewhere", false, "//server/share", 4},
      {"/Volumes/New", true, "/dev/sdd1", 5},
  };
  const std::map<std::string, std::string> uuids = {{"/Volumes/Old", "OTHER"}, {"/mnt/disk", "OUTSIDE"},
                                                    {"/Volumes/New", "MINE"}};
  const auto uuidOf = [&](const std::string& point) -> std::optional<std::string> {
    const auto at = uuids.find(point);
    return at == uuids.end() ? std::nullopt : std::optional(at->second);
  };
  struct Case {
    const char* what;
    LostDisk disk;
    std::optional<std::string> point;
  };
  const std::vector<Case> cases = {
      {"its UUID elsewhere below /Volumes", {"Old", "/Volumes/Old", false, "MINE", {}}, "/Volumes/New"},
      {"its UUID only outside /Volumes", {"Old", "/Volumes/Old", false, "OUTSIDE", {}}, std::nullopt},
      {"same place, same UUID", {"Old", "/Volumes/Old", false, "OTHER", {}}, "/Volumes/Old"},
      {"a share elsewhere", {"Share", "/Volumes/Share", false, {}, "//server/share"}, "/Volumes/Elsewhere"},
      {"not known: only its old place", {"Old", "/Volumes/Old", false, {}, {}}, "/Volumes/Old"},
      {"not known and gone", {"Gone", "/Volumes/Gone", false, {}, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto mount = c.disk.mountNow(table, uuidOf);
    EXPECT_EQ(mount ? std::optional(mount->point) : std::nullopt, c.point) << c.what;
  }
  EXPECT_EQ((LostDisk{"Old", "/Volumes/Old", false, {}, {}}).mounted("/x").mountPoint, "/x");
}


// The child's exit code tells which step failed: 10 to 13 for the preparation, 20 to 25 for the
// watch and the lost disk. The mounts are made in the child's own namespace, away from the
// machine's.
TEST(VolumeWatch, ADiskUnmountedDuringARunIsLost) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  const Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root");
  const int status = Testing::inChild([&root] {
    if (!Testing::enterPrivateMountNamespace() || !SharingTests::privateVolumesFolder(root)) return 10;
    if (::mkdir("/Volumes/Card", 0755) != 0 || !Testing::mountTmpfs("/Volumes/Card")) return 11;
    if (!SharingTests::writeData("/Volumes/Card/photo", 5000)) return 12;
    struct stat status {};
    if (::lstat("/Volumes/Card/photo", &status) != 0) return 13;
    const std::int32_t device = Platform::Mounts::deviceNumber(status.st_dev);
    VolumeWatch watch(VolumeWatch::Probe::live(), {});
    if (watch.checkRoot("/Volumes/Card")) return 20;
    watch.note(device, "/Volumes/Card/photo");
    if (watch.fileFailed(device, EACCES)) return 21;
    if (::umount("/Volumes/Card") != 0) return 22;
    const LostDisk lost{"Card", "/Volumes/Card", false, std::nullopt, std::nullopt};
    if (watch.fileFailed(device, EIO) != lost) return 23;
    // A tmpfs has no UUID: it is not known, and found again only at its old place.
    if (lost.isKnown() || lost.isConnected()) return 24;
    // The new tmpfs is a different, empty file system, yet it is accepted, because without a UUID
    // or share the place is all there is to compare.
    if (!Testing::mountTmpfs("/Volumes/Card") || lost.whereNow() != "/Volumes/Card") return 25;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The same image is mounted twice, so the UUID stays the same while the mount point changes, and
// the disk can be found by it at a place the watch never saw.
TEST(VolumeWatch, ALostDiskFoundAgainAtAnotherMountPoint) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string image = scratch / "backup.img";
  const std::string root = scratch.folder("root");
  EXPECT_CHILD_PASSES(Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !SharingTests::privateVolumesFolder(root)) return 10;
    ::mkdir("/Volumes/Backup", 0755);
    ::mkdir("/Volumes/Backup 1", 0755);
    if (!Testing::mountReflinkXfs(image, "/Volumes/Backup", nullptr)) return SharingTests::refused;
    if (::mkdir("/Volumes/Backup/Photos", 0755) != 0 || !SharingTests::writeData("/Volumes/Backup/Photos/a", 5000))
      return 11;
    const auto uuid = Platform::Mounts::volumeUUID("/Volumes/Backup");
    if (!uuid || uuid->size() != 36) return 12;
    struct stat status {};
    ::lstat("/Volumes/Backup/Photos/a", &status);
    const std::int32_t device = Platform::Mounts::deviceNumber(status.st_dev);

    VolumeWatch watch(VolumeWatch::Probe::live(), {});
    watch.note(device, "/Volumes/Backup/Photos/a");
    if (Testing::runProgram({"umount", "/Volumes/Backup"}) != 0) return 20;
    const auto lost = watch.pathFailed("/Volumes/Backup/Photos/a", ENOENT);
    // An empty answer differs from this disk as well, so `lost` holds a value from here on.
    if (lost != LostDisk{"Backup", "/Volumes/Backup", false, uuid, std::nullopt}) return 21;
    if (lost->isConnected()) return 22;
    // A later run that starts inside the missing disk finds it away.
    if (VolumeWatch(VolumeWatch::Probe::live(), {}).checkRoot("/Volumes/Backup/Photos") !=
        LostDisk{"Backup", "/Volumes/Backup", true, std::nullopt, std::nullopt})
      return 23;

    if (!Testing::mountImage(image, "/Volumes/Backup 1")) return 30;
    const auto now = lost->whereNow();
    if (now != "/Volumes/Backup 1") return 31;
    const PathMove move{lost->mountPoint, *now};
    const std::string moved = move.apply("/Volumes/Backup/Photos/a");
    // The moved path must lead to the real file on the remounted disk, beyond being spelled as
    // expected.
    if (moved != "/Volumes/Backup 1/Photos/a" || ::access(moved.c_str(), F_OK) != 0) return 32;
    return 0;
  }));
}

}  // namespace
