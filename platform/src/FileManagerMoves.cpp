// The file manager's moves: into the Trash and from one place to another, never
// replacing anything and never copying.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/Date.h"
#include "platform/FileManager.h"
#include "platform/PathText.h"
#include "platform/System.h"

namespace Platform {

namespace {

// How many time-suffixed names a clash may try, one millisecond apart.
constexpr int suffixedNamesTried = 1000;

// " HH-mm-ss-SSS" of `now` in local time, put at the end of `name` or before its extension.
std::string stamped(const std::string& name, Date now) {
  const timespec ts = now.toTimespec();
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, " %02d-%02d-%02d-%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1'000'000);
  const std::string extension = PathText::pathExtension(name);
  if (extension.empty()) return name + stamp;
  return PathText::deletingPathExtension(name) + stamp + "." + extension;
}

[[nodiscard]] int renameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> FileManager::trashItem(const std::string& path, const std::string& home) const {
  const std::string name = PathText::lastPathComponent(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return Failure(EINVAL);
  const std::string trash = PathText::appendingPathComponent(home, ".Trash");
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return Failure(errno);
  struct stat facts;
  if (::lstat(trash.c_str(), &facts) != 0) return Failure(errno);
  if (!S_ISDIR(facts.st_mode)) return Failure(ENOTDIR);

  std::string target = PathText::appendingPathComponent(trash, name);
  int error = renameNoReplace(path, target);
  const Date now = wallNow();
  for (int tried = 0; error == EEXIST && tried < suffixedNamesTried; ++tried) {
    target = PathText::appendingPathComponent(trash, stamped(name, now + tried / 1000.0));
    error = renameNoReplace(path, target);
  }
  if (error != 0) return Failure(error);
  return target;
}

int FileManager::moveItem(const std::string& from, const std::string& to) const { return renameNoReplace(from, to); }

bool FileManager::fileExists(const std::string& path) const {
  struct stat facts;
  return ::stat(path.c_str(), &facts) == 0;
}

std::string FileManager::localizedDescription(int error) {
  return "The operation couldn't be completed. " + errorText(error) + ".";
}

}  // namespace Platform
