#include "duplicates/FolderCursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/NoFollowFolder.h"

namespace DiskScanKit {

SearchRoot::SearchRoot(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  std::string root = *path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  path_ = std::move(root);
}

std::optional<std::string_view> SearchRoot::below(std::string_view path) const {
  if (!path_) return std::nullopt;
  const std::string_view root = *path_;
  if (root == "/") {
    if (path.size() > 1 && path.front() == '/') return path.substr(1);
    return std::nullopt;
  }
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

namespace {

// The folder part of `below` (a path below the root) whose last name is `nameLength`
// bytes long: "" for a name right in the root.
std::string folderBelow(std::string_view below, std::size_t nameLength) {
  if (below.size() <= nameLength + 1) return {};
  return std::string(below.substr(0, below.size() - nameLength - 1));
}

}  // namespace

int FolderCursor::rootFolder() {
  if (!rootOpened_) {
    rootOpened_ = true;
    rootFD_ = Platform::FileDescriptor(::open(root_->path()->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rootError_ = rootFD_.valid() ? 0 : errno;
  }
  return rootFD_.get();
}

FolderPlace FolderCursor::locate(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::optional<std::string_view> below = root_ ? root_->below(path) : std::nullopt;
  if (!below && onRootsMount()) return {-1, path.data(), EXDEV};
  if (slash == std::string::npos || slash + 1 == path.size()) {
    // A path that ends in "/" names a folder, never a file to open.
    return below ? FolderPlace{-1, path.data(), ENOTDIR} : FolderPlace{AT_FDCWD, path.data()};
  }
  const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
  if (!open_ || folder != folder_) {
    folder_.assign(folder);
    open_ = true;
    folderFD_ = Platform::FileDescriptor();
    folderError_ = 0;
    if (!below) {
      folderFD_ = Platform::FileDescriptor(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      current_ = folderFD_.get();
    } else if (rootFolder() < 0) {
      folderError_ = rootError_;
    } else if (const std::string inside = folderBelow(*below, path.size() - slash - 1); inside.empty()) {
      current_ = rootFD_.get();
    } else {
      auto opened = Platform::openat2Beneath(rootFD_.get(), inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                             onRootsMount());
      folderError_ = opened ? 0 : opened.error();
      if (opened) folderFD_ = std::move(*opened);
      current_ = folderFD_.get();
    }
    if (folderError_ != 0) current_ = -1;
  }
  const char* name = path.data() + slash + 1;
  if (current_ >= 0) return {current_, name};
  if (below) return {-1, name, folderError_};
  return {AT_FDCWD, path.data()};
}

int FolderCursor::lstat(std::string_view path, struct stat& info) {
  const std::optional<std::string_view> below = root_ ? root_->below(path) : std::nullopt;
  if (below && path.back() == '/') {
    // A folder named with a trailing "/", below the root: looked at without following
    // a link, as lstat would follow one there.
    if (rootFolder() < 0) return rootError_;
    auto opened = Platform::openat2Beneath(rootFD_.get(), std::string(*below).c_str(), O_PATH | O_CLOEXEC,
                                           onRootsMount());
    if (!opened) return opened.error();
    return ::fstat(opened->get(), &info) == 0 ? 0 : errno;
  }
  const FolderPlace at = locate(path);
  if (at.error != 0) return at.error;
  if (onRootsMount()) return Platform::statUnmounted(at.folder, at.name, &info);
  return ::fstatat(at.folder, at.name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace DiskScanKit
