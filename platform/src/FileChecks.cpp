#include "platform/FileChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <variant>

#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"

namespace Platform {

namespace {

constexpr std::uint64_t removalForbidding = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

std::string folderHolding(const std::string& path);

// The inode attributes of the item at `path`, read without opening it: statx relative to
// its folder, which is opened with no link anywhere on the way (opening the item could
// arm a device or block on a FIFO that a swapped-in link leads to). 0 when unreadable.
std::uint64_t inodeAttributes(const std::string& path) {
  const std::string name = PathText::lastPathComponent(path);
  const bool child = isSingleComponent(name) && path != name;
  const auto folder = NoFollowFolder::open(child ? folderHolding(path) : path);
  struct statx st {};
  if (!folder || ::statx(folder->fd(), child ? name.c_str() : "", (child ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW |
                                                                      AT_NO_AUTOMOUNT,
                         STATX_TYPE, &st) != 0)
    return 0;
  return st.stx_attributes & st.stx_attributes_mask;
}

std::string folderHolding(const std::string& path) {
  std::string parent = PathText::deletingLastPathComponent(path);
  if (parent.empty()) parent.push_back('.');
  return parent;
}

bool hasAttribute(const std::string& path, const char* name) {
  if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
}

}  // namespace

bool isImmutableOrAppendOnly(const std::string& path) { return (inodeAttributes(path) & removalForbidding) != 0; }

bool isWritable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool isDeletable(const std::string& path) {
  struct stat item, parent;
  const std::string parentPath = folderHolding(path);
  if (::lstat(path.c_str(), &item) != 0 || ::lstat(parentPath.c_str(), &parent) != 0) return false;
  // Also refuses an immutable parent: the kernel answers EPERM for writing to it.
  if (::faccessat(AT_FDCWD, parentPath.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  if (isImmutableOrAppendOnly(path) || (inodeAttributes(parentPath) & STATX_ATTR_APPEND)) return false;
  if (parent.st_mode & S_ISVTX) {
    const uid_t me = ::geteuid();
    if (me != 0 && me != item.st_uid && me != parent.st_uid) return false;
  }
  return true;
}

bool hasExtendedACL(const std::string& path) {
  return hasAttribute(path, "system.posix_acl_access") || hasAttribute(path, "system.posix_acl_default");
}

}  // namespace Platform
