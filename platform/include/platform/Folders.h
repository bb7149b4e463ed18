#pragma once
// The few file-manager services a store of files needs: folders made with their
// parents, a folder's names, a file removed. Stands in for NSFileManager's
// createDirectoryAtURL:withIntermediateDirectories:, contentsOfDirectoryAtPath: and
// removeItemAtURL: (for files). All functions are safe to call from any thread.
#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

namespace Platform::Folders {

/// Makes the folder `path` and every missing folder above it, each with `mode`; folders
/// that exist are left as they are. Returns 0, or the errno of the failing step
/// (ENOTDIR when something on the way is not a folder).
int makeFolders(const std::string& path, mode_t mode);

/// The names in the folder `path` in the order the system lists them, without "." and
/// "..", links followed; or the errno of the failing call (ENOENT, ENOTDIR, EACCES, ...).
std::variant<std::vector<std::string>, int> names(const std::string& path);

/// Removes the file (or link) at `path`, never a folder. Returns 0 or the errno.
int removeFile(const std::string& path);

}  // namespace Platform::Folders
