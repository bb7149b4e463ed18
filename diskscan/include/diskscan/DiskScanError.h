#pragma once
// The error a scan throws when it cannot deliver a tree, with a sentence for the user.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace DiskScanKit {

class DiskScanError : public std::exception {
 public:
  enum class Case : int {
    rootNotFound = 0,        ///< nothing at the root, or a link whose target cannot be reached
    rootNotADirectory = 1,   ///< the root (after following a link) is not a folder
    rootUnreadable = 2,      ///< the root folder failed to open or to be read; `code` says why
    rootOnlyInTheCloud = 3,  ///< the root folder's contents are only in the cloud
    cancelled = 4,           ///< the caller's cancellation test answered yes
  };

  static DiskScanError rootNotFound(std::string path) { return {Case::rootNotFound, std::move(path), 0}; }
  static DiskScanError rootNotADirectory(std::string path) { return {Case::rootNotADirectory, std::move(path), 0}; }
  static DiskScanError rootUnreadable(std::string path, std::int32_t code) {
    return {Case::rootUnreadable, std::move(path), code};
  }
  static DiskScanError rootOnlyInTheCloud(std::string path) { return {Case::rootOnlyInTheCloud, std::move(path), 0}; }
  static DiskScanError cancelled() { return {Case::cancelled, {}, 0}; }

  Case kind() const { return kind_; }
  /// The root as the scanner settled it; empty for `cancelled`.
  const std::string& path() const { return path_; }
  /// The system error number of `rootUnreadable`; 0 for the other cases.
  std::int32_t code() const { return code_; }

  /// The sentence for the user.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DiskScanError(Case kind, std::string path, std::int32_t code);

  Case kind_;
  std::string path_;
  std::int32_t code_;
  std::string description_;
};

}  // namespace DiskScanKit
