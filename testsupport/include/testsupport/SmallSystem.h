#pragma once
// The small system that end-to-end tests and the demo run the helper in: a tmpfs laid out
// as the places of a Mac that the helper knows (/Users, /Library/..., /System/Library/...,
// /private/var/db), with fixture accounts, made the mount namespace's root. Build it in a
// private mount namespace only: everything it mounts goes with the namespace.
#include <sys/types.h>

#include <string>
#include <vector>

namespace Testing {

/// One account of the small system. Every account's group is staff (20); the
/// administrators are listed in admin (80). Its home is /Users/<name>.
struct Account {
  std::string name;
  uid_t user = 0;
  bool administrator = false;
};

/// guest (201, an administrator, but the guest), alice (501, an administrator) and bob
/// (502, not one); root is always there besides.
std::vector<Account> fixtureAccounts();

inline constexpr gid_t staffGroup = 20;

/// Mounts a tmpfs at the existing folder `root`, builds the system there and makes it the
/// root of the mount namespace (pivot_root; the host's tree is let go, and the working
/// folder becomes "/"). It holds /usr, /dev, /proc and /etc of the
/// host, the fixture account files over /etc/passwd and /etc/group, for each account a
/// home of its own with .Trash (0700) and Library, /Library/{Application Support,
/// LaunchDaemons,LaunchAgents,Caches}, /System/Library/{LaunchDaemons,LaunchAgents},
/// /private/var/db, /Applications, /opt, an empty /run, and each of `programs` copied
/// into /kelvra under its own name (root-owned, 0755). False, with the reason in `why`,
/// when a step fails.
bool enterSmallSystem(const std::string& root, const std::vector<Account>& accounts,
                      const std::vector<std::string>& programs, std::string* why);

/// Mounts a tmpfs at the existing folder `root`, binds into it every top-level entry of
/// the host's root (with what is mounted below it), adds the empty top-level folders
/// `folders` and makes it the root of the mount namespace, as `enterSmallSystem` does: a
/// test may then mount at a place the host lacks (/Volumes) and leave nothing on the host.
bool enterHostRootWith(const std::string& root, const std::vector<std::string>& folders, std::string* why);

/// Rewrites the account files of the system entered, in place: its programs ask them
/// again on every lookup. False when they could not be written.
bool writeAccountFiles(const std::vector<Account>& accounts);

}  // namespace Testing
