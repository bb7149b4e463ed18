/*
 * Reads folders in bulk and collects the attributes of their entries. A descriptor from one of the
 * open functions goes to readRecords, which fills the caller's buffer with raw getdents64 records;
 * a Record decoded from them goes to attributes with the same folder's descriptor, because its
 * name is resolved relative to that. Opening and reading report errno as a Failure, whereas a
 * failed statx is kept in the entry itself.
 */
#include "platform/BulkDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Dataless.h"

namespace Platform::BulkDirectory {

namespace {

// Object types numbered as the macOS vnode types, of which only the folder matters.
std::uint32_t objectType(std::uint16_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return regularFileType;
    case S_IFDIR: return folderType;
    case S_IFBLK: return 3;
    case S_IFCHR: return 4;
    case S_IFLNK: return 5;
    case S_IFSOCK: return 6;
    case S_IFIFO: return 7;
    default: return 0;
  }
}

// A folder opened for bulk reading, with `flags` besides.
Result<FileDescriptor> openAt(int folder, const char* name, int flags) {
  FileDescriptor fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  if (!fd.valid()) return Failure{errno};
  return fd;
}

}  // namespace

Result<FileDescriptor> openFolder(const char* path) { return openAt(AT_FDCWD, path, 0); }

Result<FileDescriptor> openFolder(int folder, const char* name) { return openAt(folder, name, 0); }

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links earlier in
// the path are still followed.
Result<FileDescriptor> openFolderItself(const char* path) { return openAt(AT_FDCWD, path, O_NOFOLLOW); }

Result<FileDescriptor> openFolderItself(int folder, const char* name) { return openAt(folder, name, O_NOFOLLOW); }

// Returns the number of bytes filled, with 0 at the end of the folder. The descriptor keeps the
// position, so repeated calls continue the listing.
Result<std::size_t> readRecords(int fd, char* buffer, std::size_t size) {
  if (Dataless::refusesRead(fd)) return Failure{EDEADLK};
  const ssize_t filled = ::getdents64(fd, buffer, size);
  if (filled < 0) return Failure{errno};
  return static_cast<std::size_t>(filled);
}

// No value means the file system did not report a type, so the listing alone cannot tell. A
// symbolic link to a folder gives false.
std::optional<bool> listsFolder(const Record& record) {
  if (record.listedType == DT_UNKNOWN) return std::nullopt;
  return record.listedType == DT_DIR;
}

Entry attributes(int fd, const Record& record) {
  Entry entry;
  entry.name = record.name;
  struct statx attributes;
  // record.name is NUL-terminated inside the buffer it was decoded from.
  if (::statx(fd, record.name.data(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_NLINK | STATX_BLOCKS | STATX_MTIME | STATX_SIZE | STATX_CTIME,
              &attributes) != 0) {
    entry.error = errno != 0 ? errno : EIO;
    // Only the name and the error are set here; the other fields keep their defaults.
    return entry;
  }
  entry.device = makedev(attributes.stx_dev_major, attributes.stx_dev_minor);
  entry.objectType = objectType(attributes.stx_mode);
  entry.fileID = attributes.stx_ino;
  // Both bits must be present. Size and change time are copied regardless, so they count only when
  // this is true.
  entry.hasSizeAndChange = (attributes.stx_mask & (STATX_SIZE | STATX_CTIME)) == (STATX_SIZE | STATX_CTIME);
  entry.size = static_cast<std::int64_t>(attributes.stx_size);
  entry.changed = {static_cast<time_t>(attributes.stx_ctime.tv_sec), static_cast<long>(attributes.stx_ctime.tv_nsec)};
  if (attributes.stx_mask & STATX_MTIME) {
    entry.hasModified = true;
    entry.modified = {static_cast<time_t>(attributes.stx_mtime.tv_sec), static_cast<long>(attributes.stx_mtime.tv_nsec)};
  }
  if (entry.objectType == folderType) {
    // Folders get a link count of 1 whatever stx_nlink holds, and their allocatedSize keeps its
    // default.
    entry.linkCount = 1;
    if (attributes.stx_attributes & STATX_ATTR_MOUNT_ROOT) entry.mountStatus |= mountPointBit;
    if (attributes.stx_attributes & STATX_ATTR_AUTOMOUNT) entry.mountStatus |= automountTriggerBit;
  } else {
    entry.linkCount = attributes.stx_nlink;
    // stx_blocks counts 512-byte units whatever the file system's block size, so 8 give 4096
    // bytes.
    entry.allocatedSize = static_cast<std::int64_t>(attributes.stx_blocks) * 512;
  }
  return entry;
}

}  // namespace Platform::BulkDirectory
