#pragma once
// Stands in for code-signing requirements (SecRequirement, setCodeSigningRequirement).
// On Linux a process satisfies a requirement when its executable is a regular file owned
// by root that neither group nor others may write, carrying an ELF note (owner "Kelvra")
// whose identifier and team equal those the requirement names. The build stamps that
// note (kelvra_stamp_code_identity in CMake). There is no signature or certificate chain:
// anyone who can write a root-owned executable can stamp it; see the README.
// All functions are thread-safe.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform::CodeSigning {

/// The part of a requirement text that can be checked here: the `identifier "..."`
/// clause and the `certificate leaf[subject.OU] = "..."` clause.
struct Requirement {
  std::string identifier;
  std::string team;
  /// Absent when the text lacks either clause; such a requirement admits no one.
  static std::optional<Requirement> parse(std::string_view text);
};

/// What an executable's note says about it.
struct Identity {
  std::string identifier;
  std::string team;
  bool operator==(const Identity&) const = default;
};

/// Reads the identity note of the ELF file open at `fd`; absent when the file is not a
/// 64-bit ELF file or holds no well-formed note. Reads at most a few pages.
std::optional<Identity> identityOf(int fd);

/// True when the executable open at `fd` is a regular file owned by root, writable by
/// no one but its owner, and its note matches `requirement`.
bool executableSatisfies(int fd, const Requirement& requirement);

/// True when the process behind `pidfd` runs an executable that satisfies `requirement`.
/// The executable is opened through /proc/<pid>/exe and the pidfd is asked afterwards
/// whether its process still lives, so a reused process id cannot pass.
bool processSatisfies(int pidfd, const Requirement& requirement);

/// True when the process behind `pidfd` lives in this process's user and pid namespaces.
/// A process that holds CAP_SYS_ADMIN over the user namespace owning its pid namespace
/// (any account gets it with `unshare -Urp` where unprivileged user namespaces are
/// allowed) may send credentials (SCM_CREDENTIALS) that name another process of that pid
/// namespace, and such a process is never in ours; so a peer in our own namespaces was
/// not named by anyone but root of our own. Read through /proc/<pid>/ns, then the pidfd is
/// asked whether its process still lives, as `processSatisfies` does.
bool sharesNamespaces(int pidfd);

/// The process at the other end of a connected Unix socket, as a pidfd, or the errno.
/// Uses SO_PEERPIDFD; where the kernel lacks it, `peerProcessByCredentials`.
Result<FileDescriptor> peerProcess(int socket);

/// The peer as a pidfd for kernels without SO_PEERPIDFD: SO_PEERCRED's pid and
/// pidfd_open, then a check that the process now behind that pid started before the
/// credentials were read and runs as the user they name (see the source). ESRCH when
/// the check fails, also when the peer's /proc entries read oddly.
Result<FileDescriptor> peerProcessByCredentials(int socket);

/// A peer's credentials as SO_PEERCRED gives them.
struct PeerCredentials {
  pid_t pid;
  uid_t effectiveUser;
  gid_t effectiveGroup;
};

/// The credentials of the peer of a connected Unix socket, or the errno of getsockopt.
Result<PeerCredentials> peerCredentials(int socket);

/// The process id behind a pidfd (from /proc/self/fdinfo); -1 when it has ended or on failure.
pid_t processIdOf(int pidfd);

}  // namespace Platform::CodeSigning
