#pragma once
// Folders reached without following any symbolic link, and the exclusive rename between
// them. Stands in for renameatx_np(RENAME_EXCL | RENAME_NOFOLLOW_ANY):
// on Linux a folder is opened with openat2(RESOLVE_NO_SYMLINKS) (a link anywhere on the
// way fails with ELOOP) and items are renamed between two such folders with
// renameat2(RENAME_NOREPLACE). Because the work is done through descriptors, a folder
// renamed or replaced after it was opened does not redirect what follows.
// Every function returns 0, or a Result, or an errno (<cerrno> symbols) and may be called from any thread;
// one NoFollowFolder object is not meant to be shared between threads.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform {

/// A time a file system stamped on an inode, with the grain of the clock that stamped it.
struct FileStamp {
  struct timespec time {};
  /// Nanoseconds: the largest power of ten, up to a second, that divides the stamp's
  /// fraction. A volume that keeps whole seconds (ext2, ext3 and ext4 with 128-byte
  /// inodes) gives 1,000,000,000; one that keeps nanoseconds gives 1 nine times in ten.
  long grain = 1;
};

/// True when an inode stamped `stamp` may have been made no earlier than `before`, a
/// reading of `fileClockNow()`: the reading, cut to the stamp's grain, is not later than
/// the stamp. An inode made after the reading always passes, unless the wall clock is set
/// back meanwhile; one made before it passes only within the same grain (the same second
/// where the volume keeps whole seconds, the same tick of the coarse clock elsewhere).
bool stampedSince(const FileStamp& stamp, const struct timespec& before);

class NoFollowFolder {
 public:
  /// Opens the folder at the absolute or relative `path` (O_PATH), refusing a symbolic
  /// link anywhere in it, the last component included. Returns the folder or the errno
  /// (ELOOP for a link, ENOTDIR when something on the way, or the end, is not a folder).
  static Result<NoFollowFolder> open(const std::string& path);

  /// Opens the child folder `name` (one path component) the same way.
  Result<NoFollowFolder> openChild(std::string_view name) const;

  /// fstat of the folder itself.
  [[nodiscard]] int status(struct stat* out) const;
  /// What names the folder itself beyond its inode number: the file system's handle for
  /// it (name_to_handle_at), which holds the number and the generation the file system
  /// gives each new inode, so a later folder that takes over a freed number has another.
  /// Bytes only to compare, or the errno (EOPNOTSUPP where the file system gives none).
  Result<std::string> handle() const;
  /// When the folder's inode was made: its birth time where the file system keeps one,
  /// else its modification time (which, for a folder, only a change of its entries moves;
  /// a rename, into another folder too, moves neither). The stamp, or the errno.
  Result<FileStamp> birthTime() const;
  /// Status of the child `name`, links not followed (fstatat AT_SYMLINK_NOFOLLOW).
  [[nodiscard]] int childStatus(std::string_view name, struct stat* out) const;

  /// Renames the child `name` to `toName` inside `to`, failing with EEXIST when `toName`
  /// is taken. The child itself is renamed, never followed.
  [[nodiscard]] int renameChild(std::string_view name, const NoFollowFolder& to, std::string_view toName) const;

  /// mkdirat of the child folder `name` with `mode` (EEXIST when the name is taken).
  [[nodiscard]] int makeChildFolder(std::string_view name, mode_t mode) const;
  /// Removes the empty child folder `name` (unlinkat AT_REMOVEDIR).
  [[nodiscard]] int removeChildFolder(std::string_view name) const;

  /// The names of the folder's children ("." and ".." left out), in listing order.
  Result<std::vector<std::string>> childNames() const;

  /// Makes the folder's entries durable (fsync of the folder), so that a rename into or
  /// out of it survives a crash.
  [[nodiscard]] int sync() const;

  int fd() const { return fd_.get(); }

 private:
  explicit NoFollowFolder(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

/// The clock that file systems stamp inodes with (the coarse wall clock): an inode made
/// after this call has a birth time no earlier than it gives, unless the wall clock is
/// set back meanwhile.
struct timespec fileClockNow();

/// openat2 of `path` (relative to `dirfd`) with `flags` and RESOLVE_NO_SYMLINKS, retried
/// on EINTR and, a bounded number of times, on EAGAIN: a link anywhere on the way fails
/// with ELOOP. The new descriptor, or the errno.
Result<FileDescriptor> openat2NoSymlinks(int dirfd, const char* path, std::uint64_t flags);

/// openat2 of `path` relative to the folder `dirfd` with `flags`, resolved inside that
/// folder: no symbolic link followed anywhere (ELOOP), no way above the folder by ".."
/// and no absolute path (EXDEV), and with `sameMount` no crossing into anything mounted
/// below it, a bind mount of the same file system included (EXDEV). Retried as
/// openat2NoSymlinks is. The new descriptor, or the errno.
Result<FileDescriptor> openat2Beneath(int dirfd, const char* path, std::uint64_t flags, bool sameMount);

/// lstat of the entry `name` of the open folder `folder` (fstatat AT_SYMLINK_NOFOLLOW),
/// refusing with EXDEV an entry that something is mounted on: the status would be the
/// mounted root's, which lies on another mount. 0, or the errno.
[[nodiscard]] int statUnmounted(int folder, const char* name, struct stat* out);

/// True when `name` is one plain path component: not empty, no "/", not "." or "..".
bool isSingleComponent(std::string_view name);

}  // namespace Platform
