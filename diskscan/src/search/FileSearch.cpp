#include "diskscan/FileSearch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "search/PreparedQuery.h"
#include "diskscan/TreeAccess.h"
#include "platform/StandardOrder.h"

namespace DiskScanKit::FileSearch {
namespace {

// File dates are asked for in batches of at most this many paths.
constexpr size_t dateBatch = 4096;

struct Match {
  FileNode::Ptr node;
  std::int64_t bytes;
};

// What a walk found. The names are copied during the walk, as an edit may rename a node
// once it ends, and only for the name order.
struct Found {
  std::vector<Match> matches;
  std::vector<std::string> names;
  std::int64_t totalBytes = 0;
};

// How many of a folder's first children are tested in one pass ahead of the walk.
constexpr size_t testedAhead = 64;

// Visits every node below `top` inside one walk of the tree: depth first, a folder
// before its contents, the children of a folder from the last to the first, giving way
// to waiting edits every 4,096 nodes. `test(node)` is the query's own test, which has
// no side effects; `visit(node, passed, isFolder, context)` receives its answer, whether
// the node is a folder, and the context of the folder that lists the node, and answers
// the context for the node's own children, or nothing to stay out of them.
//
// The last children the walk visits in a folder, its first `testedAhead`, are tested
// in one pass from the first to the last, and the answers kept (a byte a child) until
// the walk comes to them. A scan cuts a folder's nodes one after the other as it lists
// them, and lists folders in about the order this walk enters them: read that way, the
// folders of a real disk (a few dozen entries each) and so most of its tree are read in
// one forward sweep of memory, where the walk's own order reads them backwards in short
// stretches, and again after every subfolder has pushed them out of the cache. The
// other children of a larger folder are tested at their visits, in one backward
// stretch. No edit runs between two turns at which the walk gave way, so an answer made
// in that span is the one the node would give at its visit; once the walk has given
// way, the answers kept for every folder on the stack are dropped and each folder's list
// is read again before the walk goes on in it. Nodes on the stack are held, so none is
// freed under it.
template <class Context, class Test, class Visit>
void walkBelow(const FileNode& top, Context topContext, Test&& test, Visit&& visit) {
  enum : std::uint8_t { passedBit = 1, folderBit = 2 };
  struct Frame {
    std::shared_ptr<const FileNode> folder;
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
    // The caller holds `top` for the whole search; the frame does not own it.
    stack.push_back({std::shared_ptr<const FileNode>(std::shared_ptr<const FileNode>(), &top), top.children().size(), 0,
                     0, std::move(topContext)});
    TreeTurns turns;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const FileNode::Children* children = &frame.folder->children();
      size_t next = std::min(frame.next, children->size());
      // None kept when edits may have run inside the subtree just left.
      size_t ready = frame.yielded == yields ? answers.size() - frame.tested : 0;
      const FileNode::Ptr* into = nullptr;
      std::optional<Context> inner;
      while (next != 0 && !into) {
        if (turns.step()) {  // one count per node taken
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
            answer[i] = static_cast<std::uint8_t>((test(child) ? passedBit : 0) |
                                                  (child.isDirectory() ? folderBit : 0));
          }
        }
        const FileNode::Ptr& node = (*children)[--next];
        bool passed, isFolder;
        if (ready != 0) {
          const std::uint8_t answer = answers[frame.tested + --ready];
          passed = (answer & passedBit) != 0;
          isFolder = (answer & folderBit) != 0;
        } else {
          passed = test(*node);
          isFolder = node->isDirectory();
        }
        inner = visit(node, passed, isFolder, std::as_const(frame.context));
        if (inner && isFolder && !node->children().empty()) into = &node;
      }
      frame.next = next;
      frame.yielded = yields;
      answers.resize(frame.tested + ready);
      if (into) {
        const FileNode::Ptr& folder = *into;
        stack.push_back({folder, folder->children().size(), answers.size(), yields,
                         std::move(*inner)});  // `frame` is stale from here
      } else if (next == 0) {
        stack.pop_back();
      }
    }
  });
}

// Whether the walk may go into a node that is a folder when `isFolder`.
bool entered(const FileNode& node, bool isFolder, const Options& options) {
  return isFolder && (!options.descendsInto || options.descendsInto(node));
}

