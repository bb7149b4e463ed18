#pragma once
// Runs code in a forked child: to drop root's privileges for a permission branch, or
// to enter a private mount namespace. The child's result comes back as its exit status.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Testing {

/// Forks, runs `body` in the child and returns what it returned (0..255), or 128+signal
/// when it died. The child ends with _exit, so no test state leaks back.
int inChild(const std::function<int()>& body);

/// Runs `body` in a forked child and hands back the numbers it returned, through memory
/// shared with the child: for asking the C library under settings (TZ) that must not
/// touch this process. Empty when the child failed or returned more than `most`.
std::vector<std::int64_t> numbersFromChild(std::size_t most, const std::function<std::vector<std::int64_t>()>& body);

/// Like `inChild`, with the child's ids (real, effective, saved) set to `uid`/`gid`
/// and its supplementary groups cleared before `body` runs.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& body);

/// Enters a private mount namespace (unshare + MS_PRIVATE on "/"). Returns false with the
/// reason in `why` where the system refuses; the caller then skips.
bool enterPrivateMountNamespace(std::string* why = nullptr);

/// True when this process may create mount namespaces (checked once, in a child).
bool canUseMountNamespaces();

/// True when an account other than root may create a user namespace with a pid namespace
/// of its own: `unshare -Urp --fork true` succeeds as user 4242 (checked once).
bool canMakeUserNamespaces();

}  // namespace Testing
