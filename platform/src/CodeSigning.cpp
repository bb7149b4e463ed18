#include "platform/CodeSigning.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "WholeNumber.h"
#include "platform/FileIO.h"
#include "platform/ProcessFacts.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Platform::CodeSigning {
namespace {

constexpr char noteOwner[] = "Kelvra";
constexpr std::uint32_t noteType = 1;
constexpr std::uint64_t maximumNoteSection = 64 * 1024;

std::optional<std::string> quotedAfter(std::string_view text, std::string_view clause) {
  const size_t at = text.find(clause);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t open = at + clause.size();
  if (open >= text.size() || text[open] != '"') return std::nullopt;
  const size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

bool readAt(int fd, void* into, size_t size, std::uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Identity> identityInNotes(const std::vector<char>& notes) {
  size_t at = 0;
  const auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const size_t nameAt = at + sizeof header;
    const size_t descAt = nameAt + align4(header.n_namesz);
    const size_t end = descAt + align4(header.n_descsz);
    if (header.n_namesz > notes.size() || header.n_descsz > notes.size() || end > notes.size()) return std::nullopt;
    if (header.n_type == noteType && header.n_namesz == sizeof noteOwner &&
        std::memcmp(notes.data() + nameAt, noteOwner, sizeof noteOwner) == 0) {
      // The description is the identifier and the team, each ending in a NUL byte.
      const std::string_view desc(notes.data() + descAt, header.n_descsz);
      const size_t first = desc.find('\0');
      if (first == std::string_view::npos) return std::nullopt;
      const size_t second = desc.find('\0', first + 1);
      if (second == std::string_view::npos) return std::nullopt;
      return Identity{std::string(desc.substr(0, first)), std::string(desc.substr(first + 1, second - first - 1))};
    }
    at = end;
  }
  return std::nullopt;
}

// True while the process behind `pidfd` lives: a pid read from the pidfd before was its own
// all along, since a pid passes to another process only once its process has ended.
bool stillAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

std::uint64_t bootTicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(ticks) +
         static_cast<std::uint64_t>(now.tv_nsec) / (1000000000ull / static_cast<std::uint64_t>(ticks));
}

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text) {
  auto identifier = quotedAfter(text, "identifier ");
  auto team = quotedAfter(text, "certificate leaf[subject.OU] = ");
  if (!identifier || !team || identifier->empty() || team->empty()) return std::nullopt;
  return Requirement{std::move(*identifier), std::move(*team)};
}

std::optional<Identity> identityOf(int fd) {
  Elf64_Ehdr header;
  if (!readAt(fd, &header, sizeof header, 0)) return std::nullopt;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return std::nullopt;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_NOTE || section.sh_size == 0 || section.sh_size > maximumNoteSection) continue;
    std::vector<char> notes(section.sh_size);
    if (!readAt(fd, notes.data(), notes.size(), section.sh_offset)) continue;
    if (auto identity = identityInNotes(notes)) return identity;
  }
  return std::nullopt;
}

bool executableSatisfies(int fd, const Requirement& requirement) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  const auto identity = identityOf(fd);
  return identity && identity->identifier == requirement.identifier && identity->team == requirement.team;
}

pid_t processIdOf(int pidfd) {
  const auto info = readWholeFile("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!info) return -1;
  // "Pid:" then blanks and the number, on a line of its own.
  const std::string_view text = *info;
  const size_t line = text.starts_with("Pid:") ? 0 : text.find("\nPid:");
  if (line == std::string_view::npos) return -1;
  std::string_view value = text.substr(line == 0 ? 4 : line + 5);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value = value.substr(0, value.find('\n'));
  const auto pid = wholeNumber<pid_t>(value);
  return pid && *pid > 0 ? *pid : -1;
}

bool processSatisfies(int pidfd, const Requirement& requirement) {
  const pid_t pid = processIdOf(pidfd);
  if (pid <= 0) return false;
  const FileDescriptor exe(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) return false;
  // The pid was read from the pidfd and the executable opened by pid; if the process
  // still lives now, the pid cannot have passed to another process in between.
  return stillAlive(pidfd) && executableSatisfies(exe.get(), requirement);
}

bool sharesNamespaces(int pidfd) {
  const pid_t pid = processIdOf(pidfd);
  if (pid <= 0) return false;
  for (const char* kind : {"user", "pid"}) {
    struct stat theirs {}, ours {};
    const std::string name = std::string("/ns/") + kind;
    if (::stat(("/proc/" + std::to_string(pid) + name).c_str(), &theirs) != 0 ||
        ::stat(("/proc/self" + name).c_str(), &ours) != 0 || theirs.st_dev != ours.st_dev ||
        theirs.st_ino != ours.st_ino)
      return false;
  }
  return stillAlive(pidfd);
}

Result<PeerCredentials> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return Failure{errno};
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

Result<FileDescriptor> peerProcess(int socket) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) return FileDescriptor(pidfd);
  if (errno != ENOPROTOOPT && errno != EINVAL) return Failure{errno};
  return peerProcessByCredentials(socket);
}

Result<FileDescriptor> peerProcessByCredentials(int socket) {
  // Older kernels: the pid that SO_PEERCRED recorded at connect time may have ended and
  // been reused by the time pidfd_open runs. A process that took the pid over started
  // after the peer connected, and the peer connected before now; so take the start time
  // as the boot clock reads now, open the pidfd, then require the process behind it to
  // have started no later than that and to run as the user the credentials name. A pid
  // reused within the same clock tick by a process of the same user still passes: the
  // window is one tick, which SO_PEERPIDFD closes.
  const std::uint64_t before = bootTicksNow();
  const auto credentials = peerCredentials(socket);
  if (!credentials) return Failure{credentials.error()};
  const pid_t pid = credentials->pid;
  if (pid <= 0) return Failure{ESRCH};
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return Failure{errno};
  const auto started = ProcessFacts::startTicks(pid);
  const auto runsAs = ProcessFacts::effectiveUser(pid);
  if (!started || *started > before || !runsAs || *runsAs != credentials->effectiveUser) return Failure{ESRCH};
  return pidfd;
}

}  // namespace Platform::CodeSigning
