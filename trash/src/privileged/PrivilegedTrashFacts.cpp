/*
 * Finds out whether a folder about to move holds files of some other account. othersInside walks
 * the tree depth first on open directory descriptors, looks up the owner of each entry and stops
 * at the first foreign one; subfolders that looksInside takes for packages are not entered. An
 * empty answer means that the walk finished and found nobody else's files, while a folder that
 * cannot be listed, too many entries or too much time gives a failure sentence instead.
 */
#include "trash/PrivilegedTrashFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/DecisionFile.h"
#include "platform/DirectoryStream.h"
#include "platform/FileChecks.h"
#include "platform/FileDescriptor.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "platform/PropertyList.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuardChecks.h"
#include "trash/PrivilegedTrashRules.h"

namespace TrashKit::PrivilegedTrash {

namespace {

// 022 is octal for write by group and by others: 0755 passes, while 0775 leaves 020 and fails.
bool lockedDown(std::uint16_t mode) { return (mode & 022) == 0; }

bool sealedFolder(const std::optional<Facts>& facts, uid_t owner) {
  return facts && S_ISDIR(facts->mode) && facts->owner == owner && lockedDown(facts->mode) && !facts->extendedACL;
}

bool lockedDownFile(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && info.st_uid == owner && lockedDown(static_cast<std::uint16_t>(info.st_mode));
}

bool saysIsPackage(const std::string& bytes) {
  const auto list = Platform::PropertyList::decode(bytes);
  const auto* dictionary = list ? list->as<Platform::PropertyList::Dictionary>() : nullptr;
  if (!dictionary || dictionary->empty()) return false;
  const auto found = dictionary->find("LSIsPackage");
  if (found == dictionary->end()) return false;
  const bool* flag = found->second.as<bool>();
  return flag && *flag;
}

// One open folder of the walk and the path its elements are named under.
struct Level {
  Platform::DirectoryStream listing;
  std::string path;
};

// A stack of open folders in place of recursion. Each level stays open until it is left, because
// its subfolders are opened relative to its descriptor. Entering may move the levels in memory, so
// a reference from top() must not be used after enter().
class Walk {
 public:
  // False when the folder cannot be opened as a folder (links are not followed).
  bool enter(int at, const std::string& name, std::string path) {
    auto listing = Platform::DirectoryStream::over(
        Platform::FileDescriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) return false;
    levels_.push_back({std::move(listing).value(), std::move(path)});
    return true;
  }
  bool empty() const { return levels_.empty(); }
  Level& top() { return levels_.back(); }
  void leave() { levels_.pop_back(); }

 private:
  std::vector<Level> levels_;
};

}  // namespace

std::optional<Facts> Facts::of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Facts{st.st_uid, static_cast<std::uint16_t>(st.st_mode), Platform::hasExtendedACL(path)};
}

std::optional<uid_t> ownerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

Platform::Date monotonicNow() { return Platform::Date(Platform::monotonicNow()); }

// With owner 0 and user 501, id 502 is another person's, while 0, 499 and 501 are not; neither is
// an id above the upper bound.
bool isAnotherPersons(uid_t id, uid_t owner, uid_t user) {
  return id >= 500 && id <= 2'147'483'646u && id != owner && id != user;
}

std::optional<std::string> othersInside(const std::string& folder, const WalkRequest& request) {
  Walk walk;
  // No link anywhere on the way to the folder: the walk must judge the folder that moves.
  const auto top = Platform::NoFollowFolder::open(folder);
  if (!top || !walk.enter(top->fd(), ".", folder)) return lookThroughFailure;
  const Platform::Date start = request.now();
  std::uint64_t count = 0;
  while (!walk.empty()) {
    Level& level = walk.top();
    // A failed listing ends the walk with a refusal; a null entry is only the end of this folder
    // and returns to its parent.
    const auto next = level.listing.next();
    if (!next) return lookThroughFailure;
    const dirent* entry = *next;
    if (!entry) {
      walk.leave();
      continue;
    }
    const std::string_view name = entry->d_name;
    const std::string path = Platform::PathText::appendingPathComponent(level.path, name);

    // The count runs over the whole tree, not one folder: with a limit of 3, the fourth entry ends
    // the walk.
    if (++count > request.limit) return lookThroughFailure;
    if (request.now() - start > request.deadline) return lookThroughFailure;
    if (const auto id = request.ownerOf(path); id && isAnotherPersons(*id, request.owner, request.user))
      return othersFilesFailure;

    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isFolder = ::fstatat(level.listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder && looksInside(path, request.owner) && !walk.enter(level.listing.fd(), std::string(name), path))
      return lookThroughFailure;
  }
  return std::nullopt;
}

bool looksInside(const std::string& folder, uid_t owner) {
  if (bundleExtensions.contains(Platform::lowercased(Platform::PathText::pathExtension(folder)))) return false;

  // A plist here counts without being decoded, provided that the folder, Contents and the plist
  // all belong to the owner, are closed to writes by others and have no extended ACL, and that the
  // plist has a single hard link. Otherwise the flat layout below still gets its turn.
  if (const auto plist = DeletionGuard::openPlainFile(folder + "/Contents/Info.plist")) {
    const auto outer = Facts::of(folder);
    const auto contents = Facts::of(folder + "/Contents");
    if (outer && contents && sealedFolder(outer, owner) && sealedFolder(contents, owner) &&
        lockedDownFile(plist->info(), owner) && !Platform::hasExtendedACL(folder + "/Contents/Info.plist") &&
        plist->info().st_nlink == 1)
      return false;
  }

  const std::string flatPath = folder + "/Info.plist";
  // Owner, kind and size come before any decoding: a file someone else could have left
  // there is never decoded as root.
  const auto opened = DeletionGuard::openPlainFile(flatPath);
  if (!opened || !lockedDownFile(opened->info(), owner) ||
      opened->info().st_size > static_cast<off_t>(DeletionGuard::infoPlistLimit) ||
      !sealedFolder(Facts::of(folder), owner))
    return true;
  const auto plist = Platform::readDecisionFile(*opened, DeletionGuard::infoPlistLimit);
  if (!plist || plist->bytes.empty() || !saysIsPackage(plist->bytes)) return true;
  // True means look inside, so an ACL or a second hard link on the plist undoes the package's
  // claim.
  return Platform::hasExtendedACL(flatPath) || plist->info.st_nlink != 1;
}

}  // namespace TrashKit::PrivilegedTrash
