#pragma once
// The helper's side of held files: the report of the largest deleted files that
// processes still hold open, with what belongs to other accounts withheld, and the
// restart of a holder that is one of the services that start again by themselves.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/HeldFile.h"

namespace TrashKit::PrivilegedTrash {

/// Executable path to description of the holders that may be restarted, and whose
/// executables other accounts may see.
using RestartableServices = std::map<std::string, std::string, std::less<>>;

/// The services of a helper run without settings: "/usr/libexec/dasd". The helper's
/// context holds the ones it uses.
const RestartableServices& restartableServices();

/// The smallest held file that is reported or that counts as held for a restart.
inline constexpr std::int64_t heldFloor = 50'000'000;
/// The most files in one report.
inline constexpr std::size_t heldLimit = 50;
/// Seconds one report may search.
inline constexpr double heldDeadline = 6.0;

/// The held-files document for caller `user`: `found`, or when absent a fresh search at
/// the larger of `minimumBytes` and `heldFloor`, cut to files of at least `heldFloor`,
/// the first `heldLimit`, other users' files without their path and with their
/// executable only when it is one of `services`. Empty bytes when it cannot be encoded.
std::string heldFilesData(std::int64_t minimumBytes, std::uint32_t user, const RestartableServices& services,
                          const std::optional<std::vector<DiskScanKit::HeldFile>>& found = std::nullopt);

/// The sentences of a restart that was not done.
inline constexpr const char* holderQuitFailure = "That program has quit, so there is nothing to restart. Look again.";
inline constexpr const char* onlyServicesFailure =
    "Kelvra restarts only macOS services that start again by themselves. Quit this program, or restart the Mac, to "
    "free the space.";
inline constexpr const char* notTheServiceFailure = "This copy is not the one macOS runs, so Kelvra leaves it alone.";
inline constexpr const char* noLongerHeldFailure =
    "It no longer holds a deleted file, so it is left running. Look again.";
/// Followed by the system's text for the error of the signal.
inline constexpr const char* restartFailedLead = "It could not be restarted: ";

/// Callbacks on a process id; an empty one takes the default of the function it is given to.
using ExecutableOf = std::function<std::optional<std::string>(pid_t)>;
using OwnerOf = std::function<std::uint32_t(pid_t)>;
using Holds = std::function<bool(pid_t)>;
using RefusalOf = std::function<std::optional<std::string>(pid_t)>;
using IdentityOf = std::function<std::optional<std::uint64_t>(pid_t)>;
/// Delivers the termination signal; 0, or the errno of the failure.
using Send = std::function<int(pid_t)>;

/// Why process `pid` may not be restarted, or absent when it may: it must run one of
/// `services`, as root, and still hold a file. Defaults: the executable and owner that
/// HeldFiles::describe gives, and whether HeldFiles::held finds a file of at least
/// `heldFloor`.
std::optional<std::string> restartRefusal(pid_t pid, const RestartableServices& services, ExecutableOf executable = {},
                                          OwnerOf owner = {}, Holds holds = {});

/// Sends the termination signal to process `pid` when `refusal` (by default
/// `restartRefusal` with `services`) allows it and its `identity`, read before and after
/// the checks, is unchanged; the failure sentence, or absent when it was sent. The
/// defaults pin the process with a handle first: the identity counts only while the
/// pinned process lives, and the signal goes through the handle, so it reaches only the
/// process that passed the checks.
std::optional<std::string> restartHolder(pid_t pid, const RestartableServices& services, RefusalOf refusal = {},
                                         IdentityOf identity = {}, Send send = {});

}  // namespace TrashKit::PrivilegedTrash
