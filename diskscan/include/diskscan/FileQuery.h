#pragma once
// One question put to a scanned tree: name words and extensions, size bounds, the kind
// of node, the order of the answer and bounds on modification dates. A plain value,
// compared field by field.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diskscan/DateBounds.h"

namespace DiskScanKit {

struct FileQuery {
  /// Which nodes may match.
  enum class Kind { all, filesOnly, foldersOnly };
  /// The order of the listed matches.
  enum class Sort { largestFirst, smallestFirst, nameAscending };

  /// Name words and extensions (pieces that begin with "."), separated by spaces.
  std::string text;
  /// Inclusive lower bound on a node's total bytes; 0 or less bounds nothing.
  std::int64_t minimumBytes = 0;
  /// Inclusive upper bound on a node's total bytes.
  std::optional<std::int64_t> maximumBytes;
  Kind kind = Kind::all;
  Sort sort = Sort::largestFirst;
  /// Bounds on the modification date.
  std::optional<DateBounds> modified;

  /// True when the query sets no condition: no text but white space (spaces and tabs,
  /// not line breaks), no lower bound above 0, no upper bound and no dates. The kind and
  /// the order do not count.
  bool isEmpty() const;

  /// Files of at least `bytes`, largest first.
  static FileQuery largeFiles(std::int64_t bytes) {
    FileQuery query;
    query.minimumBytes = bytes;
    query.kind = Kind::filesOnly;
    query.sort = Sort::largestFirst;
    return query;
  }

  bool operator==(const FileQuery&) const = default;
};

/// Every kind and every order, in case order; the raw value of each case is its name.
inline constexpr std::array<FileQuery::Kind, 3> allKinds = {FileQuery::Kind::all, FileQuery::Kind::filesOnly,
                                                            FileQuery::Kind::foldersOnly};
inline constexpr std::array<FileQuery::Sort, 3> allSorts = {
    FileQuery::Sort::largestFirst, FileQuery::Sort::smallestFirst, FileQuery::Sort::nameAscending};

/// "all", "filesOnly" or "foldersOnly".
std::string_view rawValue(FileQuery::Kind kind);
/// "largestFirst", "smallestFirst" or "nameAscending".
std::string_view rawValue(FileQuery::Sort sort);

/// The case whose raw value is exactly `text` (letter case included); absent otherwise.
std::optional<FileQuery::Kind> queryKind(std::string_view text);
std::optional<FileQuery::Sort> querySort(std::string_view text);

}  // namespace DiskScanKit
