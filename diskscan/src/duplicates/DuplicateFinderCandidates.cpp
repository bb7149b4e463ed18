/*
 * Picks the paths of a tree that are worth comparing, leaving out what the never-scan rules
 * exclude. The root is tested first, then a lone file is judged here while a folder is left to
 * walkCandidates.
 */
#include <utility>
#include <vector>

#include "duplicates/CandidateWalk.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/NeverScanRules.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit {

bool DuplicateFinder::looksInside(const std::string& rootPath, const std::string& home) {
  return !NeverScanRules(home).excludesEverything(rootPath);
}

std::vector<std::string> DuplicateFinder::candidatePaths(const FileNode& node, std::int64_t minimumBytes,
                                                         const std::string& home) {
  return TreeAccess::shared().walk([&] {
    const NeverScanRules rules(home);
    // Raised again because this function takes its minimum as an argument, not from a finder's
    // settings.
    const std::int64_t minimum = std::max<std::int64_t>(minimumBytes, 1);
    const std::string rootPath = node.path();
    std::vector<std::string> results;
    if (rules.excludesEverything(rootPath)) return results;
    if (!node.isDirectory()) {
      if (node.totalBytes() >= minimum && !NeverScanRules::isHidden(node.name())) results.push_back(rootPath);
      return results;
    }
    // The name is joined to the prefix with nothing between, so the prefix must bring its own
    // separator.
    walkCandidates(node, rootPath, rules, minimum, [&](std::size_t, const std::string& prefix, std::string_view name, const FileNode&, const FileNode&) {
      std::string path = prefix;
      path.append(name);
      results.push_back(std::move(path));
    });
    return results;
  });
}

}  // namespace DiskScanKit
