#pragma once
// The folder walk that keeps the helper from putting other people's files into a
// caller's Trash: a root-owned folder is looked through, within a limit of items and
// time, and refused when it holds an item of another person. Sealed bundles, whose
// insides only their owner can change, are not entered. Nothing here takes a lock; any
// thread may call.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Date.h"

namespace TrashKit::PrivilegedTrash {

/// What lstat and the access-control list say about one path (links not followed).
struct Facts {
  uid_t owner = 0;
  std::uint16_t mode = 0;  ///< type and permission bits
  bool extendedACL = false;

  /// The facts of `path`, or absent when its status cannot be read.
  static std::optional<Facts> of(const std::string& path);
};

/// A clock that answers the current point in time.
using Clock = std::function<Platform::Date()>;
/// The owner lookup of the walk: a path's owner, or absent.
using OwnerLookup = std::function<std::optional<uid_t>(const std::string&)>;

/// The owner of `path` itself (lstat, links not followed), or absent when it cannot be
/// read. The walk's default owner lookup.
std::optional<uid_t> ownerOf(const std::string& path);

/// The clock of the batch budget and the folder walk: the system's uptime as a point in
/// time after the reference date. Only differences mean anything; it never jumps with
/// the wall clock.
Platform::Date monotonicNow();

/// True when a user id is another person's for a walk on behalf of `user` that wants
/// items of `owner`: from 500 to 2,147,483,646 and neither of the two.
bool isAnotherPersons(uid_t id, uid_t owner, uid_t user);

/// The most items and seconds one walk may take.
inline constexpr std::uint64_t walkLimit = 1'000'000;
inline constexpr double walkDeadline = 15.0;

/// Whose files a walk looks for, and its limits. Unnamed fields take the move's own.
struct WalkRequest {
  /// The owner whose items are moved, and the user they are moved for: neither counts
  /// as another person.
  uid_t owner = 0;
  uid_t user = 0;
  OwnerLookup ownerOf = PrivilegedTrash::ownerOf;
  std::uint64_t limit = walkLimit;
  /// Seconds on `now`.
  double deadline = walkDeadline;
  Clock now = monotonicNow;
};

/// Walks everything below `folder` (hidden items and package insides included; links
/// not followed; sealed bundles skipped, see `looksInside`). Returns
/// "Holds another person's files, ..." at the first item whose owner is another
/// person's, the look-through sentence when the folder cannot be read in full, more
/// than `limit` items are met or more than `deadline` seconds pass on `now`, and absent
/// when nothing stands in the way.
std::optional<std::string> othersInside(const std::string& folder, const WalkRequest& request);

/// False for a folder the walk stays out of: a bundle by its extension, or a bundle
/// whose folder, Contents folder and Info.plist are `owner`'s and locked down (no group
/// or other write bit, no extended ACL, a single link), or a flat bundle whose
/// locked-down Info.plist says LSIsPackage. True otherwise, also when it cannot tell.
bool looksInside(const std::string& folder, uid_t owner);

/// The look-through sentence and the other-person sentence of the walk.
inline constexpr const char* lookThroughFailure =
    "Kelvra's helper could not look through all of it, so it left it where it was. Show it in Finder to move it there.";
inline constexpr const char* othersFilesFailure =
    "Holds another person's files, so Kelvra's helper left it alone: in your Trash they would be out of their reach. "
    "Show it in Finder to move it there.";

}  // namespace TrashKit::PrivilegedTrash
