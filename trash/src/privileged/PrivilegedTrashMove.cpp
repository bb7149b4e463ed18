#include "trash/PrivilegedTrashMove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/FileChecks.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "platform/UnicodeText.h"
#include "privileged/PrivilegedTrashPin.h"
#include "trash/DeletionGuard.h"
#include "trash/DeletionGuardChecks.h"
#include "trash/SystemExtensionsInside.h"

namespace TrashKit::PrivilegedTrash {

namespace {

Failure refused(DeletionRefusal refusal) { return Failure{std::string(explanation(refusal))}; }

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
  if (folder.status(&st) != 0 || st.st_uid != user) return std::string(trashNotYoursFailure);
  return std::move(folder);
}

// What every item of a batch is judged by: the caller, the owner whose items move, and
// the rules. The references are to the request, which outlives the batch.
struct Judge {
  const std::string& home;
  uid_t user;
  const std::optional<std::string>& appBundle;
  uid_t owner;
  const std::vector<std::string>& roots;
  std::string_view audioFolder;
  OwnerLookup ownerOf;
};

// The checks of a move after the first look at the item: the deletion guard's rules in
// their order (the path rules for the path and its physical path, bundles named by
// identifier, then on disk: still there, the same kind, still the very item of the
// first look with the same owner, Apple's audio bundles, permission to remove it, system
// extensions, cloud items, model stores), then the user's Trash, then, for a folder the
// walk looks into, the walk for other people's files.
std::optional<std::string> guardRefusal(const std::string& path, bool isDirectory, const struct stat& first,
                                        const Judge& judge) {
  bool ownerChanged = false;
  DeletionGuard::Judging judging{.home = judge.home, .systemOwner = judge.owner, .audioFolder = judge.audioFolder};
  if (judge.appBundle) judging.bundlePath = *judge.appBundle;
  judging.sameItem = [&](const struct stat& second) -> std::optional<DeletionRefusal> {
    // Not a stand-in put there since the first look.
    if (second.st_dev != first.st_dev || second.st_ino != first.st_ino) return DeletionRefusal::missing;
    ownerChanged = second.st_uid != first.st_uid;
    if (ownerChanged) return DeletionRefusal::missing;
    return std::nullopt;
  };
  if (const auto refusal = DeletionGuard::orderedRefusal(path, isDirectory, judging))
    return ownerChanged ? std::string(notSystemsMoveFailure) : refused(*refusal).message;

  if (auto sentence = trashRefusal(trashOf(judge.home), judge.user)) return sentence;
  if (isDirectory && looksInside(path, judge.owner))
    return othersInside(path, {.owner = judge.owner, .user = judge.user, .ownerOf = judge.ownerOf});
  return std::nullopt;
}

void reached(Step step) {
  if (betweenSteps) betweenSteps(step);
}

}  // namespace

std::function<void(Step)> betweenSteps;

Platform::Result<std::string> returnToTrash(const ReturnRequest& request, Ledger& ledger) {
  for (int n = 1; n <= namesTried; ++n) {
    const std::string candidate = numbered(request.name, n);
    if (n > 1 && request.reserved && request.reserved->contains(candidate)) continue;
    const int error = request.pin.renameChild(pinnedName, request.trash, candidate);
    if (error == EEXIST) continue;
    if (error != 0) return Platform::Failure{error};
    std::string trashed = Platform::PathText::appendingPathComponent(request.trashFolder, candidate);
    if (request.entry && request.entry->trashed != trashed) {
      Ledger::Entry moved = *request.entry;
      moved.trashed = trashed;
      ledger.add(moved);
      ledger.remove(request.entry->trashed);
    }
    return trashed;
  }
  return Platform::Failure{EEXIST};
}

Platform::Mutex moveLock;

Platform::Mutex& moving() { return moveLock; }

std::string renameFailure(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return "macOS protects it, so not even an administrator can move it.";
    case EXDEV:
      return "On another disk than your Trash. Show it in Finder to move it.";
    case ELOOP:
      return "A link on the way to it, so Kelvra's helper left it alone.";
    default:
      return Platform::errorText(error);
  }
}

std::string numbered(const std::string& name, long long n) {
  if (n < 2) return name;
  const std::string extension = Platform::PathText::pathExtension(name);
  if (!extension.empty() && !name.starts_with('.'))
    return Platform::PathText::deletingPathExtension(name) + " " + std::to_string(n) + "." + extension;
  return name + " " + std::to_string(n);
}

