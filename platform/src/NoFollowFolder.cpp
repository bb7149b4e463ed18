#include "platform/NoFollowFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "OpenAt2.h"
#include "platform/FileIO.h"

namespace Platform {

Result<FileDescriptor> openat2NoSymlinks(int dirfd, const char* path, std::uint64_t flags) {
  return openAt2(dirfd, path, flags, RESOLVE_NO_SYMLINKS);
}

Result<FileDescriptor> openat2Beneath(int dirfd, const char* path, std::uint64_t flags, bool sameMount) {
  return openAt2(dirfd, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | (sameMount ? RESOLVE_NO_XDEV : 0));
}

int statUnmounted(int folder, const char* name, struct stat* out) {
  struct statx x {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &x) != 0) return errno;
  // Kernels before 5.8 do not tell: their entries pass as unmounted.
  if ((x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return EXDEV;
  *out = {};
  out->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  out->st_ino = x.stx_ino;
  out->st_mode = x.stx_mode;
  out->st_nlink = x.stx_nlink;
  out->st_uid = x.stx_uid;
  out->st_gid = x.stx_gid;
  out->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  out->st_size = static_cast<off_t>(x.stx_size);
  out->st_blksize = static_cast<blksize_t>(x.stx_blksize);
  out->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  out->st_atim = {static_cast<time_t>(x.stx_atime.tv_sec), static_cast<long>(x.stx_atime.tv_nsec)};
  out->st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)};
  out->st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), static_cast<long>(x.stx_ctime.tv_nsec)};
  return 0;
}

namespace {

constexpr std::uint64_t folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

bool isSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<NoFollowFolder> NoFollowFolder::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Failure{ENOENT};
  auto fd = openat2NoSymlinks(AT_FDCWD, path.c_str(), folderFlags);
  if (!fd) return Failure{fd.error()};
  return NoFollowFolder(std::move(fd).value());
}

Result<NoFollowFolder> NoFollowFolder::openChild(std::string_view name) const {
  if (!isSingleComponent(name)) return Failure{EINVAL};
  const std::string child(name);
  auto fd = openat2NoSymlinks(fd_.get(), child.c_str(), folderFlags);
  if (!fd) return Failure{fd.error()};
  return NoFollowFolder(std::move(fd).value());
}

int NoFollowFolder::status(struct stat* out) const { return ::fstat(fd_.get(), out) == 0 ? 0 : errno; }

struct timespec fileClockNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool stampedSince(const FileStamp& stamp, const struct timespec& before) {
  const long cut = before.tv_nsec - before.tv_nsec % stamp.grain;
  return stamp.time.tv_sec > before.tv_sec || (stamp.time.tv_sec == before.tv_sec && stamp.time.tv_nsec >= cut);
}

Result<FileStamp> NoFollowFolder::birthTime() const {
  struct statx st {};
  if (::statx(fd_.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
    return Failure{errno};
  // A file system that says it keeps birth times but gives the epoch keeps none.
  const bool born = (st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec != 0);
  const struct statx_timestamp& time = born ? st.stx_btime : st.stx_mtime;
  // Linux does not say how fine a volume's clock is, but its stamps are cut to that grain
  // (a second on ext2, ext3 and ext4 with 128-byte inodes, which keep no fraction), so the
  // fraction shows it, or a coarser one: comparing at that grain never puts a stamp made
  // after a reading before it.
  long grain = 1;
  while (grain < 1'000'000'000 && time.tv_nsec % (grain * 10) == 0) grain *= 10;
  return FileStamp{timespec{static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)}, grain};
}

Result<std::string> NoFollowFolder::handle() const {
  // Asked for an identifying handle only (AT_HANDLE_FID, Linux 6.5), which more file
  // systems give than handles that open; older kernels refuse the flag with EINVAL.
  constexpr int identifyingOnly = 0x200;
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  int mount = 0;
  int made = -1;
  for (const int flags : {AT_EMPTY_PATH | identifyingOnly, AT_EMPTY_PATH}) {
    handle->handle_bytes = MAX_HANDLE_SZ;
    made = ::name_to_handle_at(fd_.get(), "", handle, &mount, flags);
    if (made == 0 || errno != EINVAL) break;
  }
  if (made != 0) return Failure{errno};
  std::string bytes(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
  bytes.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return bytes;
}

int NoFollowFolder::childStatus(std::string_view name, struct stat* out) const {
  if (!isSingleComponent(name)) return EINVAL;
  const std::string child(name);
  return ::fstatat(fd_.get(), child.c_str(), out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int NoFollowFolder::renameChild(std::string_view name, const NoFollowFolder& to, std::string_view toName) const {
  if (!isSingleComponent(name) || !isSingleComponent(toName)) return EINVAL;
  const std::string from(name), target(toName);
  return ::renameat2(fd_.get(), from.c_str(), to.fd_.get(), target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int NoFollowFolder::makeChildFolder(std::string_view name, mode_t mode) const {
  if (!isSingleComponent(name)) return EINVAL;
  const std::string child(name);
  return ::mkdirat(fd_.get(), child.c_str(), mode) == 0 ? 0 : errno;
}

int NoFollowFolder::removeChildFolder(std::string_view name) const {
  if (!isSingleComponent(name)) return EINVAL;
  const std::string child(name);
  return ::unlinkat(fd_.get(), child.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// A readable descriptor of the folder itself: the held one is O_PATH, which neither
// lists nor syncs.
static FileDescriptor openReadable(int fd) {
  return FileDescriptor(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>> NoFollowFolder::childNames() const {
  FileDescriptor readable = openReadable(fd_.get());
  if (!readable.valid()) return Failure{errno};
  return folderNames(std::move(readable));
}

int NoFollowFolder::sync() const {
  const FileDescriptor readable = openReadable(fd_.get());
  if (!readable.valid()) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

}  // namespace Platform
