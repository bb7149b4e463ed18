#pragma once
// The file manager: stands in for NSFileManager's operations on folders and items, over
// POSIX calls. Functions say what they return on failure; all are safe from any thread.
// Tests may derive from it to watch which paths are asked about.
#include <string>
#include <vector>

#include "platform/Result.h"

namespace Platform {

class FileManager {
 public:
  virtual ~FileManager() = default;

  /// The process-wide file manager (NSFileManager.defaultManager).
  static FileManager& defaultManager();

  /// The names of the entries of the folder `path` ("." and ".." left out), in the
  /// order the folder lists them, as contentsOfDirectoryAtPath:error: gives them: a
  /// link to a folder is followed. Fails with the errno of the open or of the read
  /// (EACCES when the folder may not be listed, ENOTDIR for a non-folder).
  virtual Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) const;
};

}  // namespace Platform
