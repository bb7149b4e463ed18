#pragma once
// The two halves of a folder's refresh (FileNode::refresh) before it changes the tree:
// gathering what the refresh meets, by comparing the folder's children with its fresh
// listing, and settling the files with several names among them against the tree's
// ledger, so that the changes that follow count each file once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LiveUpdate {

/// A file child whose listed size differs from its total.
struct Resize {
  FileNode::Ptr node;
  std::int64_t bytes = 0;
  std::optional<FileID> id;  ///< the file's, when it has several names
};

/// What a refresh meets: how the folder's children stand to its fresh listing.
struct Meeting {
  FileNode::Children gone;                     ///< children the listing no longer has
  std::vector<Resize> resized;                 ///< file children with their new sizes
  std::vector<std::size_t> unmatched;          ///< listed entries without a child, by position
  std::unordered_set<std::string> newFolders;  ///< name keys of the unmatched folders
  std::vector<FileID> linked;                  ///< files with several names that may change what the tree counts
};

/// Compares `folder`'s children with `listing` by name (names equal once normalised are
/// one) and kind, in step first (an unchanged folder lists its entries in the order of
/// its children), and gathers the files with several names that the refresh meets,
/// those of the `arrived` measurements of new subfolders among them. Reads the tree:
/// the caller is inside a walk.
Meeting meet(const FileNode& folder, const FolderListing& listing,
             const std::map<std::string, FileNode::Measured>& arrived);

/// Brings the ledger in line with the disk for the files `meeting` has met, before the
/// refresh of `folder` counts them: holders whose names no longer stand are dropped, and
/// the files the ledger then does not track are looked for in the tree, in one search
/// (the folder's own small files, about to be counted again, show nothing). Gives the
/// files met. No tree access.
std::unordered_set<FileID> settleMet(const Meeting& meeting, const FileNode& folder, const FolderListing& listing,
                                     const std::map<std::string, FileNode::Measured>& arrived, HardLinkLedger& links);

}  // namespace DiskScanKit::LiveUpdate
