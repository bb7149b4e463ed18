/*
 * Reads a path's type and status-change time in one statx call, describing a symbolic link itself,
 * not its target.
 */
#include "platform/ResourceValues.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

std::optional<ResourceValues> resourceValues(const std::string& path) {
  struct statx facts {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_CTIME, &facts) != 0) {
    return std::nullopt;
  }
  ResourceValues values;
  values.isDirectory = S_ISDIR(facts.stx_mode);
  // The mask tells which facts the file system actually supplied.
  if (facts.stx_mask & STATX_CTIME) {
    values.addedToDirectoryDate = Date::fromTimespec(timespec{facts.stx_ctime.tv_sec, facts.stx_ctime.tv_nsec});
  }
  return values;
}

}  // namespace Platform