// The first `limit` matches in the query's order, equals in walk order (as a stable sort
// would leave them, but only the listed ones are put in order).
SearchResults answer(Found found, FileQuery::Sort sort, std::int64_t limit, std::int64_t unchecked) {
  std::vector<Match>& matches = found.matches;
  SearchResults results;
  results.totalMatched = static_cast<std::int64_t>(matches.size());
  results.totalBytes = found.totalBytes;
  results.truncated = limit < results.totalMatched;
  results.unchecked = unchecked;
  const auto listed = static_cast<size_t>(std::min(limit, results.totalMatched));

  std::vector<size_t> order(matches.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // `before` compares two matches by their positions.
  const auto listInOrder = [&](auto before) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(listed), order.end(),
                      [&](size_t a, size_t b) { return before(a, b) || (!before(b, a) && a < b); });
  };
  switch (sort) {
    case FileQuery::Sort::largestFirst:
      listInOrder([&](size_t a, size_t b) { return matches[a].bytes > matches[b].bytes; });
      break;
    case FileQuery::Sort::smallestFirst:
      listInOrder([&](size_t a, size_t b) { return matches[a].bytes < matches[b].bytes; });
      break;
    case FileQuery::Sort::nameAscending: {
      Platform::StandardOrder standard;
      for (std::string& name : found.names) name = standard.key(name);
      listInOrder([&](size_t a, size_t b) { return found.names[a] < found.names[b]; });
      break;
    }
  }
  results.matches.reserve(listed);
  for (size_t i = 0; i < listed; ++i) results.matches.push_back(std::move(matches[order[i]].node));
  return results;
}

SearchResults plainWalk(const FileQuery& query, PreparedQuery& prepared, const FileNode& in, std::int64_t limit,
                        const Options& options) {
  const bool keepNames = query.sort == FileQuery::Sort::nameAscending;
  Found found;
  // The context of a folder's children: whether they lie inside a match.
  walkBelow(
      in, false, [&](const FileNode& node) { return prepared.passes(node); },
      [&](const FileNode::Ptr& node, bool passed, bool isFolder, bool inside) -> std::optional<bool> {
        const bool matched = passed && (!options.accepts || options.accepts(*node));
        if (matched) {
          found.matches.push_back({node, node->totalBytes()});
          if (keepNames) found.names.emplace_back(node->name());
          if (!inside) found.totalBytes += node->totalBytes();
        }
        if (!entered(*node, isFolder, options)) return std::nullopt;
        return inside || matched;
      });
  return answer(std::move(found), query.sort, limit, 0);
}

struct Candidate {
  FileNode::Ptr node;
  std::int64_t bytes;
  std::string path;             // folder + "/" + name
  size_t nameAt;                // where the name begins in `path`
  std::int64_t depth;           // the "/" characters of the folder's path
  std::optional<size_t> above;  // the nearest enclosing candidate
  bool isFolder;
  bool passes = false;
};

// Where a folder's children are: the folder's path, and the nearest candidate at or above it.
struct Place {
  std::string folder;
  std::optional<size_t> above;
};

std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

std::vector<Candidate> collect(PreparedQuery& prepared, const FileNode& in, const Options& options) {
  std::vector<Candidate> candidates;
  // One walk: the path of `in` and its contents are read without an edit between them.
  TreeAccess::shared().walk([&] {
    walkBelow(
        in, Place{in.path(), std::nullopt}, [&](const FileNode& node) { return prepared.passes(node); },
        [&](const FileNode::Ptr& node, bool passed, bool isFolder, const Place& place) -> std::optional<Place> {
          const bool candidate = passed && (!options.accepts || options.accepts(*node));
          const bool into = entered(*node, isFolder, options) && !node->children().empty();
          if (!candidate && !into) return std::nullopt;  // no path to make
          std::string path = joined(place.folder, node->name());
          std::optional<size_t> above = place.above;
          if (candidate) {
            above = candidates.size();
            candidates.push_back({node, node->totalBytes(), path, path.size() - node->name().size(),
                                  std::count(place.folder.begin(), place.folder.end(), '/'), place.above, isFolder});
          }
          if (!into) return std::nullopt;
          return Place{std::move(path), above};
        });
  });
  return candidates;
}

bool cancelled(const Options& options) { return options.isCancelled && options.isCancelled(); }

void report(const Options& options, SearchProgress::Stage stage, std::int64_t read, std::int64_t total) {
  if (options.progress) options.progress(SearchProgress{stage, read, total});
}

