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

  /// trashItemAtURL:resultingItemURL:error: for the user whose home is `home`: renames
  /// the item at `path` (itself, never what a link points to) into "<home>/.Trash", made
  /// with mode 0700 when missing, keeping its name. When that name is taken, the name
  /// gets a time suffix " HH-mm-ss-SSS" (local time) at its end or before its extension,
  /// as the system's Trash does, so the original name can be read back. Never replaces
  /// anything and never copies: an item on another device fails with EXDEV. Returns the
  /// new path, or the errno (ENOTDIR when "<home>/.Trash" is not a folder).
  virtual Result<std::string> trashItem(const std::string& path, const std::string& home) const;

  /// moveItemAtPath:toPath:error: as a rename that never replaces anything (EEXIST when
  /// `to` exists) and never copies (EXDEV across devices). Returns 0 or the errno.
  [[nodiscard]] virtual int moveItem(const std::string& from, const std::string& to) const;

  /// fileExistsAtPath: something is at `path`, a link followed.
  virtual bool fileExists(const std::string& path) const;

  /// NSError's localizedDescription of a failed file operation with errno `error`: a
  /// fixed lead and the system's own text.
  static std::string localizedDescription(int error);
};

}  // namespace Platform
