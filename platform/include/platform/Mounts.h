#pragma once
// The mount table. Stands in for getfsstat and statfs's f_mntonname / f_mntfromname /
// MNT_LOCAL: on Linux the table is /proc/self/mountinfo (this process's mount
// namespace), a mount's device is its major:minor (the number stat reports as st_dev;
// f_fsid is never used), and a file's mount is found by statx(STATX_MNT_ID), so bind
// mounts and stacked mounts at one point are told apart. What differs from macOS:
//  - "local" means the file-system type is not one of the network file systems
//    (`isNetworkType`); Linux has no MNT_LOCAL flag;
//  - a mount's source is the mountinfo source field ("/dev/sda1", "server:/export",
//    "//server/share", "tmpfs"), escapes undone.
// All functions are safe from any thread; nothing is cached, every call reads anew.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Mounts {

/// One line of the mount table.
struct Mount {
  std::uint64_t id = 0;        ///< the mount's id (statx's stx_mnt_id)
  std::uint64_t parentID = 0;  ///< the id of the mount it sits on
  dev_t device = 0;            ///< makedev(major, minor): what lstat reports as st_dev below it
  std::string root;            ///< the folder of the file system mounted here ("/" unless a bind mount)
  std::string point;           ///< where it is mounted
  std::string type;            ///< file-system type ("ext4", "nfs4", "fuse.sshfs")
  std::string source;          ///< what is mounted
  bool isLocal = true;         ///< false for network file systems
  friend bool operator==(const Mount&, const Mount&) = default;
};

/// Decodes the text of a mountinfo file, lines in order. Lines that do not have the
/// fields of a mount are skipped; octal escapes (\040 and the like) are undone.
std::vector<Mount> parse(std::string_view text);

/// The mount table of this process, in the order the system lists it (parents before the
/// mounts on them, later mounts at one point after earlier ones). Empty when it cannot
/// be read.
std::vector<Mount> current();

/// True for file systems whose data lives on another machine (NFS, SMB, AFS, Ceph, ...).
bool isNetworkType(std::string_view type);

/// The id of the mount that holds `path` (links not followed), or absent when the path
/// cannot be examined.
std::optional<std::uint64_t> mountID(const std::string& path);

/// The id of the mount that holds the entry `name` of the open folder `folder` (links not
/// followed; "" for the folder itself): unique for the system's life where the kernel
/// tells it (STATX_MNT_ID_UNIQUE, Linux 6.8), else the table's id, which a later mount
/// may take again. Absent when the entry cannot be examined.
std::optional<std::uint64_t> uniqueID(int folder, const char* name);

/// A mount below a folder: where it lies, relative to the folder, and its `uniqueID`.
struct MountBelow {
  std::string point;  ///< no leading "/" ("Card", "Shared/Photos")
  std::uint64_t id = 0;
  friend bool operator==(const MountBelow&, const MountBelow&) = default;
};

/// The mounts that can be seen below the folder `folder` (a path, links in it followed),
/// each point once with the id of the mount seen there (the topmost where several are
/// stacked), parents before the mounts below them. Empty when there are none or the
/// folder or the table cannot be read.
std::vector<MountBelow> below(const std::string& folder);

/// Where the file system that holds `path` is mounted (links not followed), or absent
/// when the path cannot be examined or its mount is not in the table.
std::optional<std::string> mountPoint(const std::string& path);

/// The UUID of the file system that holds `path` (links not followed), as its superblock
/// names it ("adb29ee1-15d0-4253-a5fe-22db39d8ba22"). Stands in for the volume UUID
/// resource value: read with libblkid from the block device the mount's source names, so
/// it is absent for file systems without one (tmpfs, network shares), where the device
/// cannot be read, and where the path cannot be examined.
std::optional<std::string> volumeUUID(const std::string& path);

/// A device number as the signed 32-bit value that the libraries carry. The kernel's
/// device numbers have 32 bits (12 for the major, 20 for the minor), so the value keeps
/// every bit; `fromDeviceNumber` gives st_dev back.
std::int32_t deviceNumber(dev_t device);
dev_t fromDeviceNumber(std::int32_t device);

}  // namespace Platform::Mounts
