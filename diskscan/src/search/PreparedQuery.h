#pragma once
// A FileQuery made ready for testing many nodes: its text split into name words and
// extensions, each folded once for matching, and the node test that both walks of the
// search apply. Used by one thread (it keeps a scratch buffer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/FileNode.h"
#include "diskscan/FileQuery.h"

namespace DiskScanKit::FileSearch {

class PreparedQuery {
 public:
  explicit PreparedQuery(const FileQuery& query);

  /// The name words as typed, a word typed twice listed twice.
  const std::vector<std::string>& words() const { return words_; }
  /// The extensions lower-cased, each once, in the order first typed.
  const std::vector<std::string>& extensions() const { return extensions_; }

  /// Whether `node` passes the kind, the size bounds, the extensions and the name words.
  /// Inline: the walk asks it of every node.
  bool passes(const FileNode& node) {
    if (kind_ != FileQuery::Kind::all && node.isDirectory() != (kind_ == FileQuery::Kind::foldersOnly)) return false;
    const std::int64_t bytes = node.totalBytes();
    if (bytes < minimumBytes_ || (maximumBytes_ && bytes > *maximumBytes_)) return false;
    return passesName(node.name());
  }
  /// Whether a node of this name passes the extensions and the name words.
  bool passesName(std::string_view name);

 private:
  bool endsWithExtension(std::string_view name);
  bool holdsEveryWord(std::string_view name);

  std::vector<std::string> words_;
  std::vector<std::string> extensions_;
  // What names are compared with: extensions folded for case, words for case and diacritics.
  std::vector<std::string> foldedExtensions_;
  std::vector<std::string> foldedWords_;
  std::int64_t minimumBytes_;
  std::optional<std::int64_t> maximumBytes_;
  FileQuery::Kind kind_;
  // An ASCII name lower-cased; kept to spare an allocation per node.
  std::string scratch_;
};

}  // namespace DiskScanKit::FileSearch
