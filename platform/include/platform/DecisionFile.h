#pragma once
// Opening and reading the small files that a privileged decision rests on (Info.plist
// files, launchd property lists) so that a planted link, FIFO, device or huge file can
// neither redirect, hang nor exhaust the reader.
//
// Stands in for open(2) with O_NOFOLLOW_ANY on macOS: on Linux the file is opened with
// openat2(2) and RESOLVE_NO_SYMLINKS, so a symbolic link anywhere in the path refuses it.
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace Platform {

/// An open read-only descriptor with the fstat(2) record taken on it. Closes the
/// descriptor when it goes. Move-only; use from one thread at a time.
class OpenedFile {
 public:
  OpenedFile(FileDescriptor fd, const struct stat& info) : fd_(std::move(fd)), info_(info) {}

  int fd() const { return fd_.get(); }
  const struct stat& info() const { return info_; }

 private:
  FileDescriptor fd_;
  struct stat info_;
};

/// Opens `path` as a plain file: lstat(2) must show a regular file; it is opened
/// read-only, non-blocking and close-on-exec, refusing a symbolic link anywhere in the
/// path; fstat(2) must show a regular file with the device and inode that lstat saw.
/// Absent on any failure (nothing is left open).
std::optional<OpenedFile> openDecisionFile(const std::string& path);

/// The bytes of a plain file and the status record of the file they were read from.
struct DecisionFileContents {
  std::string bytes;
  struct stat info;
};

/// Opens `path` with `openDecisionFile` and reads at most its size in bytes. Absent when
/// it cannot be opened or read, or when it is larger than `limit` bytes.
std::optional<DecisionFileContents> readDecisionFile(const std::string& path, std::size_t limit);

/// Reads the file that `openDecisionFile` opened, the same way: lets a caller judge its
/// owner, kind and size before a byte of it is read.
std::optional<DecisionFileContents> readDecisionFile(const OpenedFile& file, std::size_t limit);

}  // namespace Platform
