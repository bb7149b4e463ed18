// Moving and renaming a node of a live tree.
#include <algorithm>
#include <string>

#include "diskscan/FileNode.h"

namespace DiskScanKit {

// Every refusal comes before the first change, so false means the tree is untouched.
bool FileNode::relocate(const Ptr& to, std::string_view named) {
  const std::string newName(named);  // `named` may be this node's own name
  return TreeAccess::shared().edit([&] {
    const Ptr from = parent();
    if (!from || !to || !to->isDirectory()) return false;
    // A folder moved into its own subtree would become its own ancestor.
    if (to->isInside(*this)) return false;
    for (const Ptr& child : to->folder_->children) {
      // Skipping this node keeps its present name from blocking its own rename.
      if (child.get() != this && namesEqual(child->name(), newName)) return false;
    }
    Children& list = from->folder_->children;
    const auto found = std::find_if(list.begin(), list.end(), [this](const Ptr& child) { return child.get() == this; });
    if (found == list.end()) return false;
    if (from == to) {
      setName(newName);
      return true;
    }
    Ptr self = std::move(*found);
    list.erase(found);
    // Ancestors common to both folders end unchanged: moving 300 bytes takes 300 off them here and
    // adds 300 back below.
    from->addBytesUpTheChain(-totalBytes_);
    setName(newName);
    to->folder_->children.push_back(self);
    parent_ = to;
    to->addBytesUpTheChain(totalBytes_);
    return true;
  });
}

}  // namespace DiskScanKit
