#pragma once
// The walk both paths of the tree search take: every node below a folder, in the order
// of a plain depth-first walk, inside one walk of the tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "diskscan/FileNode.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit::FileSearch {

namespace SearchWalk {

// How many of a folder's first children are tested in one pass ahead of the walk.
inline constexpr size_t testedAhead = 64;

// Asks the memory for a folder's list of children ahead of the walk's reading it.
inline void fetch(const FileNode::Children& children) {
  const auto* at = reinterpret_cast<const char*>(children.data());
  const auto* end = reinterpret_cast<const char*>(children.data() + children.size());
  for (; at < end; at += 64) __builtin_prefetch(at);
}

// Asks the memory for a node ahead of its test (both ends: it may straddle two lines).
inline void fetch(const FileNode& node) {
  const auto* at = reinterpret_cast<const char*>(&node);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(FileNode) - 1);
}

}  // namespace SearchWalk

// Visits every node below `top` inside one walk of the tree: depth first, a folder
// before its contents, the children of a folder from the last to the first, giving way
// to waiting edits every 4,096 nodes. `test(node)` is the query's own test, which has
// no side effects; `visit(node, passed, isFolder, context)` receives its answer for a
// node that passed it or is a folder (others need no visit), whether the node is a
// folder, and the context of the folder that lists the node, and answers the context
// for the node's own children, or nothing to stay out of them.
//
// The last children the walk visits in a folder, its first `testedAhead`, are tested
// in one pass from the first to the last, and the answers kept (a byte a child) until
// the walk comes to them. A scan cuts a folder's nodes one after the other as it lists
// them: read that way, a folder of a real disk (a few dozen entries) is one forward
// sweep of memory, where the walk's own order reads it backwards in short stretches,
// and again after every subfolder has pushed it out of the cache. The other children of
// a larger folder are tested at their visits, in one backward stretch. No edit runs
// between two turns at which the walk gave way, so an answer made in that span is the
// one the node would give at its visit; once the walk has given way, the answers kept
// for every folder on the stack are dropped and each folder's list is read again before
// the walk goes on in it.
//
// Folders lie apart in memory, so the walk waits for memory at each one it enters
// unless it has asked for it before: a pass asks for the list of every subfolder it
// meets, and for the nodes of the folder the walk will enter after the subtree it is in
// (the next subfolder of that subtree's own folder), one for each child it tests, so
// that they arrive while it works.
//
// The folders on the stack are held from just before a step at which the walk may give
// way, so that no edit frees one under it; between turns nothing can, and entering a
// folder costs no count of its holders. For the same reason the folder asked for ahead
// is forgotten at each such step.
template <class Context, class Test, class Visit>
void walkBelow(const FileNode& top, Context topContext, Test&& test, Visit&& visit) {
  using SearchWalk::fetch, SearchWalk::testedAhead;
  enum : std::uint8_t { passedBit = 1, folderBit = 2 };
  struct Frame {
    const FileNode* folder;
    std::shared_ptr<const FileNode> held;  // `folder`, once the walk may have given way
    size_t next;           // children before this index are still to visit
    size_t tested;         // where the answers for its children begin in `answers`
    std::int64_t yielded;  // the walk's yields when they were made
    Context context;
  };
  TreeAccess::shared().walk([&] {
    std::vector<Frame> stack;
    // For every folder on the stack, the answers kept for the children before its
    // `next`, in list order; the deepest folder's last.
    std::vector<std::uint8_t> answers;
    std::int64_t yields = 0;
    // The caller holds `top` for the whole search.
    stack.push_back({&top, nullptr, top.children().size(), 0, 0, std::move(topContext)});
    TreeTurns turns;
    std::int64_t steps = 0;  // as `turns` counts them
    // The children of the folder the walk enters after the subtree it is in that are
    // still to ask for.
    const FileNode::Ptr* upcoming = nullptr;
    const FileNode::Ptr* upcomingEnd = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const FileNode::Children* children = &frame.folder->children();
      size_t next = std::min(frame.next, children->size());
      // None kept when edits may have run inside the subtree just left.
      size_t ready = frame.yielded == yields ? answers.size() - frame.tested : 0;
      const FileNode::Ptr* into = nullptr;
      std::optional<Context> inner;
      while (next != 0 && !into) {
        // One step per node taken. The turns come at the same counts as ours.
        if (++steps % TreeTurns::stepsPerTurn == 0) {
          for (auto held = stack.rbegin(); held != stack.rend() - 1 && !held->held; ++held)
            held->held = held->folder->shared_from_this();  // those pushed since the last turn
          upcoming = upcomingEnd = nullptr;
        }
        if (turns.step()) {
          if (steps % TreeTurns::stepsPerTurn != 0) std::abort();  // the stack was not held
          ++yields;
          ready = 0;
          children = &frame.folder->children();
          next = std::min(next, children->size());
          if (next == 0) break;
        }
        if (ready == 0 && next <= testedAhead) {
          ready = next;
          answers.resize(frame.tested + ready);
          std::uint8_t* answer = answers.data() + frame.tested;
          for (size_t i = 0; i < next; ++i) {
            const FileNode& child = *(*children)[i];
            const bool isFolder = child.isDirectory();
            if (isFolder) fetch(child.children());
            if (upcoming != upcomingEnd) fetch(**upcoming++);
            answer[i] = static_cast<std::uint8_t>((test(child) ? passedBit : 0) | (isFolder ? folderBit : 0));
          }
        }
        const FileNode::Ptr& node = (*children)[--next];
        std::uint8_t answer;
        if (ready != 0) {
          answer = answers[frame.tested + --ready];
        } else {
          answer = static_cast<std::uint8_t>((test(*node) ? passedBit : 0) | (node->isDirectory() ? folderBit : 0));
        }
        if (answer == 0) continue;
        const bool isFolder = (answer & folderBit) != 0;
        inner = visit(node, (answer & passedBit) != 0, isFolder, std::as_const(frame.context));
        if (inner && isFolder && !node->children().empty()) into = &node;
      }
      frame.next = next;
      frame.yielded = yields;
      answers.resize(frame.tested + ready);
      if (into) {
        upcoming = upcomingEnd = nullptr;
        for (size_t i = ready; i-- > 0;)
          if (answers[frame.tested + i] & folderBit) {
            const FileNode::Children& later = (*children)[i]->children();
            upcoming = later.data();
            upcomingEnd = later.data() + later.size();
            break;
          }
        const FileNode::Ptr& folder = *into;
        stack.push_back({folder.get(), nullptr, folder->children().size(), answers.size(), yields,
                         std::move(*inner)});  // `frame` is stale from here
      } else if (next == 0) {
        stack.pop_back();
      }
    }
  });
}

}  // namespace DiskScanKit::FileSearch
