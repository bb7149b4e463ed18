#pragma once
// Files with several names (hard links) as names come and go in a live tree: the ledger
// holds the name that counts each one, and these steps keep it true to the disk.
//
// One linked file X through one refresh. X has two names in the tree: A, which counts
// X's bytes (the ledger's holder of X), and B, which does not. A's folder FA is removed,
// and FA's parent P is refreshed (FileNode::refresh):
//  1. The refresh meets FA gone, and HardLinkLedger::leave takes A's holder out of the
//     ledger with the others inside FA, giving it back as a count that leaves.
//  2. FA leaves the tree; left() lets go of what was known of its folders' listings.
//  3. passOn() (the hand-over) finds X counted nowhere now, and its search for other
//     names (namesIn, LinkedNamesSteps.h) finds B in its folder FB, from what is known
//     of FB's listing or a read of it, then reads FB again to confirm that B stands.
//  4. passOn() moves the bytes: where B has a node, countNode gives it X's bytes in one
//     edit, up the chain; where it has none, countFolded adds them to FB's small-file
//     bytes (or gives B the node a scan would, where X is big for the tree's threshold).
//     The ledger takes B (or FB) as X's holder.
// An attach of a third name C instead meets settleArrival() (the arrival) and then, where
// the ledger counts X nowhere, settleElsewhere() (the search), which finds B.
//
// The search, the hand-over and the arrival live in LinkedNamesSearch.cpp,
// LinkedNamesHandOver.cpp and LinkedNamesArrival.cpp, with the steps they share in
// LinkedNamesSteps.h and the disk reads in LinkedNamesReading.h.
//
// The search looks for where the tree already counts a file that the ledger counts
// nowhere (HardLinkLedger::isCounted): one that had a single name when the tree counted
// it and has gained another since, or whose holders have all left the tree. The
// system's lookup of a path by file id answers first where a process has one (Linux
// has none). Failing it, the tree's own folders are searched: the file ids each one
// lists, as the scan (or the measurement that brought it in) listed it and the ledger
// keeps it (ListedIDs.h), so that a search reads on disk only the folders that changed
// since.
//
// A name shows the file counted when it has a file node with bytes. A name without a
// node shows it counted only where its folder, read in full, still lists exactly the
// files its small-file bytes count (FoldedIDs.h): a name that arrived after the folder
// was counted, or that it counts as a second name without bytes, shows nothing. What was
// learned earlier only points at folders: a name is taken as counting only once its
// folder, read again now, still lists it for that file (a file's number may have passed
// to a new file since).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LinkedNames {

/// The names that show nothing, since the update in progress counts them anew.
struct Scope {
  const FileNode* refolded = nullptr;        ///< a folder whose small files are being counted again
  const FileNode* replaced = nullptr;        ///< a subtree about to give way to a measurement,
  const FileNode::Children* kept = nullptr;  ///< but for these parts of it
  const FileNode* arrivingIn = nullptr;      ///< a folder about to take in
  std::string_view arriving = {};            ///< the name of a measurement
};

/// A file looked for, as the name being counted now shows it.
struct Wanted {
  std::int64_t bytes = 0;  ///< what that name would carry
  /// Whether another name may be folded among a folder's small files: only a small
  /// file's may; where the size class is not known (a file measured alone), only into a
  /// folder whose small files have room for its bytes.
  enum class Size { small, big, unknown } size = Size::small;
  const std::string* otherName = nullptr;  ///< a path of the file from the system's lookup, if it gave one
};

// ---- The search for other names (LinkedNamesSearch.cpp) ----------------------------

/// For each file of `wanted`, the names in the tree that `member` belongs to which show
/// the file counted there already: `links` takes a holder for each (file nodes first).
/// Gives the files so settled; the others count where they are met. Reads on disk only
/// the folders in scope whose listing is not known since they last changed, and those
/// where it finds a name of a file (to confirm it), on up to
/// `ScanOptions::defaultWorkerCount()` threads in bounded reads; a read that hangs ends
/// the search with what it found. Nothing is read when every file has a system's other
/// name that the tree counts with a node, or when `member` is not part of a scanned
/// tree. No tree access: one caller at a time per tree, as for the ledger.
std::unordered_set<FileID> settleElsewhere(HardLinkLedger& links, const FileNode& member,
                                           const std::unordered_map<FileID, Wanted>& wanted, const Scope& scope);

/// Forgets what is known of the listing of `folder`, whose contents in the tree change.
void changed(HardLinkLedger& links, const FileNode& folder);

/// After `folder` was refreshed from `listing` (FileNode::refresh): what is known of its
/// listing stays where the listing shows the same files (a folder that did not change
/// on disk), and is forgotten otherwise.
void refreshed(HardLinkLedger& links, const FileNode& folder, const FolderListing& listing);

/// After `subtree` left the tree: what is known of its folders is let go.
void left(HardLinkLedger& links, const FileNode& subtree);

/// After a measurement (`measured`, its ledger) was taken into the tree at `subtree`:
/// what its scan listed of the folders that moved in is known to the tree's searches too.
void taken(HardLinkLedger& links, HardLinkLedger& measured, const FileNode& subtree);

// ---- The hand-over of a count that leaves (LinkedNamesHandOver.cpp) ---------------

/// Drops from `links` the holders of `ids` whose names no longer stand for those files on
/// disk (gone, or another file's since): the tree still counts their bytes there until
/// their folders are updated, but no longer for these files. The holders' folders are
/// read now, in bounded reads; a folder that cannot be read keeps its holders. Gives the
/// holders dropped: a file the update does not count itself passes its count on.
std::vector<HardLinkLedger::Entry> dropGone(HardLinkLedger& links, const std::vector<FileID>& ids);

/// Drops the holdings of `folder`'s file nodes (carrying bytes or not) whose names,
/// listed in `listing` (read now), stand for other files than those the ledger holds
/// them for: another file was renamed over them. Names the listing no longer has as big
/// files are left to the update. Where the listing does not know a name's file, the disk
/// tells (dropGone). Gives the holders dropped: their files pass their counts on.
std::vector<HardLinkLedger::Entry> dropRenamedOver(HardLinkLedger& links, const FileNode& folder,
                                                   const FolderListing& listing);

/// After an update took names out of the tree: each file of `leaving` (holders before
/// the update that counted it) that the ledger counts nowhere now passes its count to a
/// name that the tree topped by `member`'s top still holds and that stands on disk now,
/// a file node first (it takes the file's bytes), else a name without a node (its
/// folder counts the file among its small files, or gives it a node where the tree's
/// threshold would). A file none of whose names the tree holds any more stays uncounted.
/// The names in `scope` were counted by the update itself and take nothing. Searches as
/// settleElsewhere does; each change is an edit of its own.
void passOn(HardLinkLedger& links, const FileNode& member, const std::vector<HardLinkLedger::Entry>& leaving,
            const Scope& scope);

// ---- The arrival of a name by an attach (LinkedNamesArrival.cpp) --------------------

/// Before `folder` takes in `arriving` (an attach): gives true, having changed nothing,
/// where the folder counts that name already among its names without a node (a file
/// that a refresh or measurement of the folder read after it arrived, as a watcher's
/// attach that races the read of a new folder meets it). Otherwise files whose count
/// left while the folder could not tell whether it counts them take it up here now,
/// where they may; and where the folder still folds exactly the files its small-file
/// bytes count, it gives up the bytes of those the ledger counts elsewhere (a name that
/// took the count while the folder could not be told apart).
bool settleArrival(HardLinkLedger& links, const FileNode::Ptr& folder, const FileNode& arriving);

}  // namespace DiskScanKit::LinkedNames
