/*
 * Opens and reads a regular file while making sure that the file examined is the file read. The
 * path is checked with lstat, opened without following links, then compared with the descriptor's
 * own facts. Those facts travel with the descriptor and set how many bytes the read may take.
 */
#include "platform/DecisionFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/NoFollowFolder.h"

namespace Platform {

std::optional<OpenedFile> openDecisionFile(const std::string& path) {
  struct stat seen;
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;

  // O_NONBLOCK keeps the open from hanging if a FIFO takes the file's place after lstat.
  auto fd = openat2NoSymlinks(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return std::nullopt;

  struct stat opened;
  // A different device or inode means that the path was replaced between lstat and open.
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino)
    return std::nullopt;
  return OpenedFile(std::move(fd).value(), opened);
}

std::optional<DecisionFileContents> readDecisionFile(const std::string& path, std::size_t limit) {
  const std::optional<OpenedFile> file = openDecisionFile(path);
  if (!file) return std::nullopt;
  return readDecisionFile(*file, limit);
}

std::optional<DecisionFileContents> readDecisionFile(const OpenedFile& file, std::size_t limit) {
  if (file.info().st_size < 0 || static_cast<std::size_t>(file.info().st_size) > limit) return std::nullopt;

  DecisionFileContents contents{std::string(static_cast<std::size_t>(file.info().st_size), '\0'), file.info()};
  std::size_t filled = 0;
  // Stops at the size recorded on opening, so a file that grows meanwhile cannot exceed the limit.
  while (filled < contents.bytes.size()) {
    const ssize_t got = ::read(file.fd(), contents.bytes.data() + filled, contents.bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank since fstat: keep what is there
    filled += static_cast<std::size_t>(got);
  }
  contents.bytes.resize(filled);
  return contents;
}

}  // namespace Platform
