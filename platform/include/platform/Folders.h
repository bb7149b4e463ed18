#pragma once
// Folder listing and creation: the file manager's contentsOfDirectory(atPath:) and
// createDirectory(atPath:withIntermediateDirectories:attributes:), over opendir and mkdir.
// Safe from any thread.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Platform {

/// The names in the folder at `path` ("." and ".." left out), in the order the system
/// lists them, a link at `path` followed; absent when the folder cannot be opened or read
/// (`FileManager::contentsOfDirectory` gives the reason).
std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path);

/// Creates the folder at `path` and every missing folder above it with `mode` (less the
/// umask). Returns 0 when the folder exists afterwards (also when it existed before), else
/// the errno of the failing step (ENOTDIR when something else stands in the way).
int createDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace Platform
