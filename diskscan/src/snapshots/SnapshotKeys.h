#pragma once
// The keys under which the comparison of two snapshots matches their folders. Internal
// to DiskScanKit.
//
// A folder's key spells each component of its path in canonical (NFC) form, so that two
// spellings of one folder, one in each snapshot, meet under one key. Linux stores names
// as bytes, so one folder may also hold two children whose names differ only in their
// normalisation; where one snapshot holds two spellings of a component in the same
// folder (as an entry, an unread folder or a folder on the way to one), those twins are
// different folders, and the key keeps each one's own bytes at that component.
//
// A path in NFC is its own key, whatever its twins, so most paths are never copied:
// only the others ("respelled" here) get a key of their own. Keys keep the slashes of
// their paths, so the key of a folder's parent is the parent of the folder's key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/ScanSnapshot.h"

namespace DiskScanKit::SnapshotKeys {

/// A path with its key.
struct Keyed {
  std::string key;
  std::string_view path;
  std::int64_t bytes = 0;  ///< an entry's size; 0 for an unread folder
  /// Whether the key is the path's canonical form (no twin kept apart in it); canonical
  /// keys order as their texts do.
  bool canonical = true;
};

/// One snapshot's paths, keyed.
struct Side {
  const ScanSnapshot::Entries* entries = nullptr;
  /// The entries that are not their own key, in the map's order (to pass them over).
  std::vector<ScanSnapshot::Entries::const_iterator> respelledInOrder;
  /// The same entries with their keys, in key order.
  std::vector<Keyed> respelled;
  /// Every unread folder with its key, in the snapshot's order.
  std::vector<Keyed> unread;

  /// The size of the entry whose key is `key`, if there is one.
  std::optional<std::int64_t> bytes(std::string_view key) const;
};

/// Both snapshots keyed together (twins in either one keep their bytes in both).
struct Sides {
  Side earlier;
  Side later;
};
Sides keyed(const ScanSnapshot& earlier, const ScanSnapshot& later);

}  // namespace DiskScanKit::SnapshotKeys
