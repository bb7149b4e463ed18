#pragma once
// Account lookups. Stands in for the directory service (mbr_uid_to_uuid,
// mbr_check_membership) and getpwuid_r on macOS; on Linux the account database is what
// NSS answers (/etc/passwd, /etc/group), and membership is the user's primary group plus
// the groups getgrouplist lists. Nothing is cached: each call asks again. Thread-safe.
#include <sys/types.h>

#include <optional>
#include <string>

namespace Platform::Accounts {

/// The home folder of `user` from getpwuid_r with one 16,384-byte buffer (no retry with
/// a larger one); absent when the call fails, finds no record, or the record has none.
std::optional<std::string> homeFolder(uid_t user);

/// True when `user` has an account and `group` is its primary group or one of its
/// supplementary groups; false when either lookup fails.
bool isMember(uid_t user, gid_t group);

}  // namespace Platform::Accounts
