#pragma once
// The Dock tiles of removed applications: taken out of the Dock's preferences when an
// application goes to the Trash, put back at their places when it comes back, and kept
// meanwhile in memory and, as Dock tile records, in the removal history.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Preferences.h"
#include "platform/PropertyList.h"
#include "trash/TrashReceipt.h"

namespace TrashKit {

/// Edits the two tile lists of the Dock's preferences domain and restarts the Dock after
/// every change. Any thread may call it; one lock guards the taken tiles and every
/// read-modify-write of the preferences, and `restart` runs while it is held (so
/// `restart` must not call back into the object). Paths are compared through `key`:
/// case-insensitively and ignoring trailing slashes.
///
/// A Dock tile record (`takenRecord`) is a binary property list: a list with one
/// dictionary per taken tile, "section" (text), "index" (integer) and "tile" (the tile as
/// it was read), "persistent-apps" tiles first, each section's in ascending index.
class DockTiles {
 public:
  using Value = Platform::PropertyList::Value;
  using Tiles = Platform::PropertyList::Array;
  /// Maps a path's key to the key of the moved item it is recorded under.
  using KeyMap = std::unordered_map<std::string, std::string>;

  /// One tile taken out of a section, with its position there at that moment.
  struct Taken {
    std::string section;
    std::int64_t index = 0;
    Value tile;  ///< exactly as read, opaque
    bool operator==(const Taken&) const = default;
  };

  /// A Dock tile whose application no longer exists.
  struct Orphan {
    std::string name;
    std::string path;  ///< the tile's path as found
    bool operator==(const Orphan&) const = default;
  };

  /// One moved item: its original place and where it is now.
  struct Move {
    std::string from;
    std::string to;
  };

  /// The tiles of one section split by `split`: what stays, and what goes as
  /// (key recorded under, index in the section, tile), in list order.
  struct Split {
    Tiles kept;
    std::vector<std::tuple<std::string, std::int64_t, Value>> removed;
  };

  /// The sections visited, in this order; nothing else of the domain is touched.
  static constexpr std::array<const char*, 2> sections = {"persistent-apps", "recent-apps"};
  /// The Dock's preferences domain.
  static constexpr const char* dockDomain = "com.apple.dock";

  /// Tiles of the preferences domain `domain` of the account whose home is `home`;
  /// `restart` runs after each change (by default `restartDock`).
  explicit DockTiles(std::string domain, std::function<void()> restart = restartDock,
                     std::string home = Platform::Preferences::currentUserHome());

  /// The signed-in user's Dock, made on first use.
  static DockTiles& shared();

  /// Takes out the tiles of the moved items and returns how many. An application
  /// (key ending in ".app") matches tiles at exactly its old or new place; any other
  /// item (a folder) matches tiles anywhere below either place. Each tile is recorded
  /// under the old place's key; an application whose tiles are found has its earlier
  /// taken tiles replaced. Nothing to do, or the preferences cannot be read or written:
  /// 0, nothing changed and no restart.
  std::int64_t removeMoved(const std::vector<Move>& moved);
  /// `removeMoved` with each path paired with itself.
  std::int64_t removeApps(const std::vector<std::string>& apps);
  /// Puts the taken tiles of `apps` (original places) back at their indexes, skipping
  /// tiles whose path is already in the section, and returns how many went back. The
  /// apps' taken tiles are forgotten afterwards, unless the preferences could not be
  /// written (then they are kept, and 0 is returned).
  std::int64_t restoreApps(const std::vector<std::string>& apps);
  /// The Dock tile record of the app's taken tiles; absent when none are taken or they
  /// cannot be serialised.
  std::optional<std::string> takenRecord(const std::string& app);
  /// Loads the records (by app path) of apps that have no taken tiles in memory, then
  /// `restoreApps(apps)`. Records that are unreadable or of another shape add nothing.
  std::int64_t restoreApps(const std::vector<std::string>& apps, const std::map<std::string, std::string>& records);
  /// App tiles whose app exists neither at its path nor where its bookmark points, and
  /// is not under /Volumes; each app once, the first found ("persistent-apps" first).
  std::vector<Orphan> orphans();
  /// Takes out the tiles of the orphans whose path still holds nothing.
  std::int64_t removeOrphans(const std::vector<Orphan>& orphans);

  /// Names (without ".app") of the removed apps that lived in /Applications, including
  /// apps found two levels deep in removed folders there. In receipt order, duplicates kept.
  static std::vector<std::string> sharedApps(const std::vector<TrashReceipt>& receipts);
  /// App bundles in `folder` and (for `depth` 2) one level further down, names sorted;
  /// hidden names, links and other packages are not looked into.
  static std::vector<std::string> apps(const std::string& folder, std::int64_t depth);
  /// Whether the users' folder holds a folder of another account ("Shared", "Guest",
  /// hidden names and the user's own folder do not count).
  static bool otherAccountsExist(const std::string& users, const std::string& home);
  /// Ids of the signed-in user's processes named `name`.
  static std::vector<pid_t> processes(const std::string& name);
  /// Sends SIGTERM to the signed-in user's processes named `name` (each checked again
  /// through a pidfd just before). Failures are not reported.
  static void terminate(const std::string& name);
  /// The default restart: `terminate("Dock")`; the system starts the Dock again.
  static void restartDock();

  /// Trailing slashes removed (a lone "/" kept), then lower-cased.
  static std::string key(std::string_view path);
  /// The tile's path: "_CFURLString" of its "file-data" as a plain path when
  /// "_CFURLStringType" is 0, else as a file URL; absent otherwise.
  static std::optional<std::string> path(const Value& tile);
  /// The tile's bookmark data, when it has one.
  static std::optional<std::string> bookmark(const Value& tile);
  /// The tile's label, when it has a non-empty one.
  static std::optional<std::string> label(const Value& tile);
  /// The value of the nearest ancestor of `path` (not "/") that `folders` has a key for.
  static std::optional<std::string> folder(std::string_view path, const KeyMap& folders);
  /// Splits a section's tiles into those kept and those of the moved items.
  static Split split(const Tiles& tiles, const KeyMap& apps, const KeyMap& folders);
  /// `into` with `tiles` inserted in ascending index order (stable), each at its index
  /// clamped to the list as it grows.
  static Tiles inserting(std::vector<Taken> tiles, Tiles into);

 private:
  Platform::Preferences preferences_;
  const std::function<void()> restart_;
  Platform::Mutex lock_;
  std::map<std::string, std::vector<Taken>> taken_ KELVRA_GUARDED_BY(lock_);
};

}  // namespace TrashKit
