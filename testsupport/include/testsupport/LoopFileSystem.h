#pragma once
// Real file systems for tests, made inside a private mount namespace: an XFS file system
// with reflinks, a btrfs that compresses what it writes and the kinds of volume a user's
// folders may lie on, each in an image file mounted through a loop device, and tmpfs mounts.
// Everything mounted goes with the namespace (the loop device is freed on unmount).
#include <string>
#include <vector>

namespace Testing {

/// Runs `argv` (argv[0] an absolute path or a name found on PATH) with its output thrown
/// away; returns its exit status, or -1 when it could not be run or died.
int runProgram(const std::vector<std::string>& argv);

/// Makes an XFS file system with reflinks in a fresh sparse image file `image` and mounts
/// it at the existing folder `point`. Call it in a private mount namespace. False with
/// the reason in `why` when mkfs.xfs is missing or making or mounting is refused.
bool mountReflinkXfs(const std::string& image, const std::string& point, std::string* why);

/// Makes a btrfs file system in a fresh sparse image file `image` and mounts it at the
/// existing folder `point` with every write compressed (compress-force=zlib). Call it in a
/// private mount namespace. False with the reason in `why` when mkfs.btrfs is missing or
/// making or mounting is refused.
bool mountCompressedBtrfs(const std::string& image, const std::string& point, std::string* why);

/// Mounts the XFS image `image` (made by `mountReflinkXfs`) again at `point`.
bool mountImage(const std::string& image, const std::string& point);

/// Mounts a small tmpfs at `point`.
bool mountTmpfs(const std::string& point);

/// A kind of volume that a user's folders may lie on.
struct VolumeKind {
  std::string name;               // for messages
  std::vector<std::string> mkfs;  // the program and its options; empty for tmpfs
  std::string package;            // the Debian package of the program
  std::string size;               // of the image
};

/// ext4; ext4, ext3 and ext2 with 128-byte inodes (as mkfs makes for volumes under 512 MB
/// and older volumes have: whole-second times and no birth time); XFS; btrfs; tmpfs.
const std::vector<VolumeKind>& volumeKinds();

/// Makes `kind` in a fresh sparse image file `image` (none for tmpfs) and mounts it at the
/// existing folder `point`. Call it in a private mount namespace. False with the reason in
/// `why` when the program is missing or making or mounting is refused.
bool mountVolume(const VolumeKind& kind, const std::string& image, const std::string& point, std::string* why);

/// `cp --reflink=always from to`: true when the copy shares all of its blocks.
bool reflinkCopy(const std::string& from, const std::string& to);

}  // namespace Testing
