#pragma once
// The N largest of a stream of tree nodes, in bounded memory: a walker offers every
// node it passes and at the end asks for the kept ones, best first. The order is total
// and deterministic: bytes descending, then depth ascending, then name ascending (as
// text, Unicode normalisation ignored), then the order of offering.
//
// Takes no tree access: callers offer nodes from inside their own walk. A plain value,
// used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diskscan/FileNode.h"

namespace DiskScanKit {

class LargestNodes {
 public:
  /// Keeps at most `capacity` nodes; 0 or less keeps nothing.
  explicit LargestNodes(std::int64_t capacity) : capacity_(capacity) {}

  /// Offers `node` with the caller's measure of its depth; keeps it (with its
  /// totalBytes as they are now) when it stands among the best `capacity` so far.
  void offer(FileNode::Ptr node, std::int64_t depth);

  /// The kept nodes, best first. Does not change what is kept.
  std::vector<FileNode::Ptr> sorted() const;

  /// Restores the heap order below position `from` (0 is the lowest kept entry).
  void siftDown(std::size_t from);

  std::int64_t capacity() const { return capacity_; }
  /// The number of nodes offered so far (offers to a capacity of 0 or less not counted).
  std::int64_t offered() const { return offered_; }

 private:
  struct Entry {
    FileNode::Ptr node;
    std::int64_t bytes;
    std::int64_t depth;
    std::int64_t order;
  };

  static bool ranksAbove(const Entry& a, const Entry& b);
  void siftUp(std::size_t from);

  std::int64_t capacity_;
  std::vector<Entry> heap_;  // heap_[0] stands lowest among the kept
  std::int64_t offered_ = 0;
};

}  // namespace DiskScanKit
