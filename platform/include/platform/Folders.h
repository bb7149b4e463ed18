#pragma once
// Folder creation: the file manager's
// createDirectory(atPath:withIntermediateDirectories:attributes:), over mkdir. Folders
// are listed by `folderNames` (FileIO.h), or through `FileManager::contentsOfDirectory`
// where a caller lets tests put in a file manager of their own. Safe from any thread.
#include <sys/types.h>

#include <string>

namespace Platform {

/// Creates the folder at `path` and every missing folder above it with `mode` (less the
/// umask). Returns 0 when the folder exists afterwards (also when it existed before), else
/// the errno of the failing step (ENOTDIR when something else stands in the way).
[[nodiscard]] int createDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace Platform
