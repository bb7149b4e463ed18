#pragma once
// Whether the user's protected folders can be read, found by trying to list a few of
// them, and whether a scan's count of unreadable folders makes it worth asking the user
// for that access. No state; safe from any thread.
#include <array>
#include <cstdint>
#include <string>

#include "platform/FileManager.h"

namespace DiskScanKit {

enum class FullDiskAccessStatus { granted, denied, undetermined };

namespace FullDiskAccess {

/// The probe folders below a home folder, in the order they are tried.
inline constexpr std::array<const char*, 5> probeSuffixes = {
    "/Library/Application Support/com.apple.TCC", "/Library/Safari", "/Library/Mail", "/Library/Cookies",
    "/Library/Messages"};

/// From this many unreadable folders on, a scan looks blocked.
inline constexpr std::int64_t unreadableThreshold = 20;

/// The probe folders of `home`: each suffix appended as it stands (no separator added).
std::array<std::string, 5> probePaths(const std::string& home);

/// `granted` as soon as `fileManager` lists one probe folder that lstat finds to be a
/// folder (a link does not count; later folders are not tried); otherwise `denied` when
/// some probe folder could not be listed, `undetermined` when none exists as a folder.
FullDiskAccessStatus status(const std::string& home,
                            const Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

/// True when `unreadableDirectories` is 20 or more.
bool looksBlocked(std::int64_t unreadableDirectories);

/// True when the scan looks blocked and the access is `denied`.
bool shouldAsk(std::int64_t unreadableDirectories, FullDiskAccessStatus status);

}  // namespace FullDiskAccess

}  // namespace DiskScanKit
