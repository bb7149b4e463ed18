#pragma once
// The walk over a scanned tree that picks the files a duplicate search takes: every file
// node below a folder, at least the minimum (or of no bytes) and not hidden, outside the
// folders that the never-scan rules skip. Shared by the list of candidate paths and the search of a tree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/FileNode.h"
#include "diskscan/NeverScanRules.h"
#include "diskscan/TreeAccess.h"
#include "platform/PathText.h"

namespace DiskScanKit {

/// Walks the folder `node`, whose path is `rootPath`, calling `take(folder, prefix, name,
/// folderNode, fileNode)` for each file taken (of at least `minimum` allocated bytes, or
/// of none: a scan counts a file with several names by one of them): `folder` numbers the
/// folders visited from 0, `prefix` is the folder's path followed by "/" ("/" alone for
/// the root folder "/"), `folderNode` and `fileNode` are the nodes. Within a folder
/// files come in its child order; folders depth first, the last-listed subfolder first.
/// Called inside a walk of TreeAccess, which it lets waiting edits through every 4,096
/// folders; the folders still to visit are held meanwhile.
template <class Take>
void walkCandidates(const FileNode& node, const std::string& rootPath, const NeverScanRules& rules,
                    std::int64_t minimum, Take&& take) {
  struct Entry {
    FileNode::Ptr node;  // held, so that an edit during a turn frees nothing still to visit
    std::string path;
    std::int64_t level;
  };
  std::vector<Entry> stack;
  std::size_t folders = 0;
  const auto visit = [&](const FileNode& folder, const std::string& folderPath, std::int64_t folderLevel) {
    const std::string prefix = folderPath == "/" ? folderPath : folderPath + "/";
    const std::int64_t level = folderLevel + 1;
    const std::size_t number = folders++;
    for (const FileNode::Ptr& child : folder.children()) {
      const std::string_view name = child->name();
      if (child->isDirectory()) {
        std::string path = prefix;
        path.append(name);
        if (!rules.skipsFolder(name, path, level)) stack.push_back({child, std::move(path), level});
      } else if ((child->totalBytes() >= minimum || child->totalBytes() == 0) && !NeverScanRules::isHidden(name)) {
        // No bytes: maybe the other name of a file the scan counted under the name it met
        // first, which depends on the scan's order; or a file whose contents need no
        // block of their own. Its measure decides.
        take(number, prefix, name, folder, *child);
      }
    }
  };
  TreeTurns turns;
  turns.step();
  visit(node, rootPath, static_cast<std::int64_t>(Platform::PathText::nonEmptyComponents(rootPath).size()));
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    turns.step();
    visit(*entry.node, entry.path, entry.level);
  }
}

}  // namespace DiskScanKit
