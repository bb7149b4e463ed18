/*
 * Lists folders, reads whole files, and replaces or renames files so that other processes never
 * see a half-written one. Writes go to a hidden temporary file beside the target, which is synced
 * and then renamed over it. The temporary name has a fixed shape that isTemporaryNameOf
 * recognises, so the two must change together. Failures come back as errno values.
 */
#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/DirectoryStream.h"
#include "platform/FileDescriptor.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"

namespace Platform {

// Takes over the descriptor. Names come in the order the system gives them, and an error midway
// discards those already gathered.
Result<std::vector<std::string>> folderNames(FileDescriptor fd) {
  auto listing = DirectoryStream::over(std::move(fd));
  if (!listing) return Failure{listing.error()};
  std::vector<std::string> names;
  for (;;) {
    const auto entry = listing->next();
    if (!entry) return Failure{entry.error()};
    if (*entry == nullptr) return names;
    names.emplace_back((*entry)->d_name);
  }
}

Result<std::vector<std::string>> folderNames(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failure{errno};
  return folderNames(std::move(fd));
}

namespace {

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  // write may accept only part of the bytes, so each round continues after the last one accepted.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr size_t suffixDigits = 16;

}  // namespace

bool isTemporaryNameOf(std::string_view name, std::string_view candidate) {
  // The shape is dot, name, dot, 16 lower-case hex digits: for the name "a" that makes 1 + 2 + 16
  // = 19 characters. Checking the size first keeps the later index in range.
  if (candidate.size() != name.size() + 2 + suffixDigits || !candidate.starts_with('.') ||
      candidate.substr(1, name.size()) != name || candidate[name.size() + 1] != '.')
    return false;
  for (char c : candidate.substr(name.size() + 2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Failure{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure{errno};
  std::string bytes;
  // The size is only a hint for the reservation. Files under /proc report 0 yet have content, so
  // the loop reads until end of file.
  bytes.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

namespace {

// Returns 0 or an errno value. With `keep` set, success hands over the write-only descriptor of
// the new file; on failure `keep` is left untouched.
[[nodiscard]] int writeAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                                  FileDescriptor* keep) {
  const std::string folder = PathText::deletingLastPathComponent(path);
  const std::string name = PathText::lastPathComponent(path);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  // Zero padding keeps the suffix at exactly 16 digits even for small random values.
  std::snprintf(suffix, sizeof suffix, "%0*llx", static_cast<int>(suffixDigits),
                static_cast<unsigned long long>(random()));
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const std::string temporary = PathText::appendingPathComponent(folder, "." + name + "." + suffix);

  // O_EXCL makes a name clash fail with EEXIST instead of overwriting another writer's file.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return errno;
  int failure = 0;
  // The sync comes before the rename; otherwise a crash could leave the final name pointing at
  // incomplete data.
  if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) failure = errno;
  // A kept descriptor is closed by its new owner: its data is on disk once fsync succeeds.
  // Otherwise closed by hand: a failed close here may mean the bytes did not reach the file.
  if (!keep && ::close(fd.release()) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  // The error is held in `failure` because unlink may change errno.
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return failure;
  }
  FileDescriptor folderFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() >= 0) ::fsync(folderFd.get());  // the rename is done; a failed folder sync loses nothing now
  if (keep) *keep = std::move(fd);
  return 0;
}

}  // namespace

int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  return writeAtomically(path, bytes, mode, nullptr);
}

int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode, FileDescriptor& written) {
  return writeAtomically(path, bytes, mode, &written);
}

// Both folders are opened first and the rename is made relative to them, so later changes to the
// folder paths do not redirect it.
int renameExclusiveNoFollow(const std::string& from, const std::string& to) {
  const auto fromFolder = NoFollowFolder::open(PathText::deletingLastPathComponent(from));
  if (!fromFolder) return fromFolder.error();
  const auto toFolder = NoFollowFolder::open(PathText::deletingLastPathComponent(to));
  if (!toFolder) return toFolder.error();
  return fromFolder->renameChild(PathText::lastPathComponent(from), *toFolder, PathText::lastPathComponent(to));
}

}  // namespace Platform
