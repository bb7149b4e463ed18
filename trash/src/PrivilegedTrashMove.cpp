/*
 * Moves items of the system owner into a user's Trash and puts them back, holding on to the very
 * item that was checked. Both directions rename the item into a pin folder, compare it there with
 * what was seen before, and only then rename it to its destination. The ledger entry is written
 * before the first rename of a move, and a put-back must match it in user, original path and
 * inode. One lock covers the renames of both directions, from the recovery of earlier pins to the
 * last ledger change.
 */
#include "trash/PrivilegedTrashMove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/FileChecks.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "platform/UnicodeText.h"
#include "PrivilegedTrashPin.h"
#include "trash/DeletionGuard.h"
#include "trash/DeletionGuardChecks.h"
#include "trash/SystemExtensionsInside.h"

namespace TrashKit::PrivilegedTrash {

namespace {

Failure refused(DeletionRefusal refusal) { return Failure{std::string(explanation(refusal))}; }

// Inode numbers repeat across disks, so the device counts too. An item that changed owner since
// the first look is no longer the same item.
bool sameItem(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid;
}

bool isFolder(const struct stat& st) { return S_ISDIR(st.st_mode); }

std::string trashOf(const std::string& home) { return DeletionGuard::normalize(home) + "/.Trash"; }

// The Trash, opened without links and still a folder of the user's.
std::variant<Platform::NoFollowFolder, std::string> openTrash(const std::string& trash, uid_t user) {
  auto opened = Platform::NoFollowFolder::open(trash);
  if (!opened) return renameFailure(opened.error());
  struct stat st;
  auto& folder = *opened;
  // Asks the opened folder and not the path, so the owner checked is that of the very folder the
  // later renames use.
  if (folder.status(&st) != 0 || st.st_uid != user) return std::string(trashNotYoursFailure);
  return std::move(folder);
}

// Checks 5 to 14 of a move: the guard's rules on the item as it stands now, which must
// still be the item the first look saw, then the Trash and the folder walk.
std::optional<std::string> guardRefusal(const std::string& path, bool isDirectory, const struct stat& first,
                                        const std::string& home, uid_t user,
                                        const std::optional<std::string>& appBundle, uid_t owner,
                                        const std::string& audio, const OwnerLookup& ownerOf) {
  // Both mismatches below give the guard the same refusal; this flag remembers that the owner was
  // the cause, so that the right sentence can be chosen afterwards.
  bool ownerChanged = false;
  DeletionGuard::Judging judging{.home = home, .systemOwner = owner, .audioFolder = audio};
  if (appBundle) judging.bundlePath = *appBundle;
  judging.sameItem = [&](const struct stat& second) -> std::optional<DeletionRefusal> {
    // Not a stand-in put there since the first look.
    if (second.st_dev != first.st_dev || second.st_ino != first.st_ino) return DeletionRefusal::missing;
    ownerChanged = second.st_uid != first.st_uid;
    if (ownerChanged) return DeletionRefusal::missing;
    return std::nullopt;
  };
  if (const auto refusal = DeletionGuard::orderedRefusal(path, isDirectory, judging))
    return ownerChanged ? std::string(notSystemsMoveFailure) : refused(*refusal).message;

  if (auto sentence = trashRefusal(trashOf(home), user)) return sentence;
  // The walk comes last and has a limit and a deadline, because a folder can hold any number of
  // items.
  if (isDirectory && looksInside(path, owner))
    return othersInside(path, owner, user, ownerOf, walkLimit, walkDeadline, monotonicNow);
  return std::nullopt;
}

// The steps are reported with moveLock held, so a hook must not itself call moveToTrash or
// putBack.
void reached(Step step) {
  if (betweenSteps) betweenSteps(step);
}

}  // namespace

std::function<void(Step)> betweenSteps;

// Renames the pinned item into the Trash under the first free name. Only EEXIST leads to the next
// number; any other error ends the search, is left in `error`, and the item stays in the pin. The
// numbering builds on the name given: if "Foo 2.app" is taken, the next try is "Foo 2 2.app".
// Without an entry the ledger is not touched.
std::optional<std::string> returnToTrash(const Platform::NoFollowFolder& pin, const Platform::NoFollowFolder& trash,
                                         const std::string& trashFolder, const std::string& name,
                                         const std::optional<Ledger::Entry>& entry, Ledger& ledger, int* error) {
  for (int n = 1; n <= namesTried; ++n) {
    const std::string candidate = numbered(name, n);
    *error = pin.renameChild(pinnedName, trash, candidate);
    if (*error == EEXIST) continue;
    if (*error != 0) return std::nullopt;
    const std::string trashed = trashFolder + "/" + candidate;
    // The entry must follow the item to its new name, or a put-back would not find it. Adding
    // before removing means that an interruption leaves two entries and not none.
    if (entry && entry->trashed != trashed) {
      Ledger::Entry moved = *entry;
      moved.trashed = trashed;
      ledger.add(moved);
      ledger.remove(entry->trashed);
    }
    return trashed;
  }
  *error = EEXIST;
  return std::nullopt;
}

Platform::Mutex moveLock;

Platform::Mutex& moving() { return moveLock; }

std::string renameFailure(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return "macOS protects it, so not even an administrator can move it.";
    // A rename cannot cross volumes, and nothing here falls back to copying.
    case EXDEV:
      return "On another disk than your Trash. Show it in Finder to move it.";
    case ELOOP:
      return "A link on the way to it, so Kelvra's helper left it alone.";
    default:
      return Platform::errorText(error);
  }
}

