#pragma once
// Runs code in a forked child: to drop root's privileges for a permission branch, or
// to enter a private mount namespace. The child's result comes back as its exit status.
#include <sys/types.h>

#include <functional>
#include <string>

namespace Testing {

/// Forks, runs `body` in the child and returns what it returned (0..255), or 128+signal
/// when it died. The child ends with _exit, so no test state leaks back.
int inChild(const std::function<int()>& body);

/// Like `inChild`, with the child's ids (real, effective, saved) set to `uid`/`gid`
/// and its supplementary groups cleared before `body` runs.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& body);

/// Enters a private mount namespace (unshare + MS_PRIVATE on "/"). Returns false with the
/// reason in `why` where the system refuses; the caller then skips.
bool enterPrivateMountNamespace(std::string* why = nullptr);

/// True when this process may create mount namespaces (checked once, in a child).
bool canUseMountNamespaces();

}  // namespace Testing
