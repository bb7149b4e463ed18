#pragma once
// What the helper exists for: moving items that belong to the system into the calling
// user's Trash, one batch at a time, and putting such an item back. Each item is judged
// again by the path rules and the deletion guard, walked for other people's files, given
// a free name in the Trash, written into the move ledger and then renamed exclusively,
// never following a link. Every refusal is a sentence for the user.
//
// Threads: any thread may call. All checks run without a lock; the process-wide move
// lock `moving()` then serialises the choice of a name, the ledger write and the rename
// of a move, and the rename and ledger removal of a put-back. The ledger takes its own
// lock inside, so the order is always the move lock first.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Mutex.h"
#include "trash/DeletionGuardRules.h"
#include "trash/PrivilegedMover.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashFacts.h"
#include "trash/PrivilegedTrashFailure.h"
#include "trash/PrivilegedTrashLedger.h"
#include "trash/PrivilegedTrashRules.h"

namespace TrashKit::PrivilegedTrash {

/// The outcome of one item's move: its new path in the Trash, or why it stayed.
using MoveResult = std::variant<std::string, Failure>;

/// Whether a user id is an administrator's now.
using AdministratorTest = std::function<bool(uid_t)>;

/// The process-wide move lock (made on first use).
Platform::Mutex& moving();

/// The name for the n-th try in the Trash: the name itself below 2; "Tool 2.app" for
/// "Tool.app"; "notes 2", ".hidden 2", ".config.json 2" and "x. 2" where there is no
/// extension to keep or the name begins with a dot.
std::string numbered(const std::string& name, long long n);

/// One batch of moves for `moveAll`: the items, the caller they are moved for, and the
/// rules they are judged by. Unnamed fields take the helper's own settings.
struct MoveRequest {
  std::vector<std::string> paths{};
  /// What the caller saw of each path: a folder or not (false when missing).
  std::vector<bool> directories{};
  std::string home{};
  uid_t user = 0;
  std::optional<std::string> appBundle{};
  /// Seconds on `now` after which no further item starts.
  double budget = batchBudget;
  Clock now = monotonicNow;
  /// The owner whose items are moved.
  uid_t owner = 0;
  std::vector<std::string> roots = PrivilegedTrash::roots;
  AdministratorTest isAdministrator = PrivilegedTrash::isAdministrator;
};

/// Moves each path into the Trash of `user` (whose home is `home`), in order, and answers
/// one result per path. The account must be an administrator's (`isAdministrator`, asked
/// once); no item starts once more than `budget` seconds have passed on `now` since the
/// batch began. Checked items are moved in groups of up to `groupSize`, each with one
/// ledger write before its renames; every result that says moved is durable on return.
std::vector<MoveResult> moveAll(const MoveRequest& request, Ledger& ledger);

/// One item for `moveToTrash`: the item, the caller it is moved for, and the rules it is
/// judged by. Unnamed fields take the helper's own settings.
struct ItemMoveRequest {
  std::string path{};
  /// What the caller saw: a folder or not.
  bool isDirectory = false;
  std::string home{};
  uid_t user = 0;
  std::optional<std::string> appBundle{};
  /// The owner whose items are moved.
  uid_t owner = 0;
  std::vector<std::string> roots = PrivilegedTrash::roots;
  std::string audioFolder{DeletionGuard::audioFolder};
  OwnerLookup ownerOf = PrivilegedTrash::ownerOf;
};

/// Moves one item of `owner`'s into the user's Trash after every check, or says why not.
/// The item renamed is always the one that was checked: it is renamed from its folder
/// into a pin folder of the Trash that only root may change, its device, inode and owner
/// are compared there, and only then is it renamed into the Trash (never replacing
/// anything); a stand-in goes back to the folder it came from, from the pin folder.
/// Nothing is ever renamed from the caller's Trash into the source folder.
MoveResult moveToTrash(const ItemMoveRequest& request, Ledger& ledger);

/// One put-back for `putBack`: the item in the Trash, where it came from, the caller,
/// and the rules it is judged by. Unnamed fields take the helper's own settings.
struct PutBackRequest {
  /// The item's path directly inside the user's Trash.
  std::string trashed{};
  /// Where it goes back to.
  std::string original{};
  std::string home{};
  uid_t user = 0;
  std::optional<std::string> appBundle{};
  /// The owner whose items are put back.
  uid_t owner = 0;
  std::vector<std::string> roots = PrivilegedTrash::roots;
  AdministratorTest isAdministrator = PrivilegedTrash::isAdministrator;
};

/// Puts the item at `trashed` back to `original`, when the ledger shows that the helper
/// moved exactly that item for that user from there. Absent when done, else the
/// sentence. The item is first pinned in a folder of the Trash that only root may change
/// and checked there, so what goes back is the item that was checked; a stand-in goes
/// straight back to the Trash.
std::optional<std::string> putBack(const PutBackRequest& request, Ledger& ledger);

/// At start-up: removes the temporary files of ledger writes that an ended process left,
/// and returns every item found in a pin folder that the helper recorded in the ledger's
/// folder to that pin's Trash (under its ledger name, or the next numbered name with its
/// entry moved along). A folder that merely bears a pin's name is left alone.
void recoverStranded(Ledger& ledger);

/// The points between the writes of a move and a put-back. A batch moves its items in
/// groups: the group's entries are recorded, then each item is pinned and put in the
/// Trash, then the group's renames are synced before the entries of items that stayed
/// are dropped.
/// `pinRemoved`: an empty pin is taken away, between its folder and its record.
/// `pinMade`: a pin folder is made in the Trash; `pinSeen`: it is looked at by name, not
/// yet opened.
enum class Step {
  moveRecorded,
  movePinned,
  moveInTrash,
  putBackPinned,
  putBackPlaced,
  moveGroupSynced,
  pinRemoved,
  pinMade,
  pinSeen
};

/// Test seam: when set, called at each step with the move lock held. Empty in the helper.
extern std::function<void(Step)> betweenSteps;

/// The most items moved under one ledger write, and the most seconds a checked item
/// waits for the rest of its group.
inline constexpr std::size_t groupSize = 256;
inline constexpr double groupAge = 1.0;

/// The most names tried in the Trash.
inline constexpr int namesTried = 200;

/// The sentences of the move and the put-back.
inline constexpr const char* notAdministratorFailure =
    "Kelvra's helper answers an administrator's account alone, and this one is not an administrator's now.";
inline constexpr const char* stayedSuffix = " So it stayed where it was.";
inline constexpr const char* stillInTrashSuffix = " The item is still in the Trash.";
inline constexpr const char* outOfTimeFailure =
    "Kelvra's helper ran out of time for this many at once, so it stayed where it was. Move it again.";
inline constexpr const char* notSystemsMoveFailure =
    "Not the system's, so Kelvra's helper left it alone: it moves only what belongs to the system, never another "
    "person's files.";
inline constexpr const char* ledgerFailure =
    "Kelvra's helper could not write down where it came from, so it left it where it was: Put Back could not have "
    "brought it back. Show it in Finder to move it there.";
inline constexpr const char* tooManyNamesFailure = "The Trash has too many items of that name.";
inline constexpr const char* notInTrashFailure = "Not in your Trash, so Kelvra's helper left it alone.";
inline constexpr const char* goneFromTrashFailure = "No longer in the Trash. It may have been emptied.";
inline constexpr const char* notSystemsPutBackFailure = "Not the system's, so Kelvra's helper left it alone.";
inline constexpr const char* notMovedFromThereFailure =
    "Kelvra's helper did not move this item from there, so it will not put it back. Drag it back in Finder.";
inline constexpr const char* folderGoneFailure =
    "The folder it came from no longer exists. The item is still in the Trash.";
inline constexpr const char* placeTakenFailure =
    "Something else is already at this location. The item is still in the Trash.";

/// The sentence for a failed rename of the move or the put-back.
std::string renameFailure(int error);

}  // namespace TrashKit::PrivilegedTrash
