/*
 * Creates a folder and its missing parents, recursing up to one that exists and making the rest on
 * the way back.
 */
#include "platform/Folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>


namespace Platform {

int createDirectories(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // Finds the slash before the last component, ignoring trailing ones: "a/b/" recurses into "a",
  // while "/a" and "a" need no recursion.
  const auto slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                      : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (const int error = createDirectories(path.substr(0, slash), mode)) return error;
  }
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  // Another thread or process may have made it in between.
  const int error = errno;
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

}  // namespace Platform
