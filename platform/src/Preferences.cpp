/*
 * Keeps one domain's preferences in a property list file under the given home folder. Edits gather
 * in changes_ and reach the file only in synchronize, which lays them over a fresh read of it, so
 * keys written by others since the last read are kept. The mutex guards both changes_ and stored_.
 */
#include "platform/Preferences.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "platform/Accounts.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace Platform {

Preferences::Preferences(std::string domain, std::string home)
    : folder_(home + "/Library/Preferences"), path_(folder_ + "/" + domain + ".plist") {}

std::string Preferences::currentUserHome() {
  if (auto home = Accounts::homeFolder(::getuid())) return *home;
  if (const char* home = std::getenv("HOME")) return home;
  return "";
}

bool Preferences::synchronize() {
  MutexLock lock(mutex_);
  auto changes = std::move(changes_);
  // A moved-from container has no specified content, so it is emptied explicitly.
  changes_.clear();
  PropertyList::Dictionary stored;
  auto read = readWholeFile(path_);
  if (read) {
    auto decoded = PropertyList::decode(*read);
    auto* dictionary = decoded ? decoded->as<PropertyList::Dictionary>() : nullptr;
    // A file we cannot make sense of is the owner's; writing over it would lose its keys.
    if (dictionary == nullptr) return false;
    stored = std::move(*dictionary);
  } else if (read.error() != ENOENT) {
    return false;
  }
  if (!changes.empty()) {
    for (auto& [key, value] : changes) {
      if (value) {
        stored[key] = std::move(*value);
      } else {
        // An absent value stands for removal of the key.
        stored.erase(key);
      }
    }
    const auto bytes = PropertyList::encode(PropertyList::Value(stored));
    if (!bytes || createDirectories(folder_) != 0 || writeFileAtomically(path_, *bytes, 0600) != 0) return false;
  }
  stored_ = std::move(stored);
  return true;
}

std::optional<PropertyList::Value> Preferences::value(const std::string& key) const {
  MutexLock lock(mutex_);
  // A pending change wins over the stored value, and a pending removal answers absent even while
  // stored_ still has the key.
  if (const auto changed = changes_.find(key); changed != changes_.end()) return changed->second;
  const auto found = stored_.find(key);
  if (found == stored_.end()) return std::nullopt;
  return found->second;
}

void Preferences::setValue(const std::string& key, std::optional<PropertyList::Value> value) {
  MutexLock lock(mutex_);
  changes_[key] = std::move(value);
}

}  // namespace Platform
