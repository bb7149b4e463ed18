#include <utility>
#include <vector>

#include "diskscan/DuplicateFinder.h"
#include "diskscan/NeverScanRules.h"
#include "diskscan/TreeAccess.h"
#include "platform/PathText.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {

bool DuplicateFinder::looksInside(const std::string& rootPath, const std::string& home) {
  return !NeverScanRules(home).excludesEverything(rootPath);
}

std::vector<std::string> DuplicateFinder::candidatePaths(const FileNode& node, std::int64_t minimumBytes,
                                                         const std::string& home) {
  return TreeAccess::shared().walk([&] {
    const NeverScanRules rules(home);
    const std::int64_t minimum = std::max<std::int64_t>(minimumBytes, 1);
    const std::string rootPath = node.path();
    std::vector<std::string> results;
    if (rules.excludesEverything(rootPath)) return results;
    if (!node.isDirectory()) {
      if (node.totalBytes() >= minimum && !NeverScanRules::isHidden(node.name())) results.push_back(rootPath);
      return results;
    }
    struct Entry {
      FileNode::Ptr node;  // held, so that an edit during a turn frees nothing still to visit
      std::string path;
      std::int64_t level;
    };
    std::vector<Entry> stack;
    const auto visit = [&](const FileNode& folder, const std::string& folderPath, std::int64_t folderLevel) {
      const std::string prefix = folderPath == "/" ? folderPath : folderPath + "/";
      const std::int64_t level = folderLevel + 1;
      for (const FileNode::Ptr& child : folder.children()) {
        std::string path = prefix;
        path.append(child->name());
        if (child->isDirectory()) {
          if (!rules.skipsFolder(child->name(), path, level)) stack.push_back({child, std::move(path), level});
        } else if (child->totalBytes() >= minimum && !NeverScanRules::isHidden(child->name())) {
          results.push_back(std::move(path));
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
    return results;
  });
}

}  // namespace DiskScanKit
