/*
 * Keeps the largest of the nodes offered, up to capacity_. They sit in a heap with the lowest
 * ranked at the front, so an offer to a full heap is compared with that one alone. sorted() orders
 * pointers to the entries and leaves the heap as it is, so offers may go on afterwards.
 */
#include "diskscan/LargestNodes.h"

#include <algorithm>

namespace DiskScanKit {

// Larger comes first, then shallower, then the name. The offer number differs for each entry, so
// no two tie and the order does not hang on the heap's layout.
bool LargestNodes::ranksAbove(const Entry& a, const Entry& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  if (a.depth != b.depth) return a.depth < b.depth;
  const std::strong_ordering names = FileNode::compareNames(a.node->name(), b.node->name());
  if (names != 0) return names < 0;
  return a.order < b.order;
}

void LargestNodes::offer(FileNode::Ptr node, std::int64_t depth) {
  if (capacity_ <= 0 || !node) return;
  const std::int64_t bytes = node->totalBytes();
  Entry entry{std::move(node), bytes, depth, offered_++};
  if (static_cast<std::int64_t>(heap_.size()) < capacity_) {
    heap_.push_back(std::move(entry));
    siftUp(heap_.size() - 1);
    return;
  }
  // With 10 and 30 kept at capacity 2, an offer of 20 replaces the 10, and an offer of 5 changes
  // nothing.
  if (ranksAbove(entry, heap_.front())) {
    heap_.front() = std::move(entry);
    siftDown(0);
  }
}

std::vector<FileNode::Ptr> LargestNodes::sorted() const {
  std::vector<const Entry*> order;
  order.reserve(heap_.size());
  for (const Entry& entry : heap_) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return ranksAbove(*a, *b); });
  std::vector<FileNode::Ptr> nodes;
  nodes.reserve(order.size());
  for (const Entry* entry : order) nodes.push_back(entry->node);
  return nodes;
}

void LargestNodes::siftUp(std::size_t from) {
  while (from > 0) {
    const std::size_t parent = (from - 1) / 2;
    if (!ranksAbove(heap_[parent], heap_[from])) return;
    std::swap(heap_[parent], heap_[from]);
    from = parent;
  }
}

void LargestNodes::siftDown(std::size_t from) {
  while (true) {
    const std::size_t left = 2 * from + 1;
    const std::size_t right = left + 1;
    std::size_t lowest = from;
    if (left < heap_.size() && ranksAbove(heap_[lowest], heap_[left])) lowest = left;
    if (right < heap_.size() && ranksAbove(heap_[lowest], heap_[right])) lowest = right;
    if (lowest == from) return;
    std::swap(heap_[from], heap_[lowest]);
    from = lowest;
  }
}

}  // namespace DiskScanKit
