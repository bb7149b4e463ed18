#include "platform/Folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::Folders {

int makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  // Every prefix that ends before a "/" and the whole path, outermost first.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
      const int error = errno;
      struct stat st;
      if (error != EEXIST) return error;
      if (::stat(prefix.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    if (end == std::string::npos) return 0;
  }
}

std::variant<std::vector<std::string>, int> names(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (!folder) return errno;
  std::vector<std::string> result;
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") result.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(folder);
  if (error != 0) return error;
  return result;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace Platform::Folders
