#include "duplicates/FolderCursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace DiskScanKit {

int FolderCursor::folderOf(std::string_view path, const char*& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return -1;
  const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
  if (!folderFD_.valid() || folder != folder_) {
    folder_.assign(folder);
    folderFD_ = Platform::FileDescriptor(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  name = path.data() + slash + 1;
  return folderFD_.valid() ? folderFD_.get() : -1;
}

int FolderCursor::lstat(std::string_view path, struct stat& info) {
  const char* name = nullptr;
  if (const int folder = folderOf(path, name); folder >= 0)
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  return ::lstat(path.data(), &info) == 0 ? 0 : errno;
}

Platform::FileDescriptor FolderCursor::open(std::string_view path, int flags) {
  const char* name = nullptr;
  if (const int folder = folderOf(path, name); folder >= 0) return Platform::FileDescriptor(::openat(folder, name, flags));
  return Platform::FileDescriptor(::open(path.data(), flags));
}

std::pair<int, const char*> FolderCursor::locate(std::string_view path) {
  const char* name = nullptr;
  if (const int folder = folderOf(path, name); folder >= 0) return {folder, name};
  return {AT_FDCWD, path.data()};
}

}  // namespace DiskScanKit
