/*
 * Keeps a list on disk of items moved to a Trash, with the place each came from. Calls that use
 * the list take lock_, get it from read() and, to change it, build a complete new list that
 * write() puts in place of the old file. read() reuses the list in memory while the file's status
 * is unchanged, and its pointer leads into that list, so it must not outlive the lock. A null
 * answer means that the ledger could not be used, which differs from an empty list.
 */
#include "trash/PrivilegedTrashLedger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "platform/DecisionFile.h"
#include "platform/FileIO.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"

namespace TrashKit::PrivilegedTrash {
namespace {

namespace Plist = Platform::PropertyList;

const Platform::Log& ledgerLog() {
  static const Platform::Log log("com.kelvraworks.kelvra", "helper");
  return log;
}

// "2026-12-15T04-39-07Z": whole seconds, UTC.
std::string stamp(Platform::Date date) {
  const timespec ts = date.toTimespec();
  tm parts{};
  ::gmtime_r(&ts.tv_sec, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts);
  return text;
}

}  // namespace

namespace LedgerFormat {

// All or nothing: one item with a missing key or a wrong type rejects the whole list, and read()
// then tries to set the file aside. An empty array is a valid, empty list.
std::optional<std::vector<Ledger::Entry>> decode(std::string_view bytes) {
  const auto root = Plist::decode(bytes);
  if (!root) return std::nullopt;
  const auto* array = root->as<Plist::Array>();
  if (array == nullptr) return std::nullopt;
  std::vector<Ledger::Entry> entries;
  entries.reserve(array->size());
  for (const Plist::Value& item : *array) {
    if (item.as<Plist::Dictionary>() == nullptr) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
      const Plist::Value* v = item.find(key);
      return v ? v->as<std::string>() : nullptr;
    };
    const auto integer = [&](const char* key) -> const std::int64_t* {
      const Plist::Value* v = item.find(key);
      return v ? v->as<std::int64_t>() : nullptr;
    };
    const std::string* trashed = text("trashed");
    const std::string* original = text("original");
    const std::int64_t* inode = integer("inode");
    const std::int64_t* user = integer("user");
    const Plist::Value* dateValue = item.find("date");
    const Platform::Date* date = dateValue ? dateValue->as<Platform::Date>() : nullptr;
    if (!trashed || !original || !inode || !user || !date) return std::nullopt;
    // Checked before the narrowing cast, which would turn -1 into user 4294967295 and 4294967296
    // into user 0.
    if (*user < 0 || *user > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    entries.push_back(Ledger::Entry{*trashed, *original, static_cast<std::uint64_t>(*inode),
                                    static_cast<std::uint32_t>(*user), *date});
  }
  return entries;
}

std::optional<std::string> encode(const std::vector<Ledger::Entry>& entries) {
  Plist::Array array;
  array.reserve(entries.size());
  for (const Ledger::Entry& e : entries) {
    Plist::Dictionary item;
    item.emplace("trashed", Plist::Value(e.trashed));
    item.emplace("original", Plist::Value(e.original));
    // Inode numbers above 2^63 travel as two's complement, as the reader expects.
    item.emplace("inode", Plist::Value(static_cast<std::int64_t>(e.inode)));
    item.emplace("user", Plist::Value(e.user));
    item.emplace("date", Plist::Value(e.date));
    array.emplace_back(std::move(item));
  }
  return Plist::encode(Plist::Value(std::move(array)), Plist::Format::binary);
}

}  // namespace LedgerFormat

Ledger::Ledger(std::string folder, std::uint32_t owner, Platform::WallClock now)
    : folder_(std::move(folder)), owner_(owner), now_(std::move(now)) {}

// Creates a missing folder, but not its parents. New or old, it must then pass the same test: a
// real folder rather than a link, the owner's, and not writable by group or others.
bool Ledger::ready() const {
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (::mkdir(folder_.c_str(), 0700) != 0 || ::lstat(folder_.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == owner_ && (st.st_mode & 022) == 0;
}

namespace {

// Whether two status records describe the same file with the same contents. Any write
// in place changes the modification or change time; a replacement has another inode.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

const std::vector<Ledger::Entry>* Ledger::read() {
  if (!ready()) {
    known_.reset();
    return nullptr;
  }
  const std::string path = file();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    known_.reset();
    if (errno != ENOENT) return nullptr;
    return &known_.emplace().entries;
  }
  // The descriptor kept open stops the file's inode number from being reused, so an equal number
  // means the same file. A list begun empty has no descriptor, so the next call looks at the disk
  // again.
  if (known_ && known_->file.valid() && unchanged(st, known_->status)) return &known_->entries;
  known_.reset();
  // Only a regular file that 5,000 entries can fill is a ledger; anything else (a FIFO
  // that would hang every move, a huge sparse file) is unreadable and set aside.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(largestFile)) {
    if (setAside()) return &known_.emplace().entries;
    return nullptr;
  }
  const auto opened = Platform::openDecisionFile(path);
  const auto contents = opened ? Platform::readDecisionFile(*opened, largestFile) : std::nullopt;
  // A read that failed says nothing about the file's worth: answer none and keep it, so
  // a passing error (EIO, EMFILE, ENOMEM) never throws the put-back records away.
  if (!contents) return nullptr;
  if (auto entries = LedgerFormat::decode(contents->bytes)) {
    // The status taken before the read: a change made during it shows at the next look.
    known_.emplace(Known{std::move(*entries), Platform::FileDescriptor(::dup(opened->fd())), opened->info()});
    return &known_->entries;
  }
  // A new ledger begins only once the unreadable one has been renamed; otherwise the answer is
  // null, so that add() does not write over it.
  if (setAside()) return &known_.emplace().entries;
  return nullptr;
}

bool Ledger::write(std::vector<Entry> entries) {
  if (!ready()) return false;
  const auto bytes = LedgerFormat::encode(entries);
  if (!bytes) return false;
  Platform::FileDescriptor written;
  if (Platform::writeFileAtomically(file(), *bytes, 0600, written) != 0) return false;
  ::fchmod(written.get(), 0600);
  // Taken after fchmod, which updates the change time: an earlier status would not match at the
  // next read, which would then decode the file again. If no status can be had, only the copy in
  // memory is lost, as the file is already in place.
  struct stat st {};
  if (::fstat(written.get(), &st) == 0)
    known_.emplace(Known{std::move(entries), std::move(written), st});
  else
    known_.reset();
  return true;
}

bool Ledger::setAside() {
  known_.reset();
  const std::string when = stamp(now_());
  // The rename refuses a name already taken, so a file set aside earlier in the same second
  // survives: the second try adds " 2" before ".plist". Any other error ends the attempts.
  for (int n = 1; n <= 100; ++n) {
    std::string name = folder_ + "/moves-unreadable-" + when;
    if (n >= 2) name += " " + std::to_string(n);
    name += ".plist";
    const int failure = Platform::renameExclusiveNoFollow(file(), name);
    if (failure == 0) {
      ledgerLog().error("Set aside a ledger it could not read as %{public}s, and began a new one", {name});
      return true;
    }
    if (failure != EEXIST || n == 100) break;
  }
  ledgerLog().error("Could not set aside a ledger it could not read, so it moves nothing");
  return false;
}

bool Ledger::add(const Entry& entry) { return add(std::vector<Entry>{entry}); }

namespace {

// Drops `count` of `entries` (oldest first): those of `own` users first, and only when
// they are too few the oldest of the others', so that one account's moves never push out
// another's records while its own can make room.
void evict(std::vector<const Ledger::Entry*>& entries, std::size_t count,
           const std::unordered_set<std::uint32_t>& own) {
  if (count == 0) return;
  std::size_t ownCount = 0;
  for (const Ledger::Entry* e : entries) ownCount += own.contains(e->user);
  // Dropping 3 where 2 are own entries gives 2 own and 1 other. The pass below counts both down
  // from the front, where the oldest are.
  std::size_t ownLeft = std::min(count, ownCount), othersLeft = count - ownLeft;
  std::erase_if(entries, [&](const Ledger::Entry* e) {
    std::size_t& left = own.contains(e->user) ? ownLeft : othersLeft;
    if (left == 0) return false;
    --left;
    return true;
  });
}

}  // namespace

// Works on pointers into the current list and copies only what is kept, so nothing may call read()
// or write() before the last line.
bool Ledger::add(const std::vector<Entry>& added) {
  Platform::MutexLock guard(lock_);
  const std::vector<Entry>* current = read();
  if (!current) return false;
  // The last of the added entries for each trashed path, in their order.
  std::unordered_set<std::string_view> paths;
  std::unordered_set<std::uint32_t> users;
  std::vector<const Entry*> newest;
  // Goes backwards so that the last entry for a path wins: A1, B1, A2 collects A2, B1, and the
  // reversal below gives B1, A2.
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    users.insert(it->user);
    if (paths.insert(it->trashed).second) newest.push_back(&*it);
  }
  std::reverse(newest.begin(), newest.end());

  std::vector<const Entry*> survivors;
  survivors.reserve(current->size());
  for (const Entry& e : *current)
    if (!paths.contains(e.trashed)) survivors.push_back(&e);
  // Done before the loop below, to bound its lstat calls by the capacity.
  if (survivors.size() > capacity) evict(survivors, survivors.size() - capacity, users);

  const Platform::Date cutoff = now_() - freshFor;
  std::vector<const Entry*> pruned;
  pruned.reserve(survivors.size());
  for (const Entry* e : survivors) {
    // A recent entry is kept without a look at the disk: moves are recorded before the rename, so
    // its item may not be in the Trash yet. An older one must still name the same inode, held by
    // the ledger's owner.
    bool keep = e->date > cutoff;
    if (!keep) {
      struct stat st {};
      keep = ::lstat(e->trashed.c_str(), &st) == 0 && st.st_ino == e->inode && st.st_uid == owner_;
    }
    if (keep) pruned.push_back(e);
  }
  // Room for the new entries.
  const std::size_t room = capacity > newest.size() ? capacity - newest.size() : 0;
  // With a capacity of 10, 8 old and 4 new entries leave room for 6, so 2 old ones go. With 12 new
  // ones the room is 0, and the first 2 of them are skipped as well.
  if (pruned.size() > room) evict(pruned, pruned.size() - room, users);
  const std::size_t skipped = newest.size() > capacity ? newest.size() - capacity : 0;
  std::vector<Entry> kept;
  kept.reserve(pruned.size() + newest.size() - skipped);
  for (const Entry* e : pruned) kept.push_back(*e);
  // New entries go last, which keeps the list oldest first, as evict() needs it.
  for (auto it = newest.begin() + static_cast<std::ptrdiff_t>(skipped); it != newest.end(); ++it) kept.push_back(**it);
  return write(std::move(kept));
}

void Ledger::remove(const std::string& trashed) { remove(std::vector<std::string>{trashed}); }

// An unusable ledger is left as it is. Paths without an entry change nothing in the list, though
// the file is still rewritten.
void Ledger::remove(const std::vector<std::string>& trashed) {
  Platform::MutexLock guard(lock_);
  const std::vector<Entry>* current = read();
  if (!current) return;
  const std::unordered_set<std::string_view> paths(trashed.begin(), trashed.end());
  std::vector<Entry> kept;
  kept.reserve(current->size());
  for (const Entry& e : *current)
    if (!paths.contains(e.trashed)) kept.push_back(e);
  write(std::move(kept));
}

// Returns a copy, since the list may be replaced once the lock is released. An empty answer stands
// both for no such entry and for an unusable ledger.
std::optional<Ledger::Entry> Ledger::entry(const std::string& trashed) {
  Platform::MutexLock guard(lock_);
  const std::vector<Entry>* entries = read();
  if (!entries) return std::nullopt;
  for (const Entry& e : *entries)
    if (e.trashed == trashed) return e;
  return std::nullopt;
}

std::optional<std::vector<Ledger::Entry>> Ledger::entries() {
  Platform::MutexLock guard(lock_);
  const std::vector<Entry>* entries = read();
  if (!entries) return std::nullopt;
  return *entries;
}

// Clears temporary files that an interrupted write() left beside the ledger. The lock keeps this
// from deleting one that another thread's add() or remove() on this object is still using.
void Ledger::removeLeftovers() {
  Platform::MutexLock guard(lock_);
  if (!ready()) return;
  auto opened = Platform::NoFollowFolder::open(folder_);
  if (!opened) return;
  const Platform::NoFollowFolder* folder = &*opened;
  const auto names = folder->childNames();
  if (!names) return;
  const std::string fileName = Platform::PathText::lastPathComponent(file());
  for (const std::string& name : *names) {
    struct stat st;
    if (Platform::isTemporaryNameOf(fileName, name) && folder->childStatus(name, &st) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder->fd(), name.c_str(), 0);
  }
}

}  // namespace TrashKit::PrivilegedTrash
