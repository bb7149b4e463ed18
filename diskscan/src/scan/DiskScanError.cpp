/*
 * Turns each way a scan of a root can fail into one sentence for the user, kept in the error with
 * its case, path and code.
 */
#include "diskscan/DiskScanError.h"

#include <cerrno>
#include <utility>

#include "platform/System.h"

namespace DiskScanKit {

namespace {

std::string sentence(DiskScanError::Case kind, const std::string& path, std::int32_t code) {
  switch (kind) {
    case DiskScanError::Case::rootNotFound:
      return "Nothing is at " + path + " now.";
    case DiskScanError::Case::rootNotADirectory:
      return path + " is a file, not a folder.";
    case DiskScanError::Case::rootUnreadable:
      // Only these two codes mean access was refused, so only they get the Full Disk Access text;
      // any other code is spelled out through errorText.
      if (code == EACCES || code == EPERM)
        return "macOS did not let Kelvra read this folder. Some open with Full Disk Access; others belong to "
               "another account or to macOS itself.";
      return "This folder could not be read: " + Platform::errorText(code) + ".";
    case DiskScanError::Case::rootOnlyInTheCloud:
      return "This folder is only in the cloud, and Kelvra downloads nothing to read it.";
    case DiskScanError::Case::cancelled:
      return "The scan stopped for a newer one.";
  }
  return {};
}

}  // namespace

// The text is built from the members because the path parameter has already been moved from, so
// description_ must be declared after the other three.
DiskScanError::DiskScanError(Case kind, std::string path, std::int32_t code)
    : kind_(kind), path_(std::move(path)), code_(code), description_(sentence(kind_, path_, code_)) {}

}  // namespace DiskScanKit
