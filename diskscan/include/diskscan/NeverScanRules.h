#pragma once
// Places never offered for duplicate removal, for one home folder: the system's trees, a
// home's library and application folders, managed media libraries, folders that package
// managers and build tools fill, hidden folders and the insides of packages.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace DiskScanKit {

class NeverScanRules {
 public:
  explicit NeverScanRules(std::string_view home);

  /// Whether every file below `path` is off limits.
  bool excludesEverything(std::string_view path) const;

  /// Whether a folder named `name` at `path`, `level` pieces deep, is skipped by a walk.
  /// Below the deepest level where a tree can start, only its name is looked at.
  bool skipsFolder(std::string_view name, std::string_view path, std::int64_t level) const;

  /// A name that begins with ".".
  static bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

 private:
  // A home-relative part of `lowerPath` in the tree sets.
  bool inHomeTrees(std::string_view relative) const;

  std::string home_;
  std::set<std::string, std::less<>> relativeHomeTrees_;
  std::set<std::string, std::less<>> excludedTrees_;
  std::int64_t treeDepth_ = 4;
};

}  // namespace DiskScanKit