// The number goes before the extension: "Foo.app" becomes "Foo 2.app". A name that starts with a
// dot gets it at the end, so ".a.txt" becomes ".a.txt 2". Numbers below 2 leave the name
// unchanged.
std::string numbered(const std::string& name, long long n) {
  if (n < 2) return name;
  const std::string extension = Platform::PathText::pathExtension(name);
  if (!extension.empty() && !name.starts_with('.'))
    return Platform::PathText::deletingPathExtension(name) + " " + std::to_string(n) + "." + extension;
  return name + " " + std::to_string(n);
}

// Gives one result per path, in the order of the paths; a failed item does not stop those after
// it.
std::vector<MoveResult> moveAll(const MoveRequest& request, Ledger& ledger) {
  const std::vector<std::string>& paths = request.paths;
  const Platform::Date start = request.now();
  std::vector<MoveResult> results;
  results.reserve(paths.size());
  if (!request.isAdministrator(request.user)) {
    for (size_t i = 0; i < paths.size(); ++i)
      results.emplace_back(Failure{std::string(notAdministratorFailure) + stayedSuffix});
    return results;
  }
  const std::string audio(DeletionGuard::audioFolder);
  for (size_t i = 0; i < paths.size(); ++i) {
    // The budget is checked only between items, so an item under way is finished even when it runs
    // over.
    if (request.now() - start <= request.budget) {
      // A path without a flag counts as a file, so a folder there is refused as having changed
      // type.
      const bool isDirectory = i < request.directories.size() && request.directories[i];
      results.push_back(moveToTrash(paths[i], isDirectory, request.home, request.user, request.appBundle, ledger,
                                    request.owner, request.roots, audio));
    } else {
      results.emplace_back(Failure{outOfTimeFailure});
    }
  }
  return results;
}

