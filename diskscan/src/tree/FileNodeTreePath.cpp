/*
 * Maps a path as the system reports it to the path the scanned tree uses, or to nothing if it lies
 * outside the scan root.
 */
#include "diskscan/FileNode.h"

namespace DiskScanKit {
namespace {

// The data volume reports its items under this prefix; a scan of "/" sees them without it.
constexpr std::string_view dataVolume = "/System/Volumes/Data";

}  // namespace

std::optional<std::string> FileNode::treePath(std::string_view systemPath, std::string_view root,
                                              std::string_view realRoot) {
  while (systemPath.size() >= 2 && systemPath.back() == '/') systemPath.remove_suffix(1);

  if (root == "/") {
    if (systemPath == dataVolume) return std::string("/");
    // The slash test keeps a sibling such as /System/Volumes/Database out, while
    // /System/Volumes/Data/Users becomes /Users.
    if (systemPath.starts_with(dataVolume) && systemPath.size() > dataVolume.size() &&
        systemPath[dataVolume.size()] == '/') {
      return std::string(systemPath.substr(dataVolume.size()));
    }
    return std::string(systemPath);
  }

  // With root /tmp and realRoot /private/tmp, /private/tmp/a becomes /tmp/a.
  for (const std::string_view base : {root, realRoot}) {
    if (base.empty()) continue;
    if (systemPath == base) return std::string(root);
    if (systemPath.starts_with(base) && systemPath.size() > base.size() && systemPath[base.size()] == '/') {
      return std::string(root) + std::string(systemPath.substr(base.size()));
    }
  }
  return std::nullopt;
}

}  // namespace DiskScanKit