namespace {

// An item that passed every check of its move and waits, with the others of its group,
// for the move lock. `from` is its folder, opened after its checks or, for another item
// of the group, before them: the rename then finds the item there only if it is the one
// that was checked.
struct Checked {
  std::string path;
  std::string name;
  struct stat first;
  std::shared_ptr<const Platform::NoFollowFolder> from;
};

// The folders a group's items are in, opened once each, so that a group holds one
// descriptor per folder rather than one per item.
using OpenFolders = std::map<std::string, std::shared_ptr<const Platform::NoFollowFolder>>;

// Every check of a move, in order: the helper's path rules, the first look at the item
// (there, the owner's, the kind the caller saw), then `guardRefusal`; and the opening of
// the item's folder.
std::variant<Checked, Failure> check(const std::string& path, bool isDirectory, const Judge& judge,
                                     OpenFolders& folders) {
  if (auto sentence = pathRefusal(path, judge.home, judge.appBundle, judge.roots))
    return Failure{std::move(*sentence)};
  struct stat first;
  if (::lstat(path.c_str(), &first) != 0) return refused(DeletionRefusal::missing);
  if (first.st_uid != judge.owner) return Failure{notSystemsMoveFailure};
  if (isFolder(first) != isDirectory) return refused(DeletionRefusal::typeChanged);
  if (auto sentence = guardRefusal(path, isDirectory, first, judge)) return Failure{std::move(*sentence)};
  const std::string parent = Platform::PathText::deletingLastPathComponent(path);
  auto& from = folders[parent];
  if (!from) {
    auto source = Platform::NoFollowFolder::open(parent);
    if (!source) {
      folders.erase(parent);
      return Failure{renameFailure(source.error())};
    }
    from = std::make_shared<const Platform::NoFollowFolder>(std::move(source).value());
  }
  return Checked{path, Platform::PathText::lastPathComponent(path), first, from};
}

// Renames one checked item, under the move lock and with its ledger entry written, into
// the Trash as `entry` says (or the next free name, the entry moved along). The item
// goes first into `pin`, a folder that only root can change, and is checked there:
// nothing found in the caller's Trash is ever renamed back into the source folder.
MoveResult moveChecked(const Checked& item, const Ledger::Entry& entry, const Pin& pin,
                       const Platform::NoFollowFolder& trash, const std::string& trashFolder,
                       const std::set<std::string>& reserved, Ledger& ledger) {
  struct stat st;
  const Platform::NoFollowFolder& from = *item.from;
  if (from.childStatus(item.name, &st) != 0 || !sameItem(st, item.first)) return refused(DeletionRefusal::missing);
  const int error = from.renameChild(item.name, pin.folder(), pinnedName);
  if (error != 0) return error == ENOENT ? refused(DeletionRefusal::missing) : Failure{renameFailure(error)};
  reached(Step::movePinned);
  if (pin.folder().childStatus(pinnedName, &st) != 0 || !sameItem(st, item.first)) {
    // Where it cannot go back it stays in the pin, whose record lets the next start
    // return it to the Trash.
    static_cast<void>(pin.folder().renameChild(pinnedName, from, item.name));
    return refused(DeletionRefusal::missing);
  }
  const std::string candidate = Platform::PathText::lastPathComponent(entry.trashed);
  auto trashed = returnToTrash({.pin = pin.folder(),
                                .trash = trash,
                                .trashFolder = trashFolder,
                                .name = candidate,
                                .entry = &entry,
                                .reserved = &reserved},
                               ledger);
  if (!trashed) {
    static_cast<void>(pin.folder().renameChild(pinnedName, from, item.name));  // as above
    return trashed.error() == EEXIST ? Failure{tooManyNamesFailure} : Failure{renameFailure(trashed.error())};
  }
  reached(Step::moveInTrash);
  return std::move(trashed).value();
}

// Moves a group of checked items into the user's Trash: one ledger write records them
// all before the first rename, one sync of the Trash and of each source folder makes the
// renames durable, and one more write drops the entries of the items that stayed. Each
// item ends in its place, or in the Trash with its entry, whenever the process stops.
std::vector<MoveResult> moveGroup(std::vector<Checked>& items, const std::string& home, uid_t user, Ledger& ledger) {
  std::vector<MoveResult> results;
  const auto failAll = [&](const Failure& failure) { return std::vector<MoveResult>(items.size(), failure); };
  const std::string trashFolder = trashOf(home);
  auto opened = openTrash(trashFolder, user);
  if (auto* sentence = std::get_if<std::string>(&opened)) return failAll(Failure{std::move(*sentence)});
  const Platform::NoFollowFolder& trash = std::get<Platform::NoFollowFolder>(opened);
  struct stat trashStatus;
  if (trash.status(&trashStatus) != 0) return failAll(Failure{renameFailure(errno)});

  Platform::MutexLock hold(moveLock);
  recoverPins(trash, trashFolder, ledger);
  // A free name for each item, none given twice in the group.
  results.resize(items.size());
  std::set<std::string> reserved;
  std::vector<Ledger::Entry> entries;
  std::vector<std::size_t> recorded;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string candidate;
    struct stat st;
    for (int n = 1; n <= namesTried && candidate.empty(); ++n) {
      std::string name = numbered(items[i].name, n);
      if (!reserved.contains(name) && trash.childStatus(name, &st) != 0) candidate = std::move(name);
    }
    if (candidate.empty()) {
      results[i] = Failure{tooManyNamesFailure};
      continue;
    }
    entries.push_back({Platform::PathText::appendingPathComponent(trashFolder, candidate), items[i].path,
                       static_cast<std::uint64_t>(items[i].first.st_ino), user, Platform::wallNow()});
    reserved.insert(std::move(candidate));
    recorded.push_back(i);
  }
  if (entries.empty()) return results;
  if (!ledger.add(entries)) {
    for (std::size_t i : recorded) results[i] = Failure{ledgerFailure};
    return results;
  }
  reached(Step::moveRecorded);

