#pragma once
// Another application's preferences domain: stands in for CFPreferencesCopyAppValue,
// CFPreferencesSetAppValue and CFPreferencesAppSynchronize. On Linux a domain is one
// binary property list, `<home>/Library/Preferences/<domain>.plist`, whose root is a
// dictionary; there is no preferences daemon, so the file is the only shared state and
// the owning application may rewrite it at any time. Thread-safe.
#include <optional>
#include <map>
#include <string>

#include "platform/Mutex.h"
#include "platform/PropertyList.h"

namespace Platform {

class Preferences {
 public:
  /// The domain `domain` (a reverse-DNS name, used as a file name) of the account whose
  /// home folder is `home`. Nothing is read until `synchronize`.
  Preferences(std::string domain, std::string home);

  /// The signed-in user's home folder: the account's home from the account database,
  /// else $HOME, else "".
  static std::string currentUserHome();

  /// The domain's file.
  const std::string& path() const { return path_; }

  /// Writes the values set since the last synchronisation over what the file holds now
  /// (keys not set here are kept as the file has them), then keeps the file's content as
  /// the values read. The file is written whole and atomically (mode 0600, its folder
  /// made when missing), and only when something was set. A missing file counts as an
  /// empty domain. Returns false when the file exists but cannot be read or is not a
  /// property list dictionary (it is never overwritten then), or when the write fails;
  /// the values set are dropped then and the values read stay those of the last
  /// synchronisation that worked, so a caller never goes on from changes the file lacks.
  bool synchronize();

  /// The value under `key` as of the last synchronisation, with the values set since
  /// applied; absent when there is none.
  std::optional<PropertyList::Value> value(const std::string& key) const;

  /// Sets (or, with an absent value, removes) the value under `key`; it reaches the file
  /// at the next `synchronize`.
  void setValue(const std::string& key, std::optional<PropertyList::Value> value);

 private:
  const std::string folder_;
  const std::string path_;
  mutable Mutex mutex_;
  // As of the last synchronisation that worked.
  PropertyList::Dictionary stored_ KELVRA_GUARDED_BY(mutex_);
  // Set since then; absent: removed.
  std::map<std::string, std::optional<PropertyList::Value>> changes_ KELVRA_GUARDED_BY(mutex_);
};

}  // namespace Platform
