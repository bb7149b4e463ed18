#pragma once
// Real file systems for tests, made inside a private mount namespace: an XFS file system
// with reflinks and a btrfs that compresses what it writes, each in an image file mounted
// through a loop device, and tmpfs mounts.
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

/// `cp --reflink=always from to`: true when the copy shares all of its blocks.
bool reflinkCopy(const std::string& from, const std::string& to);

}  // namespace Testing
