#pragma once
// Small trees for tests, built the way a finished scan leaves them.
#include <memory>
#include <string>

#include "diskscan/FileNode.h"

namespace TreeBuilding {

/// A child of `parent` with `bytes` added to it and up the chain.
inline DiskScanKit::FileNode::Ptr add(const DiskScanKit::FileNode::Ptr& parent, std::string name, bool isDirectory,
                                      std::int64_t bytes = 0) {
  auto node = std::make_shared<DiskScanKit::FileNode>(std::move(name), isDirectory, parent);
  parent->addChild(node);
  node->addBytesUpTheChain(bytes);
  return node;
}

/// A folder that tops a tree.
inline DiskScanKit::FileNode::Ptr folder(std::string name) {
  return std::make_shared<DiskScanKit::FileNode>(std::move(name), true);
}

}  // namespace TreeBuilding
