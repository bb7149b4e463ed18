/*
 * Splits a query's text once into words and extensions, then tests names against the folded forms.
 * A name must end with one of the extensions, if there are any, and contain all of the words.
 * ASCII names take a path that lower-cases bytes directly; other names go through the platform's
 * folding.
 */
#include "search/PreparedQuery.h"

#include <algorithm>

#include "platform/UnicodeText.h"

namespace DiskScanKit::FileSearch {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` (ASCII) ends with `suffix` (folded, so lower-case where it is ASCII), ignoring case.
bool asciiEndsWith(std::string_view name, std::string_view suffix) {
  // Without this check the subtraction below would wrap around for a name shorter than the suffix.
  if (suffix.size() > name.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return lower(a) == b; });
}

}  // namespace

PreparedQuery::PreparedQuery(const FileQuery& query)
    : minimumBytes_(query.minimumBytes), maximumBytes_(query.maximumBytes), kind_(query.kind) {
  // Only U+0020 separates: a tab or another space stays inside its piece.
  std::string_view text = query.text;
  while (!text.empty()) {
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view piece = text.substr(0, end);
    // The last piece has no space after it, so `end + 1` would step past the end; the cap leaves
    // the text empty instead.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (piece.empty()) continue;
    // A lone "." is too short to be an extension and becomes a word. The text "cat .JPG .jpg"
    // gives one word and one extension.
    if (piece.size() >= 2 && piece.front() == '.') {
      std::string folded = Platform::foldedForSearch(piece, false);
      // Skipping before either push keeps the two extension lists the same length and in the same
      // order.
      if (std::find(foldedExtensions_.begin(), foldedExtensions_.end(), folded) != foldedExtensions_.end()) continue;
      extensions_.push_back(Platform::lowercased(piece));
      foldedExtensions_.push_back(std::move(folded));
    } else {
      words_.emplace_back(piece);
      foldedWords_.push_back(Platform::foldedForSearch(piece, true));
    }
  }
}

bool PreparedQuery::passesName(std::string_view name) {
  if (!foldedExtensions_.empty() && !endsWithExtension(name)) return false;
  return foldedWords_.empty() || holdsEveryWord(name);
}

bool PreparedQuery::endsWithExtension(std::string_view name) {
  // An ASCII name folds to its own lower case, so most names need no ICU at all.
  if (isAscii(name))
    return std::any_of(foldedExtensions_.begin(), foldedExtensions_.end(),
                       [name](const std::string& extension) { return asciiEndsWith(name, extension); });
  const std::string folded = Platform::foldedForSearch(name, false);
  return std::any_of(foldedExtensions_.begin(), foldedExtensions_.end(),
                     [&folded](const std::string& extension) { return folded.ends_with(extension); });
}

bool PreparedQuery::holdsEveryWord(std::string_view name) {
  // Points at whichever buffer holds the folded name, so that the ASCII path can reuse the
  // member's capacity.
  const std::string* folded = &scratch_;
  std::string unicode;
  if (isAscii(name)) {
    scratch_.assign(name);
    for (char& c : scratch_) c = lower(c);
  } else {
    unicode = Platform::foldedForSearch(name, true);
    folded = &unicode;
  }
  return std::all_of(foldedWords_.begin(), foldedWords_.end(),
                     [folded](const std::string& word) { return folded->find(word) != std::string::npos; });
}

}  // namespace DiskScanKit::FileSearch
