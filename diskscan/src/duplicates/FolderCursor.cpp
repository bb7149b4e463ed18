#include "duplicates/FolderCursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/Mounts.h"
#include "platform/NoFollowFolder.h"

namespace DiskScanKit {

SearchRoot::SearchRoot(const std::optional<std::string>& path, std::vector<MountBelowRoot> mounts)
    : mounts_(std::move(mounts)) {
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
  if (!below && onSearchedMounts()) return {-1, path.data(), EXDEV};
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
      auto opened = openBelowRoot(inside, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
    auto opened = openBelowRoot(std::string(*below), O_PATH | O_CLOEXEC);
    if (!opened) return opened.error();
    return ::fstat(opened->get(), &info) == 0 ? 0 : errno;
  }
  const FolderPlace at = locate(path);
  if (at.error != 0) return at.error;
  if (below && onSearchedMounts()) return lstatEntry(at.folder, at.name, *below, info);
  return ::fstatat(at.folder, at.name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

namespace {

bool leadsThrough(std::string_view inside, std::string_view point) {
  return inside.starts_with(point) && (inside.size() == point.size() || inside[point.size()] == '/');
}

}  // namespace

Platform::Result<Platform::FileDescriptor> FolderCursor::openBelowRoot(const std::string& inside, std::uint64_t flags) {
  if (!onSearchedMounts()) return Platform::openat2Beneath(rootFD_.get(), inside.c_str(), flags, false);
  // From the root, then from each mount the way crosses, the way is resolved on one mount
  // alone; a search's mount is entered by its last name, with nothing followed but that
  // mount, and must be the very mount the search met there. Its place cannot be taken
  // between the check and the use: what is opened is the mount checked.
  Platform::FileDescriptor from;
  std::size_t done = 0;  // the bytes of `inside` resolved
  const auto at = [&] { return from.valid() ? from.get() : rootFD_.get(); };
  for (const MountBelowRoot& mount : root_->mounts()) {
    if (mount.point.size() < done || !leadsThrough(inside, mount.point)) continue;
    const std::size_t slash = mount.point.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (name > done) {
      auto folder = Platform::openat2Beneath(at(), inside.substr(done, name - 1 - done).c_str(),
                                             O_PATH | O_DIRECTORY | O_CLOEXEC, true);
      if (!folder) return folder;
      from = std::move(*folder);
    }
    const bool last = inside.size() == mount.point.size();
    auto entered = Platform::openat2Beneath(at(), mount.point.c_str() + name,
                                            last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, false);
    if (!entered) return entered;
    if (Platform::Mounts::uniqueID(entered->get(), "") != mount.id) return Platform::Failure{EXDEV};
    if (last) return entered;
    from = std::move(*entered);
    done = mount.point.size() + 1;
  }
  return Platform::openat2Beneath(at(), inside.c_str() + done, flags, true);
}

int FolderCursor::lstatEntry(int folder, const char* name, std::string_view below, struct stat& info) {
  for (const MountBelowRoot& mount : root_->mounts()) {
    if (mount.point != below) continue;
    // A file the search met as a mount of its own (a file bound over a name): the mount
    // is held open while it is checked and looked at, so nothing put in its place between
    // the two is taken for it.
    auto entered = Platform::openat2Beneath(folder, name, O_PATH | O_CLOEXEC, false);
    if (!entered) return entered.error();
    if (Platform::Mounts::uniqueID(entered->get(), "") != mount.id) return EXDEV;
    return ::fstat(entered->get(), &info) == 0 ? 0 : errno;
  }
  return Platform::statUnmounted(folder, name, &info);
}

}  // namespace DiskScanKit
