#include "diskscan/FileNode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tree/FoldedIDs.h"
#include "tree/ListedIDs.h"
#include "tree/NodeArena.h"

namespace DiskScanKit {
namespace {

// Children of nodes being freed on this thread; see ~FileNode.
thread_local FileNode::Children* dropping = nullptr;

const FileNode::Children noChildren;

}  // namespace

FileNode::FileNode(std::string_view name, bool isDirectory, const Ptr& parent)
    : name_(name), parent_(parent), folder_(isDirectory ? new Folder : nullptr) {}

void FileNode::FolderDeleter::operator()(Folder* folder) const noexcept {
  if (!folder->inArena) {
    delete folder;
    return;
  }
  folder->~Folder();
  NodeArena::deallocate(folder, sizeof(Folder));
}

// A tree can be thousands of levels deep, so freeing it must not recurse: the outermost
// node being freed on a thread collects the children of every node that dies under it
// and releases them one by one; a node that dies inside that loop only hands its
// children over. A child someone else still holds survives with its own subtree.
FileNode::~FileNode() {
  if (!folder_ || folder_->children.empty()) return;
  if (dropping) {
    std::move(folder_->children.begin(), folder_->children.end(), std::back_inserter(*dropping));
    folder_->children.clear();
    return;
  }
  Children doomed = std::move(folder_->children);
  dropping = &doomed;
  while (!doomed.empty()) {
    Ptr next = std::move(doomed.back());
    doomed.pop_back();
    next.reset();
  }
  dropping = nullptr;
}

FileNode::Name::Name(std::string_view text) {
  if (text.size() > 15) {
    assign(text);
    return;
  }
  // Most names: straight into the zero-filled bytes, as a scan makes a million of them.
  if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
  bytes_[15] = static_cast<char>(text.size());
}

std::string_view FileNode::Name::view() const {
  const auto tag = static_cast<unsigned char>(bytes_[15]);
  if (tag != onHeap) return {bytes_, tag};
  const char* data;
  std::uint32_t size;
  std::memcpy(&data, bytes_, sizeof data);
  std::memcpy(&size, bytes_ + sizeof data, sizeof size);
  return {data, size};
}

void FileNode::Name::assign(std::string_view text) {
  if (text.size() <= 15) {
    // The text may lie in this very name's heap block: copy it before freeing that.
    char copy[16] = {};
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());  // an empty view may hold a null pointer
    release();
    std::memcpy(bytes_, copy, sizeof copy);
    bytes_[15] = static_cast<char>(text.size());
    return;
  }
  // Names are path components, or a whole path at the top; both fit 32 bits by far.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
  char* data = new char[size];
  std::memcpy(data, text.data(), size);
  release();
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + sizeof data, &size, sizeof size);
  bytes_[15] = static_cast<char>(onHeap);
}

void FileNode::Name::release() {
  if (static_cast<unsigned char>(bytes_[15]) != onHeap) return;
  char* data;
  std::memcpy(&data, bytes_, sizeof data);
  delete[] data;
  bytes_[15] = 0;
}

void FileNode::setContentsUnknown(bool value) {
  if (folder_) folder_->contentsUnknown = value;
}

void FileNode::setPendingChildren(std::int32_t value) {
  if (folder_) folder_->pendingChildren = value;
}

void FileNode::setAggregatedFileBytes(std::int64_t value) {
  if (folder_) folder_->aggregatedFileBytes = value;
}

void FileNode::setAggregatedFileCount(std::int64_t value) {
  if (folder_) folder_->aggregatedFileCount = value;
}

std::optional<std::uint64_t> FoldedMark::of(const FileNode& folder) {
  if (!folder.folder_ || !folder.folder_->foldedIDsKnown) return std::nullopt;
  return folder.folder_->foldedIDs;
}

void FoldedMark::set(FileNode& folder, std::optional<std::uint64_t> value) {
  if (!folder.folder_) return;
  folder.folder_->foldedIDs = value.value_or(0);
  folder.folder_->foldedIDsKnown = value.has_value();
}

std::uint32_t ListedSlot::of(const FileNode& folder) {
  return folder.folder_ ? folder.folder_->listedSlot : UINT32_MAX;
}

void ListedSlot::set(const FileNode& folder, std::uint32_t slot) {
  if (folder.folder_) folder.folder_->listedSlot = slot;
}

const FileNode::Children& FileNode::children() const { return folder_ ? folder_->children : noChildren; }

void FileNode::setChildren(Children children) {
  if (folder_) folder_->children = std::move(children);
}

void FileNode::addChild(Ptr child) {
  if (!folder_ || !child) return;
  child->parent_ = weak_from_this();
  folder_->children.push_back(std::move(child));
}

void FileNode::addBytesUpTheChain(std::int64_t delta) {
  if (delta == 0) return;
  totalBytes_ += delta;
  for (Ptr up = parent(); up; up = up->parent()) up->totalBytes_ += delta;
}

std::string FileNode::path() const {
  // The ancestors are held while their names are joined.
  std::vector<Ptr> ancestors;
  for (Ptr up = parent(); up; up = up->parent()) ancestors.push_back(up);

  std::string joined;
  auto append = [&joined](std::string_view name) {
    if (name.empty()) return;
    if (!joined.empty()) joined += '/';
    joined += name;
  };
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) append((*it)->name());
  append(name());

  if (joined.empty()) return "/";
  if (joined.front() == '/') return joined;
  return "/" + joined;
}

