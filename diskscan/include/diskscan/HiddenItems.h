#pragma once
// The dot-named items of a scanned tree, largest first, and short notes for the user on
// well-known names: what the item is and whether something recreates it by itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/FileNode.h"
#include "diskscan/SearchResults.h"

namespace DiskScanKit {

/// A note on one hidden item. A plain value.
struct HiddenItemNote {
  /// One to three sentences for the user.
  std::string summary;
  /// True when the item is recreated by itself after removal (by the system or its tool).
  bool rebuildsItself = false;

  bool operator==(const HiddenItemNote&) const = default;
};

namespace HiddenItems {

/// The note for an item's name (its last path component), matched exactly; names that
/// begin "._" with at least one more character get the note on Finder information files
/// when the table has none. Absent otherwise. Safe from any thread.
std::optional<HiddenItemNote> explanation(std::string_view name);

/// Every item below `root` whose name begins with "." (never the root itself, nothing
/// inside a match): at most `limit` listed, largest first (equal sizes by name, then in
/// the order found), with the count and bytes of all matches. Runs as one walk of
/// TreeAccess with a turn for waiting edits every 4,096 nodes. `unchecked` is 0.
SearchResults results(const FileNode& root, std::int64_t limit);

/// The matches of `results(root, limit)`.
std::vector<FileNode::Ptr> find(const FileNode& root, std::int64_t limit);

}  // namespace HiddenItems
}  // namespace DiskScanKit
