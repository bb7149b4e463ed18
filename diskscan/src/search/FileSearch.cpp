#include "diskscan/FileSearch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/PreparedQuery.h"
#include "search/SearchWalk.h"
#include "diskscan/TreeAccess.h"
#include "platform/StandardOrder.h"

namespace DiskScanKit::FileSearch {
namespace {

// File dates are asked for in batches of at most this many paths.
constexpr size_t dateBatch = 4096;

// The matches of a search as the walk meets them, of which only the first `limit` in
// the query's order are kept, held (a node listed must outlive the walk, as edits may
// free it once the walk ends), and listed. Equals keep walk order, as a stable sort of
// every match would leave them. A match that cannot be listed costs a comparison, not a
// hold on its node: a search meets many more matches than it lists.
class Listing {
 public:
  Listing(FileQuery::Sort sort, std::int64_t limit) : sort_(sort), limit_(static_cast<std::uint64_t>(limit)) {
    if (sort == FileQuery::Sort::nameAscending) standard_.emplace();
  }

  /// One more match of `bytes`, named `name`; `node` is copied only when it is kept.
  void add(const FileNode::Ptr& node, std::int64_t bytes, std::string_view name) {
    Entry entry{nullptr, bytes, seen_++, standard_ ? standard_->key(name) : std::string()};
    if (kept_.size() == limit_ && (limit_ == 0 || !before(entry, kept_.front()))) return;
    entry.node = node;
    if (kept_.size() == limit_) {
      std::pop_heap(kept_.begin(), kept_.end(), order());
      kept_.back() = std::move(entry);
    } else {
      kept_.push_back(std::move(entry));
    }
    std::push_heap(kept_.begin(), kept_.end(), order());
  }

  /// The results: the kept matches in order, with the counts and `totalBytes`.
  SearchResults results(std::int64_t totalBytes, std::int64_t unchecked) && {
    std::sort_heap(kept_.begin(), kept_.end(), order());
    SearchResults results;
    results.matches.reserve(kept_.size());
    for (Entry& entry : kept_) results.matches.push_back(std::move(entry.node));
    results.totalMatched = seen_;
    results.totalBytes = totalBytes;
    results.truncated = static_cast<std::uint64_t>(seen_) > limit_;
    results.unchecked = unchecked;
    return results;
  }

 private:
  struct Entry {
    FileNode::Ptr node;
    std::int64_t bytes;
    std::int64_t seen;  // matches met before this one
    std::string key;    // the name's standard order key, for the name order only
  };

  // Whether `a` is listed before `b`.
  bool before(const Entry& a, const Entry& b) const {
    switch (sort_) {
      case FileQuery::Sort::largestFirst:
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        break;
      case FileQuery::Sort::smallestFirst:
        if (a.bytes != b.bytes) return a.bytes < b.bytes;
        break;
      case FileQuery::Sort::nameAscending:
        if (const int order = a.key.compare(b.key); order != 0) return order < 0;
        break;
    }
    return a.seen < b.seen;
  }
  // The heap's order: the last to be listed on top.
  struct Order {
    const Listing* listing;
    bool operator()(const Entry& a, const Entry& b) const { return listing->before(a, b); }
  };
  Order order() const { return Order{this}; }

  FileQuery::Sort sort_;
  std::uint64_t limit_;
  std::int64_t seen_ = 0;
  std::vector<Entry> kept_;  // a heap of at most `limit_`
  std::optional<Platform::StandardOrder> standard_;  // for the name order only
};

// Whether the walk may go into a node that is a folder when `isFolder`.
bool entered(const FileNode& node, bool isFolder, const Options& options) {
  return isFolder && (!options.descendsInto || options.descendsInto(node));
}

SearchResults plainWalk(const FileQuery& query, PreparedQuery& prepared, const FileNode& in, std::int64_t limit,
                        const Options& options) {
  Listing listing(query.sort, limit);
  std::int64_t totalBytes = 0;
  // The context of a folder's children: whether they lie inside a match.
  walkBelow(
      in, false, [&](const FileNode& node) { return prepared.passes(node); },
      [&](const FileNode::Ptr& node, bool passed, bool isFolder, bool inside) -> std::optional<bool> {
        const bool matched = passed && (!options.accepts || options.accepts(*node));
        if (matched) {
          listing.add(node, node->totalBytes(), node->name());
          if (!inside) totalBytes += node->totalBytes();
        }
        if (!entered(*node, isFolder, options)) return std::nullopt;
        return inside || matched;
      });
  return std::move(listing).results(totalBytes, 0);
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

  Listing listing(query.sort, limit);
  std::int64_t totalBytes = 0;
  std::vector<bool> insideMatch(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    const auto above = candidate.above;
    insideMatch[i] = above && (candidates[*above].passes || insideMatch[*above]);
    if (!candidate.passes) continue;
    if (!insideMatch[i]) totalBytes += candidate.bytes;
    listing.add(candidate.node, candidate.bytes, std::string_view(candidate.path).substr(candidate.nameAt));
  }
  return std::move(listing).results(totalBytes, unchecked);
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
