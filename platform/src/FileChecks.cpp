#include "platform/FileChecks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"
#include "platform/PathText.h"

namespace Platform {

namespace {

constexpr int removalForbidding = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Flags of a regular file or folder; other kinds cannot be opened harmlessly and carry none.
int inodeFlags(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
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

bool isImmutableOrAppendOnly(const std::string& path) { return (inodeFlags(path) & removalForbidding) != 0; }

bool isWritable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool isDeletable(const std::string& path) {
  struct stat item, parent;
  const std::string parentPath = folderHolding(path);
  if (::lstat(path.c_str(), &item) != 0 || ::lstat(parentPath.c_str(), &parent) != 0) return false;
  // Also refuses an immutable parent: the kernel answers EPERM for writing to it.
  if (::faccessat(AT_FDCWD, parentPath.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  if (isImmutableOrAppendOnly(path) || (inodeFlags(parentPath) & FS_APPEND_FL)) return false;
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
