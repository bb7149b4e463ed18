#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace DiskScanKit {

/// Looks at and opens path after path from the folder opened last: paths that come
/// folder by folder so cost one name lookup each instead of a walk of the whole path. The
/// folder part is walked as a path would be (links in it followed); the last name never
/// is followed. A folder that does not open leaves the path to a plain call, which
/// reports its own error.
class FolderCursor {
 public:
  /// lstat of `path` (a view of a whole std::string: its data ends with a NUL): 0, or
  /// the errno.
  [[nodiscard]] int lstat(std::string_view path, struct stat& info);
  /// open of `path` (as above) with `flags` (which must hold O_NOFOLLOW); invalid with
  /// errno set on failure.
  Platform::FileDescriptor open(std::string_view path, int flags);

 private:
  // The folder of `path` open, or -1; `name` is then the last name of `path`.
  [[nodiscard]] int folderOf(std::string_view path, const char*& name);
  std::string folder_;
  Platform::FileDescriptor folderFD_;
};

}  // namespace DiskScanKit
