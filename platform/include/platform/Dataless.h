#pragma once
// Stands in for the per-thread I/O policy that keeps dataless (cloud-only) items from
// being downloaded (IOPOL_TYPE_VFS_MATERIALIZE_DATALESS_FILES). Linux has no dataless
// items: the policy is a thread-local flag, and the only folders that behave as "only in
// the cloud" are those a test marks. A bulk read of a marked folder fails with EDEADLK
// on a thread that declines downloads, as the read of a dataless folder does on macOS.
#include <string>

namespace Platform::Dataless {

/// Whether the calling thread declines downloads (false on a new thread).
bool downloadsDeclined();

/// Sets the calling thread's policy; other threads are not affected.
void setDownloadsDeclined(bool declined);

/// Test hook: marks the folder at `path` (followed if a link; identified by device and
/// inode) as only in the cloud. False with errno set when it cannot be examined.
bool markOnlyInTheCloud(const std::string& path);

/// Test hook: forgets every mark.
void clearMarks();

/// True when `fd` is a folder marked as only in the cloud and the calling thread
/// declines downloads: a read of it must then fail with EDEADLK.
bool refusesRead(int fd);

}  // namespace Platform::Dataless