// Answers with the item's path in the Trash or a failure. The checks on paths come first, then the
// folders are opened without following links, and from there on the item is handled by name within
// those opened folders, so that a changed path cannot lead the renames elsewhere.
MoveResult moveToTrash(const std::string& path, bool isDirectory, const std::string& home, uid_t user,
                       const std::optional<std::string>& appBundle, Ledger& ledger, uid_t owner,
                       const std::vector<std::string>& roots, const std::string& audio, const OwnerLookup& ownerOf) {
  if (auto sentence = pathRefusal(path, home, appBundle, roots)) return Failure{std::move(*sentence)};
  struct stat first;
  if (::lstat(path.c_str(), &first) != 0) return refused(DeletionRefusal::missing);
  if (first.st_uid != owner) return Failure{notSystemsMoveFailure};
  if (isFolder(first) != isDirectory) return refused(DeletionRefusal::typeChanged);
  if (auto sentence = guardRefusal(path, isDirectory, first, home, user, appBundle, owner, audio, ownerOf))
    return Failure{std::move(*sentence)};

  const std::string name = Platform::PathText::lastPathComponent(path);
  auto source = Platform::NoFollowFolder::open(Platform::PathText::deletingLastPathComponent(path));
  if (!source) return Failure{renameFailure(source.error())};
  const Platform::NoFollowFolder& from = *source;
  const std::string trashFolder = trashOf(home);
  auto opened = openTrash(trashFolder, user);
  if (auto* sentence = std::get_if<std::string>(&opened)) return Failure{std::move(*sentence)};
  const Platform::NoFollowFolder& trash = std::get<Platform::NoFollowFolder>(opened);

  struct stat trashStatus;
  if (trash.status(&trashStatus) != 0) return Failure{renameFailure(errno)};

  // Taken before the pin is made, so the pin is also destroyed before the lock is released.
  Platform::MutexLock hold(moveLock);
  recoverPins(trash, trashFolder, ledger);
  std::string candidate;
  struct stat st;
  // Only a first guess at a free name: with "Foo.app" and "Foo 2.app" present it picks "Foo
  // 3.app". If that is taken meanwhile, returnToTrash goes on numbering.
  for (int n = 1; n <= namesTried && candidate.empty(); ++n)
    if (trash.childStatus(numbered(name, n), &st) != 0) candidate = numbered(name, n);
  if (candidate.empty()) return Failure{tooManyNamesFailure};
  const Ledger::Entry entry{trashFolder + "/" + candidate, path, static_cast<std::uint64_t>(first.st_ino), user,
                            Platform::wallNow()};
  // Recorded before anything moves, so an interruption cannot leave an item in the Trash without
  // an entry. Every failure after this must remove the entry again.
  if (!ledger.add(entry)) return Failure{ledgerFailure};
  reached(Step::moveRecorded);

  // The item goes first into a folder that only root can change, and is checked there:
  // nothing found in the caller's Trash is ever renamed back into the source folder.
  int error = 0;
  auto pin = Pin::make(trash, trashStatus, &error);
  // Looks once more through the opened folder, as the checks and the wait for the lock took time.
  // Any mismatch is treated as a missing item.
  if (pin && (from.childStatus(name, &st) != 0 || !sameItem(st, first))) error = ENOENT;
  if (pin && error == 0) error = from.renameChild(name, pin->folder(), pinnedName);
  if (!pin || error != 0) {
    ledger.remove(entry.trashed);
    return error == ENOENT ? refused(DeletionRefusal::missing) : Failure{renameFailure(error)};
  }
  reached(Step::movePinned);
  // The item could still be swapped between the last look and the rename. Inside the pin it can be
  // compared for good; a different item goes back under its old name.
  if (pin->folder().childStatus(pinnedName, &st) != 0 || !sameItem(st, first)) {
    pin->folder().renameChild(pinnedName, from, name);
    ledger.remove(entry.trashed);
    return refused(DeletionRefusal::missing);
  }
  const auto trashed = returnToTrash(pin->folder(), trash, trashFolder, candidate, entry, ledger, &error);
  if (!trashed) {
    // The item found no place in the Trash, so it returns to its source folder before the entry is
    // dropped.
    pin->folder().renameChild(pinnedName, from, name);
    ledger.remove(entry.trashed);
    return error == EEXIST ? Failure{tooManyNamesFailure} : Failure{renameFailure(error)};
  }
  reached(Step::moveInTrash);
  // The ledger now vouches for the item in the Trash: make both renames durable first.
  trash.sync();
  from.sync();
  // May differ from the candidate recorded first; returnToTrash has then already corrected the
  // ledger.
  return *trashed;
}

