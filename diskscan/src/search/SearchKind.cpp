/*
 * Converts search kinds to and from their stored text, using one table in both directions so that
 * encoding and decoding cannot drift apart.
 */
#include "diskscan/SearchKind.h"

#include "diskscan/SearchAgeCoding.h"
#include "platform/DecodingError.h"

namespace DiskScanKit {

namespace {
// Indexed by the enumerator's integer value, so the order must follow SearchKind's declaration.
constexpr std::string_view rawValues[] = {
    "files", "folders", "documents", "pdfs",     "images",     "screenshots", "videos", "screenRecordings",
    "audio", "archives", "zips",     "diskImages", "dmgs",     "installers",  "pkgs",   "applications",
};
}

std::string_view rawValue(SearchKind kind) { return rawValues[static_cast<int>(kind)]; }

// The match is exact, case included: "pdfs" is found, "PDFs" gives nullopt.
std::optional<SearchKind> searchKind(std::string_view text) {
  for (const SearchKind kind : allSearchKinds) {
    if (rawValue(kind) == text) return kind;
  }
  return std::nullopt;
}

nlohmann::json encoded(SearchKind kind) { return std::string(rawValue(kind)); }

// Text that names no kind throws dataCorrupted with the coding path rather than falling back to a
// default.
SearchKind decodeSearchKind(const nlohmann::json& stored, const std::vector<std::string>& codingPath) {
  using Platform::DecodingError;
  const std::string& text = storedRawString(stored, codingPath);
  if (const auto kind = searchKind(text)) return *kind;
  throw DecodingError(DecodingError::Kind::dataCorrupted, "", codingPath,
                      "Cannot initialize SearchKind from invalid String value " + text);
}

}  // namespace DiskScanKit
