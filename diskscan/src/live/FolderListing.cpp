/*
 * Reads one folder from disk into a listing of its subfolders, its big files by name, and its
 * small files folded into a count, a byte total and a sum of mixed ids. `FolderListing::read`
 * copies the options and runs `readNow` under the stall timeout; `readNow` passes the reader's
 * entries to a `Lister`, whose `finish` looks up other names and gives the listing away. Names lie
 * end to end in one string, and the stored entries point into it by offset and length.
 */
#include "diskscan/FolderListing.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "live/SmallFilesDetail.h"
#include "tree/FoldedIDs.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/StallWatch.h"
#include "platform/PathByID.h"

namespace DiskScanKit {

namespace {

using Platform::BulkDirectory::folderType;
constexpr std::uint32_t mountOrTrigger =
    Platform::BulkDirectory::mountPointBit | Platform::BulkDirectory::automountTriggerBit;

// The settings a listing reads, copied once for the reading thread, which may outlive
// the caller's wait.
struct Settings {
  std::int64_t bufferSize;
  std::size_t workers;  // threads that examine the entries of a large folder
  bool crossDevices;
  std::int64_t threshold;
  ScanOptions::TextSet skippedPaths;
  ScanOptions::TextSet skippedNames;
};

class Lister {
 public:
  // `prefix_` is built before `path` is moved into the listing. The root keeps its single slash,
  // so an entry "usr" becomes "/usr" and not "//usr".
  Lister(const Settings& settings, std::string path, dev_t device)
      : settings_(settings), device_(device), prefix_(path == "/" ? std::string("/") : path + "/") {
    listing_.path = std::move(path);
  }

  void add(const DirectoryReader::Entry& entry) {
    if (entry.error != 0) return;
    const bool sameDevice = entry.device == static_cast<std::uint64_t>(device_);
    if (entry.objectType != folderType) {
      if (!settings_.crossDevices && !sameDevice) return;
      const FileID id{entry.device, entry.fileID};
      // A negative threshold folds every file. With a threshold of 4096, a file of 4095 allocated
      // bytes is folded and one of 4096 is listed by name.
      if (settings_.threshold < 0 || entry.allocatedSize < settings_.threshold) {
        ++listing_.small.count;
        if (entry.linkCount <= 1) {
          listing_.small.bytes += entry.allocatedSize;
          detail_.singleIDs += FoldedIDs::mixed(id);
        } else {
          // Keyed by file, so two small names of one file here add 2 to the count but hold its
          // bytes once. These bytes and ids stay out of `small.bytes` and `singleIDs`.
          listing_.small.linked[id] = entry.allocatedSize;
        }
      } else {
        // `BigFile` carries the id only for a file with several names; the last argument records
        // it for each big file.
        listing_.addFile(entry.name, {entry.allocatedSize, entry.linkCount >= 2 ? std::optional(id) : std::nullopt}, id);
      }
      return;
    }
    if (settings_.skippedNames.contains(entry.name)) return;
    scratch_.assign(prefix_).append(entry.name);
    if (settings_.skippedPaths.contains(scratch_)) return;
    // A mount point or automount trigger is left out by its flag even where its device number
    // equals the folder's.
    if (!settings_.crossDevices && ((entry.mountStatus & mountOrTrigger) != 0 || !sameDevice)) return;
    listing_.addFolder(entry.name);
  }

  // Other names are looked up only for hard-linked entries, small ones first.
  FolderListing finish() && {
    const auto lookUp = [this](const FileID& id) {
      std::optional<std::string> found = Platform::PathByID::path(id.device, id.inode);
      if (found && !found->empty()) listing_.otherNames.emplace(id, std::move(*found));
    };
    for (const auto& [id, bytes] : listing_.small.linked) lookUp(id);
    for (std::size_t at = 0; at < listing_.entryCount(); ++at) {
      if (const std::optional<FileID> id = listing_.entry(at).big.fileID) lookUp(*id);
    }
    // Copied after both loops, so the small files' part also has the names found for big files.
    listing_.small.otherNames = listing_.otherNames;
    listing_.small.detail = std::make_shared<const SmallFilesDetail>(std::move(detail_));
    return std::move(listing_);
  }

 private:
  const Settings& settings_;
  SmallFilesDetail detail_;
  dev_t device_;
  std::string prefix_;
  std::string scratch_;
  FolderListing listing_;
};

std::optional<FolderListing> readNow(const std::string& path, const Settings& settings) {
  struct stat status {};
  // `lstat` does not follow a symbolic link, so a link to a folder gives no listing.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return DownloadsDeclined::around([&]() -> std::optional<FolderListing> {
    std::optional<DirectoryReader> reader;
    try {
      reader.emplace(path, settings.bufferSize, true);
      reader->examineSideBySide(settings.workers);
    } catch (const DirectoryReaderError&) {
      return std::nullopt;
    }
    Lister lister(settings, path, status.st_dev);
    for (;;) {
      const long records = reader->read([&](const DirectoryReader::Entry& entry) { lister.add(entry); });
      // A read that fails midway discards the entries gathered so far: a partial listing would
      // make the rest look removed.
      if (records < 0) return std::nullopt;
      if (records == 0) return std::move(lister).finish();
    }
  });
}

}  // namespace

void FolderListing::addFolder(std::string_view name) { append(name, true, {}, std::nullopt); }

void FolderListing::addFile(std::string_view name, BigFile big, std::optional<FileID> file) {
  append(name, false, big, file ? file : big.fileID);
}

void FolderListing::append(std::string_view name, bool isFolder, BigFile big, std::optional<FileID> file) {
  // The offset is taken before the name is appended: after "ab", "cde" is stored at offset 2 with
  // length 3. The two flags tell an absent id from the default one stored in its place.
  stored_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint16_t>(name.size()), isFolder,
                     big.fileID.has_value(), file.has_value(), big.bytes, file.value_or(FileID{})});
  names_.append(name);
}

std::unordered_set<std::string> FolderListing::folders() const {
  std::unordered_set<std::string> names;
  for (std::size_t at = 0; at < entryCount(); ++at) {
    if (const Entry listed = entry(at); listed.isFolder) names.emplace(listed.name);
  }
  return names;
}

std::unordered_map<std::string, FolderListing::BigFile> FolderListing::bigFiles() const {
  std::unordered_map<std::string, BigFile> files;
  for (std::size_t at = 0; at < entryCount(); ++at) {
    if (const Entry listed = entry(at); !listed.isFolder) files.emplace(listed.name, listed.big);
  }
  return files;
}

std::optional<FolderListing> FolderListing::read(const std::string& path, const ScanOptions& options) {
  Settings settings{options.bufferSize, static_cast<std::size_t>(std::max<std::int64_t>(1, options.workerCount)),
                    options.crossDeviceBoundaries, options.fileNodeThreshold, options.skippedPaths,
                    options.skippedNames};
  // The outer optional is empty when the read did not finish in time, the inner one when the
  // folder could not be read; callers get the same empty result for both. The closure owns its
  // path and settings, which `Lister` refers to while it runs.
  std::optional<std::optional<FolderListing>> listed =
      StallWatch::bounded(options.stallTimeout, path, [path, settings = std::move(settings)] { return readNow(path, settings); });
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

}  // namespace DiskScanKit