std::int64_t FileNode::depth() const {
  std::int64_t steps = 0;
  for (Ptr up = parent(); up; up = up->parent()) ++steps;
  return steps;
}

bool FileNode::reachesRoot() const {
  Ptr top;
  for (Ptr up = parent(); up; up = up->parent()) top = up;
  const std::string_view name = top ? top->name() : this->name();
  return name.empty() || name.front() == '/';
}

bool FileNode::isInside(const FileNode& ancestor) const {
  if (this == &ancestor) return true;
  for (Ptr up = parent(); up; up = up->parent()) {
    if (up.get() == &ancestor) return true;
  }
  return false;
}

FileNode::Children FileNode::childrenBySize() const {
  Children sorted = children();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Ptr& a, const Ptr& b) { return a->totalBytes_ > b->totalBytes_; });
  return sorted;
}

FileNode::Ptr FileNode::node(std::string_view wanted) const {
  const std::string own = path();
  if (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
  if (wanted == own) return std::const_pointer_cast<FileNode>(shared_from_this());

  const std::string prefix = own == "/" ? own : own + "/";
  if (!wanted.starts_with(prefix)) return nullptr;
  wanted.remove_prefix(prefix.size());

  Ptr current = std::const_pointer_cast<FileNode>(shared_from_this());
  while (!wanted.empty()) {
    const std::size_t slash = wanted.find('/');
    const std::string_view component = wanted.substr(0, slash);
    wanted = slash == std::string_view::npos ? std::string_view() : wanted.substr(slash + 1);
    if (component.empty()) continue;

    const Children& list = current->children();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [component](const Ptr& child) { return namesEqual(child->name(), component); });
    if (found == list.end()) return nullptr;
    current = *found;
  }
  return current;
}

FileNode::Children FileNode::largestDescendants(std::int64_t limit, bool directoriesOnly) const {
  if (limit <= 0) return {};
  const auto capacity = static_cast<std::uint64_t>(limit);

  // The best `limit` so far, worst on top of the heap. The visiting order breaks ties,
  // so the answer is what a stable sort of every visited node would give; keeping only
  // the best spares recording a whole disk's nodes. Candidates stay held: an edit may
  // run at a turn, and the answer must not name freed nodes.
  struct Candidate {
    Ptr node;
    std::int64_t bytes;
    std::uint64_t order;
  };
  const auto before = [](const Candidate& a, const Candidate& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.order < b.order;
  };
  std::vector<Candidate> best;

  TreeAccess::shared().walk([&] {
    TreeTurns turns;
    Children stack(children().begin(), children().end());
    std::uint64_t visited = 0;
    while (!stack.empty()) {
      Ptr next = std::move(stack.back());
      stack.pop_back();
      turns.step();
      if (directoriesOnly && !next->isDirectory()) continue;
      const Children& below = next->children();
      stack.insert(stack.end(), below.begin(), below.end());

      Candidate candidate{std::move(next), 0, visited++};
      candidate.bytes = candidate.node->totalBytes_;
      if (best.size() < capacity) {
        best.push_back(std::move(candidate));
        std::push_heap(best.begin(), best.end(), before);
      } else if (before(candidate, best.front())) {
        std::pop_heap(best.begin(), best.end(), before);
        best.back() = std::move(candidate);
        std::push_heap(best.begin(), best.end(), before);
      }
    }
  });

  // The final order is settled after the walk, so the read slot is not held for it.
  std::sort_heap(best.begin(), best.end(), before);
  Children result;
  result.reserve(best.size());
  for (Candidate& candidate : best) result.push_back(std::move(candidate.node));
  return result;
}

std::optional<FileNode::Detachment> FileNode::detachFromTree() {
  return TreeAccess::shared().edit([this]() -> std::optional<Detachment> {
    Ptr folder = parent();
    if (!folder) return std::nullopt;
    Children& list = folder->folder_->children;
    const auto found = std::find_if(list.begin(), list.end(), [this](const Ptr& child) { return child.get() == this; });
    if (found == list.end()) return std::nullopt;

    Detachment detachment{std::move(*found), folder, found - list.begin(), totalBytes_};
    list.erase(found);
    folder->addBytesUpTheChain(-detachment.bytes);
    parent_.reset();
    return detachment;
  });
}

void FileNode::reattach(const Detachment& detachment) {
  const Ptr& node = detachment.node;
  const Ptr& folder = detachment.parent;
  if (!node || !folder || !folder->folder_) return;
  TreeAccess::shared().edit([&] {
    // A node that went into another folder meanwhile would end up listed twice.
    if (node->parent()) return;
    Children& list = folder->folder_->children;
    for (const Ptr& child : list) {
      if (child == node || namesEqual(child->name(), node->name())) return;
    }
    const auto at = std::min(static_cast<std::size_t>(std::max<std::int64_t>(detachment.index, 0)), list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), node);
    node->parent_ = folder;
    // The node's own total, not the recorded one: a subtree that changed while it was
    // detached would otherwise leave every ancestor off by the change.
    folder->addBytesUpTheChain(node->totalBytes_);
  });
}

}  // namespace DiskScanKit
