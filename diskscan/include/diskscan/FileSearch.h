#pragma once
// The search of a scanned tree for the files and folders that answer a FileQuery. It
// runs on the caller's thread and changes nothing in the tree.
//
// A query without dates and without a source test is answered by one walk of the tree
// (TreeAccess), giving way to waiting edits every 4,096 nodes. A query with either
// collects its candidates in such a walk, lets the tree go, and then reads the disk:
// the dates of files in batches through ModificationDates, folders judged through
// FolderDates (deepest first, all sharing one budget of listed entries), and the source
// test file by file. Only that reading path reports progress and can be cancelled.
//
// Name words match anywhere in a name, ignoring case and diacritics; extensions (words
// that begin with ".") match at the end of a name, ignoring case.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diskscan/FileNode.h"
#include "diskscan/FileQuery.h"
#include "diskscan/FolderDates.h"
#include "diskscan/ModificationDates.h"
#include "diskscan/SearchProgress.h"
#include "diskscan/SearchResults.h"

namespace DiskScanKit::FileSearch {

/// A test of a node, called inside the tree's walk: it must not edit the tree.
using NodeTest = std::function<bool(const FileNode&)>;
/// A test of a file by its absolute path, called on the caller's thread.
using SourceTest = std::function<bool(const std::string&)>;
/// Told how far the reading path has come; may be called on the date reader's workers,
/// one call at a time.
using ProgressHandler = std::function<void(const SearchProgress&)>;
/// A cancellation test; may be called on the date reader's workers, one call at a time.
using CancelTest = std::function<bool()>;

/// What a search may be given besides the query; every test may be left empty.
struct Options {
  /// The last test a node must pass to match.
  NodeTest accepts;
  /// Whether the walk goes into a folder; never asked about the node searched below.
  NodeTest descendsInto;
  /// The cache file dates are read through.
  std::shared_ptr<ModificationDates> dates = ModificationDates::shared();
  /// What folders are judged by against the date bounds.
  std::shared_ptr<FolderDates> folders = FolderDates::shared();
  /// Whether a file came from the wanted source. When set, only files can match.
  SourceTest from;
  ProgressHandler progress;
  /// Asked while the disk is read; true makes the search answer SearchResults::empty().
  CancelTest isCancelled;
};

/// The matches below `in` (never `in` itself), sorted by the query's order and cut to
/// `limit` (a negative limit is 0), with the count and bytes of all matches, a match
/// inside another match adding no bytes. A query that sets no condition, with no
/// `accepts` and no `from`, answers SearchResults::empty() without walking.
SearchResults run(const FileQuery& query, const FileNode& in, std::int64_t limit, const Options& options = {});

}  // namespace DiskScanKit::FileSearch
