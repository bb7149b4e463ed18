#pragma once
// Permission questions about one item, answered for the calling process's effective ids.
// Stands in for NSFileManager's isDeletableFileAtPath, access(2) and the extended
// access-control lists of acl_get_link_np: on Linux the lists are POSIX ACLs (the
// "system.posix_acl_access" and "system.posix_acl_default" attributes) and the flags
// that forbid removal are the immutable and append-only inode attributes, read with
// statx relative to the item's folder (opened with no link on the way), never by
// opening the item.
// All functions only read and may be called from any thread.
#include <string>

namespace Platform {

/// True when the item at `path` (a link is judged as itself) could be removed or renamed
/// away by this process: its parent folder is searchable and writable for the effective
/// ids (faccessat AT_EACCESS), neither the item nor the parent forbids it by the
/// immutable or append-only flag, and a sticky parent lets these ids remove other
/// people's items (owner of the item or of the folder, or root). False when anything
/// cannot be read.
bool isDeletable(const std::string& path);

/// True when the effective ids may write to `path` (faccessat W_OK, AT_EACCESS).
bool isWritable(const std::string& path);

/// The immutable and append-only flags of the item at `path`, read without opening it or
/// following a link anywhere on the way; false for items that carry no flags, and when a
/// link on the way or an error keeps them from being read.
bool isImmutableOrAppendOnly(const std::string& path);

/// True when the item at `path` (links not followed) carries an access-control list
/// beyond its mode bits, or when that cannot be told (any error but "no such
/// attribute" or "not supported here" counts as carrying one).
bool hasExtendedACL(const std::string& path);

}  // namespace Platform