  std::vector<std::string> stayed;
  std::set<const Platform::NoFollowFolder*> sources;
  // One pin folder serves the group, and a fresh one follows an item that could not
  // leave it (that one stays, recorded, for recovery).
  std::optional<Pin> pin;
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    const Checked& item = items[recorded[k]];
    MoveResult& result = results[recorded[k]];
    if (pin && pin->holdsItem()) pin.reset();
    int error = 0;
    if (!pin) {
      auto made = Pin::make(trash, trashFolder, trashStatus, ledger);
      if (made) pin.emplace(std::move(made).value());
      else error = made.error();
    }
    result = pin ? moveChecked(item, entries[k], *pin, trash, trashFolder, reserved, ledger)
                 : MoveResult(Failure{renameFailure(error)});
    if (std::holds_alternative<Failure>(result))
      stayed.push_back(entries[k].trashed);
    else
      sources.insert(item.from.get());
  }
  // The ledger vouches for the items in the Trash: make their renames durable before
  // anyone is told that they moved, and before the pin's record goes (the pin keeps it
  // while the Trash does not sync). The items have moved whatever a sync answers: a
  // rename lost to a crash leaves an item where it was, and its entry then names nothing.
  static_cast<void>(trash.sync());
  for (const Platform::NoFollowFolder* source : sources) static_cast<void>(source->sync());
  pin.reset();
  reached(Step::moveGroupSynced);
  if (!stayed.empty()) ledger.remove(stayed);
  return results;
}

// True when one path is the other or lies inside it: the later item's checks must see
// the earlier one moved. Both are normalized.
bool nested(const std::string& x, const std::string& y) {
  return DeletionGuard::isUnder(x, y) || DeletionGuard::isUnder(y, x);
}

}  // namespace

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
  results.resize(paths.size());
  const Judge judge{.home = request.home,
                    .user = request.user,
                    .appBundle = request.appBundle,
                    .owner = request.owner,
                    .roots = request.roots,
                    .audioFolder = DeletionGuard::audioFolder,
                    .ownerOf = ownerOf};
  // Items are checked one by one and moved in groups, so that a group costs one ledger
  // write and one sync of each folder. A group is moved before an item whose path is
  // nested with one of its own is checked, once it is full, and once its first check
  // is more than a second old, so that no check goes stale waiting for the others.
  std::vector<Checked> group;
  std::vector<std::size_t> slots;
  std::vector<std::string> normalized;  // of the group's paths, each normalized once
  OpenFolders folders;
  Platform::Date groupStart;
  const auto moveTheGroup = [&] {
    auto moved = moveGroup(group, request.home, request.user, ledger);
    for (std::size_t k = 0; k < slots.size(); ++k) results[slots[k]] = std::move(moved[k]);
    group.clear();
    slots.clear();
    normalized.clear();
    folders.clear();
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    if (request.now() - start > request.budget) {
      results[i] = Failure{outOfTimeFailure};
      continue;
    }
    std::string normal = DeletionGuard::normalize(paths[i]);
    if (std::any_of(normalized.begin(), normalized.end(),
                    [&](const std::string& other) { return nested(other, normal); }))
      moveTheGroup();
    const bool isDirectory = i < request.directories.size() && request.directories[i];
    auto checked = check(paths[i], isDirectory, judge, folders);
    if (auto* failure = std::get_if<Failure>(&checked)) {
      results[i] = std::move(*failure);
      continue;
    }
    if (group.empty()) groupStart = monotonicNow();
    group.push_back(std::move(std::get<Checked>(checked)));
    slots.push_back(i);
    normalized.push_back(std::move(normal));
    if (group.size() >= groupSize || monotonicNow() - groupStart > groupAge) moveTheGroup();
  }
  if (!group.empty()) moveTheGroup();
  return results;
}

