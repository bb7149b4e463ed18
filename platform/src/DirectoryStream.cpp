/*
 * Wraps a directory stream that takes over a descriptor and yields entries until a null one marks
 * the end.
 */
#include "platform/DirectoryStream.h"

#include <cerrno>
#include <string_view>

namespace Platform {

Result<DirectoryStream> DirectoryStream::over(FileDescriptor folder) {
  if (!folder.valid()) return Failure{EBADF};
  // If this fails, `folder` still owns the descriptor and closes it.
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return Failure{errno};
  folder.release();  // the stream owns the descriptor from here
  return DirectoryStream(dir);
}

Result<const dirent*> DirectoryStream::next() {
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return Failure{errno};
      return entry;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

void DirectoryStream::reset() {
  if (dir_ != nullptr) ::closedir(dir_);
  dir_ = nullptr;
}

}  // namespace Platform
