#pragma once
// What a finished scan returns. A plain value; the result owns the tree's root.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/ScannedFiles.h"

namespace DiskScanKit {

struct ScanResult {
  /// Root of the scanned tree.
  FileNode::Ptr root;
  /// Folders committed to the tree, the root included: read, unreadable, cloud-only,
  /// given up and never read alike.
  std::int64_t directories = 0;
  /// Non-folder entries counted, folded or not, repeated hard links included.
  std::int64_t files = 0;
  /// Allocated bytes of the whole tree: the root's totalBytes.
  std::int64_t bytes = 0;
  /// Allocated bytes of repeated file hard links that were not counted again.
  std::int64_t hardLinkBytesSkipped = 0;
  /// Repeated hard-link entries met.
  std::int64_t hardLinksSkipped = 0;
  /// Folders that failed to open or to be read, for a reason other than the cloud.
  std::int64_t unreadableDirectories = 0;
  /// Wall-clock seconds from the start of the run to the assembly of the result.
  double duration = 0;
  /// Folders given up (stalled, or left with no worker to read them), in the order they
  /// were given up; none while the scan was being cancelled.
  std::vector<std::string> stalledPaths;
  /// Folders whose contents are only in the cloud and were not read.
  std::int64_t cloudOnlyDirectories = 0;
  /// Entries that a bulk read returned with an error of their own.
  std::int64_t unreadableEntries = 0;
  /// The run's ledger of hard-linked inodes, holding the first holder of each.
  std::shared_ptr<HardLinkLedger> links;
  /// With ScanOptions::keptForDuplicates, the status the scan read of each file it gave a
  /// node, for DuplicateFinder::find (the first root's result holds those of every root);
  /// null otherwise.
  std::shared_ptr<ScannedFiles> scannedFiles;
};

}  // namespace DiskScanKit
