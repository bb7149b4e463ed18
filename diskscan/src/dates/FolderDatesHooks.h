#pragma once
// The observation points of FolderDates, for code inside the library. They are called on
// the walking thread with no lock held; set them only while no walk runs.
#include <functional>
#include <string>
#include <utility>

#include "diskscan/FolderDates.h"

namespace DiskScanKit {

struct FolderDatesHooks {
  /// Called with each folder's path just before it is opened for listing.
  static void setOnDirectory(FolderDates& dates, std::function<void(const std::string&)> hook) {
    dates.onDirectory_ = std::move(hook);
  }
  /// Called with the path each time a folder is opened by its full path.
  static void setOnOpenByPath(FolderDates& dates, std::function<void(const std::string&)> hook) {
    dates.onOpenByPath_ = std::move(hook);
  }
};

}  // namespace DiskScanKit
