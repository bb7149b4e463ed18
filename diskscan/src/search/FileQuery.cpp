/*
 * Tells whether a query restricts anything, and maps its kind and sort order to and from the words
 * that name them. Parsing compares the text with each value's own word, so the spellings live only
 * in the two switches.
 */
#include "diskscan/FileQuery.h"

#include "platform/UnicodeText.h"

namespace DiskScanKit {
namespace {

template <class Case, size_t count>
std::optional<Case> caseNamed(std::string_view text, const std::array<Case, count>& cases) {
  for (const Case value : cases)
    if (rawValue(value) == text) return value;
  return std::nullopt;
}

}  // namespace

bool FileQuery::isEmpty() const {
  // A minimum of 0 or less is no bound, while a maximum of 0 is one. Kind and sort are not
  // consulted, so foldersOnly with blank text still counts as empty.
  return Platform::trimmingWhitespace(text).empty() && minimumBytes <= 0 && !maximumBytes && !modified;
}

std::string_view rawValue(FileQuery::Kind kind) {
  switch (kind) {
    case FileQuery::Kind::all: return "all";
    case FileQuery::Kind::filesOnly: return "filesOnly";
    case FileQuery::Kind::foldersOnly: return "foldersOnly";
  }
  return "all";
}

std::string_view rawValue(FileQuery::Sort sort) {
  switch (sort) {
    case FileQuery::Sort::largestFirst: return "largestFirst";
    case FileQuery::Sort::smallestFirst: return "smallestFirst";
    case FileQuery::Sort::nameAscending: return "nameAscending";
  }
  return "largestFirst";
}

std::optional<FileQuery::Kind> queryKind(std::string_view text) { return caseNamed(text, allKinds); }

std::optional<FileQuery::Sort> querySort(std::string_view text) { return caseNamed(text, allSorts); }

}  // namespace DiskScanKit
