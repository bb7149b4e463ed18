/*
 * Keeps the list of items moved to the Trash as one binary property list in a folder that must
 * belong to the ledger's owner, so that a later put-back can be checked against it. Adding,
 * removing and looking up each take the lock and read the whole file afresh; changes write it back
 * whole, and no entries stay in memory between calls. Reading, writing and setting aside take no
 * lock themselves and rely on their caller holding it. An absent list means the ledger could not
 * be read, which is not the same as an empty one.
 */
#include "trash/PrivilegedTrashLedger.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <limits>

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
  // With a four-digit year the text is 20 characters and a NUL, so 32 bytes hold it.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts);
  return text;
}

}  // namespace

namespace LedgerFormat {

// All or nothing: one item that is not a dictionary, lacks a key or holds another type makes the
// whole list absent, and read() then sets the file aside. An empty array is a valid, empty ledger.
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
    // Must come before the narrowing cast below, which would wrap: 4294967296 would turn into user
    // 0.
    if (*user < 0 || *user > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // A negative inode is no error: the cast turns a stored -1 back into 18446744073709551615,
    // undoing the cast in encode().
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

// Creates the folder on first use. It looks with lstat, so a link in the folder's place is
// refused, not followed.
bool Ledger::ready() const {
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) {
    // The second lstat fills `st` for the new folder, so that it passes through the same test as
    // an old one.
    if (::mkdir(folder_.c_str(), 0700) != 0 || ::lstat(folder_.c_str(), &st) != 0) return false;
  }
  // Nobody but the owner may write here, or others could swap the ledger file: 0755 passes, while
  // 0775 leaves 020 and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == owner_ && (st.st_mode & 022) == 0;
}

// A missing file is an empty ledger. Contents that do not decode are moved aside and also answered
// as empty, so that moves can go on; if they cannot be moved aside the answer is absent, and add()
// then records nothing.
std::optional<std::vector<Ledger::Entry>> Ledger::read() {
  if (!ready()) return std::nullopt;
  const std::string path = file();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Entry>{};
    return std::nullopt;
  }
  // Only a regular file that 5,000 entries can fill is a ledger; anything else (a FIFO
  // that would hang every move, a huge sparse file) is unreadable and set aside.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(largestFile)) {
    if (setAside()) return std::vector<Entry>{};
    return std::nullopt;
  }
  const auto contents = Platform::readDecisionFile(path, largestFile);
  // A read that failed says nothing about the file's worth: answer none and keep it, so
  // a passing error (EIO, EMFILE, ENOMEM) never throws the put-back records away.
  if (!contents) return std::nullopt;
  if (auto entries = LedgerFormat::decode(contents->bytes)) return entries;
  if (setAside()) return std::vector<Entry>{};
  return std::nullopt;
}

bool Ledger::write(const std::vector<Entry>& entries) {
  if (!ready()) return false;
  const auto bytes = LedgerFormat::encode(entries);
  if (!bytes) return false;
  if (Platform::writeFileAtomically(file(), *bytes, 0600) != 0) return false;
  ::chmod(file().c_str(), 0600);
  return true;
}

bool Ledger::setAside() {
  const std::string when = stamp(now_());
  for (int n = 1; n <= 100; ++n) {
    std::string name = folder_ + "/moves-unreadable-" + when;
    if (n >= 2) name += " " + std::to_string(n);
    name += ".plist";
    // The rename never replaces an existing file. Only a taken name leads to the next number, so a
    // second ledger set aside within the same second ends in "Z 2.plist"; any other error would
    // recur under every name and ends the loop.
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

// Appends the entry last, so the front of the list holds the earliest additions and trimming
// starts there. False means that nothing was recorded, and moveToTrash then leaves the item alone.
bool Ledger::add(const Entry& entry) {
  Platform::MutexLock guard(lock_);
  auto read = this->read();
  if (!read) return false;
  std::vector<Entry> entries;
  entries.reserve(read->size() + 1);
  // A path in the Trash names one item at a time, so an older entry for the same path is out of
  // date and gives way.
  for (Entry& e : *read)
    if (e.trashed != entry.trashed) entries.push_back(std::move(e));
  // Trimming before the loop below also bounds the number of lstat calls it can make.
  if (entries.size() > capacity) entries.erase(entries.begin(), entries.end() - capacity);

  const Platform::Date cutoff = now_() - freshFor;
  std::vector<Entry> kept;
  kept.reserve(entries.size() + 1);
  for (Entry& e : entries) {
    // A recent entry stays without a look at the disk, since it is written before its item arrives
    // in the Trash. An older one stays only while the same inode with the right owner is still
    // there.
    bool keep = e.date > cutoff;
    if (!keep) {
      struct stat st {};
      keep = ::lstat(e.trashed.c_str(), &st) == 0 && st.st_ino == e.inode && st.st_uid == owner_;
    }
    if (keep) kept.push_back(std::move(e));
  }
  // Leaves one place free for the new entry: were the capacity 3, three kept entries would become
  // two, and the new one makes three again.
  if (kept.size() >= capacity) kept.erase(kept.begin(), kept.end() - (capacity - 1));
  kept.push_back(entry);
  return write(kept);
}

void Ledger::remove(const std::string& trashed) {
  Platform::MutexLock guard(lock_);
  auto entries = read();
  if (!entries) return;
  std::erase_if(*entries, [&](const Entry& e) { return e.trashed == trashed; });
  write(*entries);
}

// Absent both when no entry matches and when the ledger cannot be read; putBack refuses in either
// case.
std::optional<Ledger::Entry> Ledger::entry(const std::string& trashed) {
  Platform::MutexLock guard(lock_);
  auto entries = read();
  if (!entries) return std::nullopt;
  for (Entry& e : *entries)
    if (e.trashed == trashed) return std::move(e);
  return std::nullopt;
}

std::optional<std::vector<Ledger::Entry>> Ledger::entries() {
  Platform::MutexLock guard(lock_);
  return read();
}

// Deletes temporary files that interrupted writes left beside the ledger. The lock keeps it from
// deleting the one that a write through this object is still using.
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