// Reads the dates of the files and judges the folders. False when cancelled.
bool judgeDates(std::vector<Candidate>& candidates, const DateBounds& modified, const Options& options,
                std::int64_t& unchecked) {
  std::vector<Candidate*> files;
  std::vector<Candidate*> folders;
  for (Candidate& candidate : candidates) (candidate.isFolder ? folders : files).push_back(&candidate);
  const auto fileCount = static_cast<std::int64_t>(files.size());
  const std::int64_t total = options.from ? fileCount : static_cast<std::int64_t>(candidates.size());
  report(options, SearchProgress::Stage::dates, 0, total);

  std::vector<std::string> paths;
  for (size_t start = 0; start < files.size(); start += dateBatch) {
    const size_t end = std::min(files.size(), start + dateBatch);
    paths.clear();
    for (size_t i = start; i < end; ++i) paths.push_back(files[i]->path);
    ModificationDates::Progress progress;
    if (options.progress)
      progress = [&options, start, total](std::int64_t done) {
        report(options, SearchProgress::Stage::dates, static_cast<std::int64_t>(start) + done, total);
      };
    const auto dates = options.dates->dates(paths, progress, options.isCancelled);
    if (!dates) return false;
    for (size_t i = start; i < end; ++i) {
      const auto& date = (*dates)[i - start];
      files[i]->passes = date && modified.contains(*date);
    }
  }

  if (!options.from) {
    // Deepest first, so that the walks of inner folders fill the cache the outer ones read.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Candidate* a, const Candidate* b) { return a->depth > b->depth; });
    std::int64_t budget = options.folders->budget();
    std::int64_t judged = 0;
    for (Candidate* folder : folders) {
      const std::optional<bool> within = options.folders->judge(folder->path, modified, budget, options.isCancelled);
      if (cancelled(options)) return false;
      folder->passes = within.value_or(false);
      if (!within) ++unchecked;
      report(options, SearchProgress::Stage::dates, fileCount + ++judged, total);
    }
  }
  return !cancelled(options);
}

// Tests the files that still pass against the source test. False when cancelled.
bool testSources(std::vector<Candidate>& candidates, const Options& options) {
  std::vector<Candidate*> files;
  for (Candidate& candidate : candidates)
    if (!candidate.isFolder && candidate.passes) files.push_back(&candidate);
  const auto total = static_cast<std::int64_t>(files.size());
  std::int64_t done = 0;
  for (Candidate* file : files) {
    if (cancelled(options)) return false;
    file->passes = options.from(file->path);
    report(options, SearchProgress::Stage::sources, ++done, total);
  }
  return !cancelled(options);
}

SearchResults runReading(const FileQuery& query, PreparedQuery& prepared, const FileNode& in, std::int64_t limit,
                         const Options& options) {
  std::vector<Candidate> candidates = collect(prepared, in, options);
  // Files pass until a stage fails them; folders can pass only by their dates.
  for (Candidate& candidate : candidates) candidate.passes = !candidate.isFolder || !options.from;

  std::int64_t unchecked = 0;
  if (query.modified && !judgeDates(candidates, *query.modified, options, unchecked)) return SearchResults::empty();
  if (options.from && !testSources(candidates, options)) return SearchResults::empty();

  const bool keepNames = query.sort == FileQuery::Sort::nameAscending;
  Found found;
  std::vector<bool> insideMatch(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    const auto above = candidate.above;
    insideMatch[i] = above && (candidates[*above].passes || insideMatch[*above]);
    if (!candidate.passes) continue;
    if (!insideMatch[i]) found.totalBytes += candidate.bytes;
    found.matches.push_back({std::move(candidate.node), candidate.bytes});
    if (keepNames) found.names.push_back(candidate.path.substr(candidate.nameAt));
  }
  return answer(std::move(found), query.sort, limit, unchecked);
}

}  // namespace

SearchResults run(const FileQuery& query, const FileNode& in, std::int64_t limit, const Options& options) {
  if (!options.accepts && !options.from && query.isEmpty()) return SearchResults::empty();
  limit = std::max<std::int64_t>(limit, 0);
  PreparedQuery prepared(query);
  if (!query.modified && !options.from) return plainWalk(query, prepared, in, limit, options);
  return runReading(query, prepared, in, limit, options);
}

}  // namespace DiskScanKit::FileSearch
