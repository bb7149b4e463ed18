/*
 * Reads the process's mount table from /proc/self/mountinfo and answers questions about it.
 * parse() turns the text into Mount records, and the path queries ask statx for a path's mount id
 * and look for the record with the same id. The table is read afresh for each query, so nothing is
 * cached and two calls can see different mounts. Volume UUIDs come from probing the mount's source
 * device with blkid.
 */
#include "platform/Mounts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <variant>

#include "platform/FileIO.h"

namespace Platform::Mounts {
namespace {

// mountinfo escapes space, tab, newline and backslash as a backslash and three octal digits.
std::string unescape(std::string_view field) {
  const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // octal() checks the bounds too, so a backslash near the end of the field is copied as it
    // stands. For "\040" the digits give 0 << 6 | 4 << 3 | 0 = 32, a space.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

template <typename Number>
bool number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text: "12" passes, while "12x" and an empty text fail.
  return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = line.find(' ', at);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > at) out.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

std::optional<Mount> parseLine(std::string_view line) {
  // id parent major:minor root point options [optional...] - type source superOptions
  const std::vector<std::string_view> f = fields(line);
  // Six fixed fields, the "-", the type and the source make nine at the least.
  if (f.size() < 9) return std::nullopt;
  // Optional fields start at index 6 and vary in number, so the type and source can only be found
  // from the "-" that ends them.
  std::size_t separator = 6;
  while (separator < f.size() && f[separator] != "-") ++separator;
  // Also catches a line without "-", where the search stops at f.size().
  if (separator + 2 >= f.size()) return std::nullopt;
  Mount mount;
  const std::size_t colon = f[2].find(':');
  unsigned major = 0, minor = 0;
  if (!number(f[0], mount.id) || !number(f[1], mount.parentID) || colon == std::string_view::npos ||
      !number(f[2].substr(0, colon), major) || !number(f[2].substr(colon + 1), minor))
    return std::nullopt;
  mount.device = makedev(major, minor);
  // Unescaped only after the split: a decoded space would otherwise break one field into two.
  mount.root = unescape(f[3]);
  mount.point = unescape(f[4]);
  mount.type = unescape(f[separator + 1]);
  mount.source = unescape(f[separator + 2]);
  mount.isLocal = !isNetworkType(mount.type);
  return mount;
}

}  // namespace

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // A line that does not parse is left out and the rest are still read.
    if (auto mount = parseLine(text.substr(at, stop - at))) mounts.push_back(std::move(*mount));
    at = stop + 1;
  }
  return mounts;
}

std::vector<Mount> current() {
  auto text = readWholeFile("/proc/self/mountinfo");
  if (text) return parse(*text);
  return {};
}

bool isNetworkType(std::string_view type) {
  static constexpr std::array<std::string_view, 16> network = {
      "nfs",  "nfs4",      "cifs",   "smb3",    "smbfs",      "ncpfs",      "afs",        "ceph",
      "9p",   "glusterfs", "lustre", "gfs2",    "ocfs2",      "fuse.sshfs", "fuse.davfs", "fuse.glusterfs"};
  for (std::string_view name : network)
    if (type == name) return true;
  return false;
}

namespace {

// The mount id of the kind `kind` (STATX_MNT_ID or STATX_MNT_ID_UNIQUE) of the entry `name`
// of `folder` ("" for the folder itself), links not followed; absent when the entry cannot
// be examined or the kernel gives no id of that kind.
std::optional<std::uint64_t> statxMountID(int folder, const char* name, unsigned kind) {
  // An empty name means `folder` itself, which statx accepts only with AT_EMPTY_PATH.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct statx status {};
  // statx can succeed without filling in the id; the returned mask tells whether it did.
  if (::statx(folder, name, flags, kind, &status) != 0 || !(status.stx_mask & kind)) return std::nullopt;
  return status.stx_mnt_id;
}

}  // namespace

std::optional<std::uint64_t> mountID(const std::string& path) {
  return statxMountID(AT_FDCWD, path.c_str(), STATX_MNT_ID);
}

std::optional<std::uint64_t> uniqueID(int folder, const char* name) {
#ifndef STATX_MNT_ID_UNIQUE
  constexpr unsigned STATX_MNT_ID_UNIQUE = 0x4000;  // Linux 6.8; older headers lack it
#endif
  // Falls back to the older kind of id, which the kernel may reuse after an unmount. The two kinds
  // are different numbers for the same mount, so an id from here must not be compared with
  // Mount::id.
  if (const auto id = statxMountID(folder, name, STATX_MNT_ID_UNIQUE)) return id;
  return statxMountID(folder, name, STATX_MNT_ID);
}

std::vector<MountBelow> below(const std::string& folder) {
  std::vector<MountBelow> found;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return found;
  std::string prefix = real;
  std::free(real);
  // The closing slash keeps siblings out: for "/mnt/a", the prefix "/mnt/a/" does not match
  // "/mnt/ab". The root already ends in one.
  if (prefix != "/") prefix.push_back('/');
  std::vector<std::string> points;
  // The size test leaves out a mount on the folder itself; what is kept is the point relative to
  // the folder.
  for (const Mount& mount : current())
    if (mount.point.size() > prefix.size() && mount.point.starts_with(prefix))
      points.push_back(mount.point.substr(prefix.size()));
  // Shorter first puts every mount before those below it; a point met twice is a stack.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // unique only drops neighbours, so it relies on the sort having put equal points side by side.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // A point whose id cannot be read, for example because it was unmounted since, is left out.
  for (std::string& point : points)
    if (const auto id = uniqueID(AT_FDCWD, (prefix + point).c_str())) found.push_back({std::move(point), *id});
  return found;
}

std::optional<std::string> mountPoint(const std::string& path) {
  const auto id = mountID(path);
  if (!id) return std::nullopt;
  // mountID asks for STATX_MNT_ID, the number that mountinfo gives in its first field.
  for (const Mount& mount : current())
    if (mount.id == *id) return mount.point;
  return std::nullopt;
}

std::optional<std::string> volumeUUID(const std::string& path) {
  const auto id = mountID(path);
  if (!id) return std::nullopt;
  std::string source;
  for (const Mount& mount : current())
    if (mount.id == *id) source = mount.source;
  // Sources such as "tmpfs" or "host:/export" are no device nodes and have no superblock to probe.
  if (source.rfind("/dev/", 0) != 0) return std::nullopt;
  blkid_probe probe = ::blkid_new_probe_from_filename(source.c_str());
  if (!probe) return std::nullopt;
  std::optional<std::string> uuid;
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  std::size_t length = 0;
  // The value belongs to the probe, so it is copied into a string before the probe is freed.
  if (::blkid_do_safeprobe(probe) == 0 && ::blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value)
    uuid = std::string(value);
  ::blkid_free_probe(probe);
  return uuid;
}

std::int32_t deviceNumber(dev_t device) {
  // Keeps the low 32 bits only; a device number that needs more does not survive the round trip.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(device));
}

dev_t fromDeviceNumber(std::int32_t device) {
  // Goes through the unsigned type so that a negative number is not sign-extended: -1 becomes
  // 0xFFFFFFFF, not 64 set bits.
  return static_cast<dev_t>(static_cast<std::uint32_t>(device));
}

}  // namespace Platform::Mounts
