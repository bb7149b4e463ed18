#pragma once
// Whole-file reads, atomic whole-file writes and the exclusive rename that never follows
// links. Stands in for NSData/NSFileManager whole-file I/O and renameatx_np
// (RENAME_EXCL | RENAME_NOFOLLOW_ANY); on Linux the folders are opened with
// openat2(RESOLVE_NO_SYMLINKS) and renamed between with renameat2(RENAME_NOREPLACE).
// All functions are safe to call from any thread.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform {

/// Reads the whole file at `path`, links not followed (O_NOFOLLOW). Returns the bytes,
/// or the errno of the first failing call (open, fstat or read); a partial read is a
/// failure, never a short result.
Result<std::string> readWholeFile(const std::string& path);

/// The names of the children of the folder at `path` ("." and ".." left out), in
/// listing order, links followed; or the errno of opendir or readdir.
Result<std::vector<std::string>> folderNames(const std::string& path);

/// As `folderNames`, for a folder open for reading at `fd` (closed when done, also on
/// failure); EBADF when `fd` holds nothing.
Result<std::vector<std::string>> folderNames(FileDescriptor fd);

/// Writes `bytes` to `path` atomically: a new file in the same folder (O_EXCL, mode
/// `mode`), write, fsync, rename over `path`, fsync of the folder. Returns 0 or the errno
/// of the failing step; on failure the temporary file is removed and `path` is untouched.
[[nodiscard]] int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

/// As above, and on success hands back in `written` the descriptor (write-only) of the
/// file now at `path`. While it stays open the file's inode number cannot be reused, so a
/// caller can later tell by lstat whether `path` still names what it wrote.
[[nodiscard]] int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                                      FileDescriptor& written);

/// True when `candidate` is a temporary name that `writeFileAtomically` makes beside the
/// file named `name` (a write that an ended process left unfinished).
bool isTemporaryNameOf(std::string_view name, std::string_view candidate);

/// Renames `from` to `to`, failing with EEXIST when `to` exists, and with ELOOP when a
/// symbolic link lies anywhere on the way to either parent folder (the items themselves
/// are renamed, never followed). Returns 0 or the errno.
[[nodiscard]] int renameExclusiveNoFollow(const std::string& from, const std::string& to);

}  // namespace Platform