MoveResult moveToTrash(const ItemMoveRequest& request, Ledger& ledger) {
  const Judge judge{.home = request.home,
                    .user = request.user,
                    .appBundle = request.appBundle,
                    .owner = request.owner,
                    .roots = request.roots,
                    .audioFolder = request.audioFolder,
                    .ownerOf = request.ownerOf};
  OpenFolders folders;
  auto checked = check(request.path, request.isDirectory, judge, folders);
  if (auto* failure = std::get_if<Failure>(&checked)) return std::move(*failure);
  std::vector<Checked> group;
  group.push_back(std::move(std::get<Checked>(checked)));
  return std::move(moveGroup(group, request.home, request.user, ledger).front());
}

std::optional<std::string> putBack(const PutBackRequest& request, Ledger& ledger) {
  const std::string& trashed = request.trashed;
  const std::string& original = request.original;
  if (!request.isAdministrator(request.user)) return std::string(notAdministratorFailure) + stillInTrashSuffix;
  const std::string trashFolder = trashOf(request.home);
  if (trashed != DeletionGuard::normalize(trashed) ||
      Platform::PathText::deletingLastPathComponent(trashed) != trashFolder)
    return notInTrashFailure;
  if (auto sentence = pathRefusal(original, request.home, request.appBundle, request.roots)) return sentence;
  if (auto sentence = trashRefusal(trashFolder, request.user)) return sentence;
  struct stat item;
  if (::lstat(trashed.c_str(), &item) != 0) return goneFromTrashFailure;
  if (item.st_uid != request.owner) return notSystemsPutBackFailure;
  const auto entry = ledger.entry(trashed);
  if (!entry || entry->user != request.user || entry->original != original ||
      entry->inode != static_cast<std::uint64_t>(item.st_ino))
    return notMovedFromThereFailure;
  struct stat parentStatus;
  const std::string parent = Platform::PathText::deletingLastPathComponent(original);
  if (::lstat(parent.c_str(), &parentStatus) != 0 || !isFolder(parentStatus)) return folderGoneFailure;

  auto opened = openTrash(trashFolder, request.user);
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
  auto pin = Pin::make(trash, trashFolder, trashStatus, ledger);
  if (!pin) return renameFailure(pin.error());
  int error = trash.renameChild(name, pin->folder(), pinnedName);
  if (error == ENOENT) return goneFromTrashFailure;
  if (error != 0) return renameFailure(error);
  reached(Step::putBackPinned);

  // What cannot go back to the Trash stays in the pin, recorded, for recovery.
  const auto backToTrash = [&](const Ledger::Entry* kept) {
    static_cast<void>(returnToTrash(
        {.pin = pin->folder(), .trash = trash, .trashFolder = trashFolder, .name = name, .entry = kept}, ledger));
  };
  struct stat held;
  if (pin->folder().childStatus(pinnedName, &held) != 0 || held.st_dev != item.st_dev ||
      static_cast<std::uint64_t>(held.st_ino) != entry->inode || held.st_uid != request.owner) {
    backToTrash(nullptr);
    return notMovedFromThereFailure;
  }
  error = pin->folder().renameChild(pinnedName, into, originalName);
  if (error == 0) {
    reached(Step::putBackPlaced);
    // The item is back whatever a sync answers.
    static_cast<void>(into.sync());
    static_cast<void>(trash.sync());
    ledger.remove(trashed);
    return std::nullopt;
  }
  backToTrash(&*entry);
  if (error == EEXIST) return placeTakenFailure;
  return renameFailure(error);
}

}  // namespace TrashKit::PrivilegedTrash
