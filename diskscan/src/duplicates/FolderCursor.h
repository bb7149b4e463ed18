#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/DuplicateReport.h"
#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace DiskScanKit {

/// The folder a duplicate search looked in: each cursor opens it as a path is (links on
/// the way to it followed, for it may lie below one) and the folders below it from it
/// with no link followed, so a folder swapped for a link since the search cannot lead a
/// name outside. Shared by the threads of a run or a recheck, read only.
class SearchRoot {
 public:
  /// No root: every path is walked as a path.
  SearchRoot() = default;
  /// The folder at `path` (a trailing "/" ignored), when given, with the mounts below it
  /// that a search met (parents first).
  explicit SearchRoot(const std::optional<std::string>& path, std::vector<MountBelowRoot> mounts = {});

  /// The root's path, when there is one.
  const std::optional<std::string>& path() const { return path_; }

  /// The part of `path` below the root, without the "/" that joins them; absent when
  /// `path` is not below it (the root itself is not).
  std::optional<std::string_view> below(std::string_view path) const;

  /// The mounts below the root that a name may cross when confined to what the search met.
  const std::vector<MountBelowRoot>& mounts() const { return mounts_; }

 private:
  std::optional<std::string> path_;
  std::vector<MountBelowRoot> mounts_;
};

/// Where to open or look at a path relative to: a folder's descriptor (AT_FDCWD for a
/// plain path) and the last name, or the errno that kept its folder from opening.
struct FolderPlace {
  int folder;
  const char* name;
  int error = 0;
};

/// Looks at and opens path after path from the folder opened last: paths that come
/// folder by folder so cost one name lookup each instead of a walk of the whole path.
/// Below the search's root a folder is opened from the root, which the cursor opens at
/// its first need and keeps, with no link followed (a link on the way fails with
/// ELOOP) and no way above the root (a ".." that climbs out fails with EXDEV);
/// elsewhere the folder part is walked as a path would be (links in it followed), and a
/// folder that does not open leaves the path to a plain call, which reports its own
/// error. The last name is never followed.
class FolderCursor {
 public:
  /// How far from the root a path may lead.
  enum class Confined {
    belowRoot,  ///< as above
    /// Nor to any path that is not below it (EXDEV), nor onto anything mounted below the
    /// root (EXDEV) but the root's `mounts`, each crossed at its own point only and only
    /// while that very mount is there: a mount placed since the search is never crossed.
    onSearchedMounts,
  };

  /// `root` outlives the cursor; without one every path is walked as a path.
  explicit FolderCursor(const SearchRoot* root = nullptr, Confined confined = Confined::belowRoot)
      : root_(root), confined_(confined) {}

  /// lstat of `path` (a view of a whole std::string: its data ends with a NUL): 0, or
  /// the errno.
  [[nodiscard]] int lstat(std::string_view path, struct stat& info);
  /// What to open `path` (as above) relative to.
  FolderPlace locate(std::string_view path);
  /// Forgets the folder opened last: the next path's folder is looked up again.
  void forgetFolder() { open_ = false; }

 private:
  // The root open, or the errno that kept it from opening; opened at the first need.
  int rootFolder();
  // Opens `inside`, a path below the root, from the root as the cursor is confined.
  Platform::Result<Platform::FileDescriptor> openBelowRoot(const std::string& inside, std::uint64_t flags);
  // lstat of `name` in `folder`, which `below` (the path below the root) ends in.
  int lstatEntry(int folder, const char* name, std::string_view below, struct stat& info);

  bool onSearchedMounts() const { return confined_ == Confined::onSearchedMounts && root_ && root_->path(); }

  const SearchRoot* root_;
  Confined confined_;
  Platform::FileDescriptor rootFD_;
  int rootError_ = 0;
  bool rootOpened_ = false;
  std::string folder_;  // the folder open, as its path
  Platform::FileDescriptor folderFD_;  // of a folder other than the root
  int current_ = -1;                    // the folder open: folderFD_, the root's, or none
  int folderError_ = 0;
  bool open_ = false;  // whether folder_ was opened (or failed to)
};

}  // namespace DiskScanKit
