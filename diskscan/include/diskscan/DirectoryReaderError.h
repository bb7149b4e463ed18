#pragma once
// The error of one folder read. It stays inside the scanner and the folder listing,
// which turn it into node flags or an absent listing; it has no text of its own.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace DiskScanKit {

class DirectoryReaderError : public std::exception {
 public:
  enum class Case : int {
    open = 0,  ///< the folder could not be opened
    read = 1,  ///< a bulk read of the opened folder failed
  };

  static DirectoryReaderError open(std::string path, std::int32_t code) { return {Case::open, std::move(path), code}; }
  static DirectoryReaderError read(std::string path, std::int32_t code) { return {Case::read, std::move(path), code}; }

  Case kind() const { return kind_; }
  const std::string& path() const { return path_; }
  /// errno at the failure.
  std::int32_t code() const { return code_; }
  /// A fixed tag for logs and test output, not a sentence for the user.
  const char* what() const noexcept override {
    return kind_ == Case::open ? "DirectoryReaderError.open" : "DirectoryReaderError.read";
  }

 private:
  DirectoryReaderError(Case kind, std::string path, std::int32_t code)
      : kind_(kind), path_(std::move(path)), code_(code) {}

  Case kind_;
  std::string path_;
  std::int32_t code_;
};

}  // namespace DiskScanKit
