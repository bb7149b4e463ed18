#include "live/LinkedNames.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diskscan/DirectoryReader.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/StallWatch.h"
#include "platform/PathByID.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;

// Folders per bounded read: a thread for each batch, and a deadline that only a stalled
// volume misses.
constexpr std::size_t foldersPerRead = 256;
constexpr double secondsPerRead = 30;

struct Match {
  std::size_t folder;  // index into the paths read
  FileID id;
  std::string name;
};

// The tree's folders whose names may show something, with their paths. The replaced
// subtree is walked for its kept parts, but not read.
void foldersToRead(const Ptr& top, const Scope& scope, std::vector<Ptr>& folders, std::vector<std::string>& paths) {
  struct Frame {
    Ptr folder;
    std::string path;
    bool ruledOut;
  };
  std::vector<Frame> stack{{top, top->path(), top.get() == scope.replaced}};
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    for (const Ptr& child : frame.folder->children()) {
      if (!child->isDirectory()) continue;
      bool ruledOut = frame.ruledOut || child.get() == scope.replaced;
      if (ruledOut && scope.kept) {
        ruledOut = std::find(scope.kept->begin(), scope.kept->end(), child) == scope.kept->end();
      }
      std::string path = frame.path == "/" ? frame.path : frame.path + "/";
      path += child->name();
      stack.push_back({child, std::move(path), ruledOut});
    }
    if (frame.ruledOut) continue;
    folders.push_back(std::move(frame.folder));
    paths.push_back(std::move(frame.path));
  }
}

// The names of `wanted` in the folders at `paths`. Runs on a bounded-read thread, which
// may outlive the caller's wait: it owns what it uses.
std::vector<Match> namesIn(const std::vector<std::string>& paths, const std::unordered_set<FileID>& wanted) {
  std::unordered_set<std::uint64_t> inodes;
  for (const FileID& id : wanted) inodes.insert(id.inode);
  std::vector<Match> matches;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    const Platform::FileDescriptor folder = DirectoryReader::openLong(paths[at]);
    if (!folder.valid()) continue;
    for (Platform::PathByID::Name& found : Platform::PathByID::namesIn(folder.get(), inodes)) {
      const FileID id{found.device, found.inode};
      if (wanted.contains(id)) matches.push_back({at, id, std::move(found.name)});
    }
  }
  return matches;
}

std::optional<std::vector<Match>> boundedNamesIn(std::vector<std::string> paths, std::unordered_set<FileID> wanted) {
  std::string first = paths.front();
  return StallWatch::bounded(secondsPerRead, first, [paths = std::move(paths), wanted = std::move(wanted)] {
    return DownloadsDeclined::around([&] { return namesIn(paths, wanted); });
  });
}

// The holder that the name `name` in `folder` shows, if it shows one. A name without a
// node in a fully read folder is one of its small files, whose bytes it counts.
std::optional<Holder> shownBy(const Ptr& folder, std::string_view name, const Wanted& wanted, const Scope& scope) {
  const FileNode::Children& children = folder->children();
  const auto child = std::find_if(children.begin(), children.end(),
                                  [name](const Ptr& node) { return FileNode::namesEqual(node->name(), name); });
  if (child != children.end()) {
    const Ptr& node = *child;
    if (node->isDirectory() || node->totalBytes() <= 0) return std::nullopt;
    return Holder{node, false, node->totalBytes(), false};
  }
  if (folder.get() == scope.refolded || folder->contentsUnknown()) return std::nullopt;
  if (folder.get() == scope.arrivingIn && FileNode::namesEqual(name, scope.arriving)) return std::nullopt;
  // A big file without a node is counted elsewhere, or arrived after the folder was counted.
  if (wanted.size == Wanted::Size::big) return std::nullopt;
  if (wanted.size == Wanted::Size::unknown && folder->aggregatedFileBytes() < wanted.bytes) return std::nullopt;
  return Holder{folder, true, wanted.bytes, false};
}

}  // namespace

std::unordered_set<FileID> settleElsewhere(HardLinkLedger& links, const FileNode& member,
                                           const std::unordered_map<FileID, Wanted>& wanted, const Scope& scope) {
  std::unordered_set<FileID> settled, searched;
  for (const auto& [id, file] : wanted) {
    if (file.otherName) {
      if (std::optional<Holder> holder = links.holder(*file.otherName, file.size == Wanted::Size::small, file.bytes,
                                                      scope.refolded, scope.replaced)) {
        links.take(id, std::move(*holder));
        settled.insert(id);
        continue;
      }
    }
    searched.insert(id);
  }
  if (searched.empty()) return settled;
  Ptr top = std::const_pointer_cast<FileNode>(member.shared_from_this());
  for (Ptr up = top->parent(); up; up = up->parent()) top = up;
  if (!top->reachesRoot()) return settled;

  std::vector<Ptr> folders;
  std::vector<std::string> paths;
  foldersToRead(top, scope, folders, paths);
  // Holders by file, in the order the folders were read; file nodes before folders.
  std::unordered_map<FileID, std::pair<std::vector<Holder>, std::vector<Holder>>> shown;
  for (std::size_t first = 0; first < paths.size(); first += foldersPerRead) {
    const auto begin = paths.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), first + foldersPerRead));
    const std::optional<std::vector<Match>> matches = boundedNamesIn({begin, end}, searched);
    if (!matches) break;
    for (const Match& match : *matches) {
      if (std::optional<Holder> holder =
              shownBy(folders[first + match.folder], match.name, wanted.at(match.id), scope)) {
        auto& [nodes, folds] = shown[match.id];
        (holder->small ? folds : nodes).push_back(std::move(*holder));
      }
    }
  }
  for (auto& [id, holders] : shown) {
    for (Holder& holder : holders.first) links.take(id, std::move(holder));
    for (Holder& holder : holders.second) links.take(id, std::move(holder));
    settled.insert(id);
  }
  return settled;
}

bool listsAnother(const FileNode& folder, FileID id, std::string_view besides) {
  const std::optional<std::vector<Match>> matches = boundedNamesIn({folder.path()}, {id});
  return matches &&
         std::any_of(matches->begin(), matches->end(), [besides](const Match& match) { return match.name != besides; });
}

}  // namespace DiskScanKit::LinkedNames
