#pragma once
// The kinds of item that a query typed in plain words can ask for.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace DiskScanKit {

/// A kind of item; the cases keep this order, and the raw value of each is its name.
enum class SearchKind {
  files,
  folders,
  documents,
  pdfs,
  images,
  screenshots,
  videos,
  screenRecordings,
  audio,
  archives,
  zips,
  diskImages,
  dmgs,
  installers,
  pkgs,
  applications,
};

/// Every kind, in case order.
inline constexpr std::array<SearchKind, 16> allSearchKinds = {
    SearchKind::files,  SearchKind::folders,          SearchKind::documents, SearchKind::pdfs,
    SearchKind::images, SearchKind::screenshots,      SearchKind::videos,    SearchKind::screenRecordings,
    SearchKind::audio,  SearchKind::archives,         SearchKind::zips,      SearchKind::diskImages,
    SearchKind::dmgs,   SearchKind::installers,       SearchKind::pkgs,      SearchKind::applications,
};

/// The case name: "files", "screenRecordings", ...
std::string_view rawValue(SearchKind kind);

/// The kind whose raw value is exactly `text` (letter case included); absent otherwise.
std::optional<SearchKind> searchKind(std::string_view text);

/// The stored form: the bare string of the raw value.
nlohmann::json encoded(SearchKind kind);

/// Reads a kind from its stored string. Throws `Platform::DecodingError`: `valueNotFound`
/// for a null, `typeMismatch` for another value that is not a string, `dataCorrupted` for
/// any string but the 16 raw values.
SearchKind decodeSearchKind(const nlohmann::json& stored, const std::vector<std::string>& codingPath = {});

}  // namespace DiskScanKit
