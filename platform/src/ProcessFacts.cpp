#include "platform/ProcessFacts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <variant>

#include "WholeNumber.h"
#include "platform/FileIO.h"

namespace Platform::ProcessFacts {
namespace {

std::string procPath(pid_t pid, std::string_view file) {
  std::string path = "/proc/" + std::to_string(pid);
  if (!file.empty()) (path += '/') += file;
  return path;
}

std::optional<std::string> readProc(pid_t pid, std::string_view file) {
  auto read = readWholeFile(procPath(pid, file));
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> readLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  return target;
}

}  // namespace

std::vector<pid_t> allProcessIDs() {
  std::vector<pid_t> ids;
  const auto names = folderNames("/proc");
  if (names) {
    ids.reserve(names->size());
    for (const std::string& name : *names)
      if (const auto pid = wholeNumber<pid_t>(name); pid && *pid > 0) ids.push_back(*pid);
  }
  return ids;
}

std::optional<std::vector<OpenFile>> openFiles(pid_t pid) {
  const FileDescriptor owned(::open(procPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned.valid()) return std::nullopt;
  const int table = owned.get();
  const auto names = folderNames(FileDescriptor(::fcntl(table, F_DUPFD_CLOEXEC, 0)));
  if (!names) return std::nullopt;
  std::vector<OpenFile> files;
  files.reserve(names->size());
  for (const std::string& name : *names) {
    const auto descriptor = wholeNumber<int>(name);
    struct stat info {};
    // The entry is a link to the open file itself, which stat follows even when the file
    // has no name left.
    if (!descriptor || ::fstatat(table, name.c_str(), &info, 0) != 0) continue;
    files.push_back(OpenFile{*descriptor, info.st_mode, info.st_nlink, static_cast<std::int64_t>(info.st_blocks),
                             info.st_dev, info.st_ino});
  }
  std::sort(files.begin(), files.end(), [](const OpenFile& a, const OpenFile& b) { return a.descriptor < b.descriptor; });
  return files;
}

std::optional<std::string> descriptorPath(pid_t pid, int descriptor) {
  auto path = readLink(procPath(pid, "fd/" + std::to_string(descriptor)));
  constexpr std::string_view deleted = " (deleted)";
  if (path && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  return path;
}

std::optional<std::string> name(pid_t pid) {
  auto comm = readProc(pid, "comm");
  if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::optional<std::string> executablePath(pid_t pid) { return readLink(procPath(pid, "exe")); }

std::optional<uid_t> effectiveUserIn(std::string_view status) {
  // The name comes first, with a newline in it escaped, so no name can make a line of its
  // own: the first line that starts with "Uid:" is the kernel's.
  const auto line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  // "Uid:" then the real, effective, saved and file-system ids, separated by tabs.
  std::string_view rest = status.substr(line + 5);
  std::optional<uid_t> id;
  for (int field = 0; field < 2; ++field) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
    id = wholeNumber<uid_t>(rest.substr(0, end));
    if (!id) return std::nullopt;
    rest.remove_prefix(end);
  }
  return id;
}

std::optional<std::uint64_t> startTicksIn(std::string_view stat) {
  // The name in parentheses may hold spaces, parentheses and newlines itself, but no
  // field after it holds a ')': the fields that follow start after the last one. The
  // start time is field 22, the 20th after it.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  for (int index = 0; index < 20; ++index) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  return wholeNumber<std::uint64_t>(field);
}

std::optional<uid_t> effectiveUser(pid_t pid) {
  const auto status = readProc(pid, "status");
  return status ? effectiveUserIn(*status) : std::nullopt;
}

std::optional<std::uint64_t> startTicks(pid_t pid) {
  const auto stat = readProc(pid, "stat");
  return stat ? startTicksIn(*stat) : std::nullopt;
}

std::optional<std::uint64_t> startTime(pid_t pid) {
  const auto ticks = startTicks(pid);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || perSecond <= 0) return std::nullopt;
  return *ticks * (1000000 / static_cast<std::uint64_t>(perSecond));
}

Handle::Handle(pid_t pid) {
  if (pid > 0) pidfd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool Handle::alive() const {
  if (!valid()) return false;
  // A pidfd becomes readable once its process has ended.
  pollfd watched{pidfd_.get(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

int Handle::signal(int signal) const {
  if (!valid()) return EBADF;
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0 ? 0 : errno;
}

}  // namespace Platform::ProcessFacts