// Absent means that the item is back; otherwise the answer is the sentence for the user. The
// ledger decides whether this item may go to `original`, so the caller's word for where it came
// from is not enough.
std::optional<std::string> putBack(const std::string& trashed, const std::string& original, const std::string& home,
                                   uid_t user, const std::optional<std::string>& appBundle, Ledger& ledger, uid_t owner,
                                   const std::vector<std::string>& roots, const AdministratorTest& isAdministrator) {
  if (!isAdministrator(user)) return std::string(notAdministratorFailure) + stillInTrashSuffix;
  const std::string trashFolder = trashOf(home);
  // The item must lie directly in the user's Trash, written in normal form: something deeper, such
  // as ".Trash/a/b", is refused.
  if (trashed != DeletionGuard::normalize(trashed) ||
      Platform::PathText::deletingLastPathComponent(trashed) != trashFolder)
    return notInTrashFailure;
  if (auto sentence = pathRefusal(original, home, appBundle, roots)) return sentence;
  if (auto sentence = trashRefusal(trashFolder, user)) return sentence;
  struct stat item;
  if (::lstat(trashed.c_str(), &item) != 0) return goneFromTrashFailure;
  if (item.st_uid != owner) return notSystemsPutBackFailure;
  const auto entry = ledger.entry(trashed);
  // The inode shows that the item under this name is the recorded one and not a later one with the
  // same name.
  if (!entry || entry->user != user || entry->original != original ||
      entry->inode != static_cast<std::uint64_t>(item.st_ino))
    return notMovedFromThereFailure;
  struct stat parentStatus;
  const std::string parent = Platform::PathText::deletingLastPathComponent(original);
  // The old folder is not created anew, and a link in its place does not count as a folder.
  if (::lstat(parent.c_str(), &parentStatus) != 0 || !isFolder(parentStatus)) return folderGoneFailure;

  auto opened = openTrash(trashFolder, user);
  if (auto* sentence = std::get_if<std::string>(&opened)) return *sentence;
  const Platform::NoFollowFolder& trash = std::get<Platform::NoFollowFolder>(opened);
  auto destination = Platform::NoFollowFolder::open(parent);
  if (!destination) return renameFailure(destination.error());
  const Platform::NoFollowFolder& into = *destination;
  const std::string name = Platform::PathText::lastPathComponent(trashed);
  const std::string originalName = Platform::PathText::lastPathComponent(original);
  struct stat trashStatus;
  if (trash.status(&trashStatus) != 0) return renameFailure(errno);

  Platform::MutexLock hold(moveLock);
  recoverPins(trash, trashFolder, ledger);
  int error = 0;
  auto pin = Pin::make(trash, trashStatus, &error);
  if (!pin) return renameFailure(error);
  error = trash.renameChild(name, pin->folder(), pinnedName);
  if (error == ENOENT) return goneFromTrashFailure;
  if (error != 0) return renameFailure(error);
  reached(Step::putBackPinned);

  struct stat held;
  // Repeats the comparison where the user can no longer swap the item, since the first look was by
  // path and before the lock.
  if (pin->folder().childStatus(pinnedName, &held) != 0 || held.st_dev != item.st_dev ||
      static_cast<std::uint64_t>(held.st_ino) != entry->inode || held.st_uid != owner) {
    // This is not the recorded item, so it goes back without an entry and the ledger stays as it
    // was.
    returnToTrash(pin->folder(), trash, trashFolder, name, std::nullopt, ledger, &error);
    return notMovedFromThereFailure;
  }
  // A taken name gives EEXIST and leaves what is there in place.
  error = pin->folder().renameChild(pinnedName, into, originalName);
  if (error == 0) {
    reached(Step::putBackPlaced);
    // Both folders are synced before the entry goes, so the record outlives the item's stay in the
    // Trash and not the other way round.
    into.sync();
    trash.sync();
    ledger.remove(trashed);
    return std::nullopt;
  }
  // Kept apart from `error`, which must still tell why the put-back failed when the sentence is
  // chosen below.
  int returned = 0;
  returnToTrash(pin->folder(), trash, trashFolder, name, entry, ledger, &returned);
  if (error == EEXIST) return placeTakenFailure;
  return renameFailure(error);
}

}  // namespace TrashKit::PrivilegedTrash
