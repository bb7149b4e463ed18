/*
 * Gives each test a folder of its own on disk and deletes it, whatever was put in it, when the
 * object goes. The constructor joins the base, a cleaned name, the process id and a count into a
 * path, empties that place and makes the folder; the destructor empties it again. Both rely on
 * removeTree, which goes on past failures.
 */
#include "testsupport/Scratch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/Settings.h"

namespace Testing {
namespace fs = std::filesystem;

// A failure to make the base is dropped here; it shows when the constructor's mkdir fails and
// throws.
std::string scratchBase() {
  const std::string base = Platform::Settings::scratchBase().value_or("/srv/kelvra-tests");
  std::error_code ec;
  fs::create_directories(base, ec);
  return base;
}

namespace {

std::string sanitized(std::string text) {
  for (char& c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return text;
}

// An immutable or append-only flag stops even root from deleting, so it has to go first.
// O_NONBLOCK keeps the open from waiting on a FIFO.
void clearFlags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

}  // namespace

void removeTree(const std::string& path) {
  struct stat st;
  // lstat, so that a symbolic link is itself unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    clearFlags(path);
    ::chmod(path.c_str(), 0700);
    std::error_code ec;
    // The names are gathered before anything is deleted, so the listing does not change under the
    // iterator.
    std::vector<std::string> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path().string());
    for (const auto& child : children) removeTree(child);
    ::rmdir(path.c_str());
  } else {
    if (S_ISREG(st.st_mode)) clearFlags(path);
    ::unlink(path.c_str());
  }
}

namespace {

// The folder's name: the test's (or the caller's) with the process id and a count.
std::string testName() {
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    return sanitized(std::string(info->test_suite_name()) + "." + info->name());
  return "scratch";
}

}  // namespace

ScratchFolder::ScratchFolder() : ScratchFolder(testName()) {}

ScratchFolder::ScratchFolder(std::string_view name) {
  // The count parts folders within one process: the third one for "Suite.Case" in process 4242
  // ends in "Suite_Case-4242-2".
  static std::atomic<int> counter{0};
  path_ = scratchBase() + "/" + sanitized(std::string(name)) + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter++);
  // Process ids come round again, and mkdir would fail on a folder left by an earlier run.
  removeTree(path_);
  if (::mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("cannot make scratch folder " + path_);
}

ScratchFolder::~ScratchFolder() { removeTree(path_); }

std::string ScratchFolder::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string ScratchFolder::folder(std::string_view relative) const {
  const std::string full = *this / relative;
  fs::create_directories(full);
  return full;
}

std::string ScratchFolder::write(std::string_view relative, std::string_view contents) const {
  const std::string full = *this / relative;
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

}  // namespace Testing
