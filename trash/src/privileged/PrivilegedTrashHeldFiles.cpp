#include "trash/PrivilegedTrashHeldFiles.h"

#include <signal.h>

#include <algorithm>

#include "diskscan/HeldFiles.h"
#include "platform/ProcessFacts.h"
#include "platform/System.h"

namespace TrashKit::PrivilegedTrash {
namespace {

namespace HeldFiles = DiskScanKit::HeldFiles;
using DiskScanKit::HeldFile;

}  // namespace

const RestartableServices& restartableServices() {
  static const RestartableServices services{{"/usr/libexec/dasd", "dasd, which schedules macOS's background tasks"}};
  return services;
}

std::string heldFilesData(std::int64_t minimumBytes, std::uint32_t user, const RestartableServices& services,
                          const std::optional<std::vector<HeldFile>>& found) {
  const std::vector<HeldFile> searched =
      found ? std::vector<HeldFile>{} : HeldFiles::find(std::max(minimumBytes, heldFloor), heldDeadline);
  const std::vector<HeldFile>& list = found ? *found : searched;
  std::vector<HeldFile> reported;
  for (const HeldFile& file : list) {
    if (reported.size() == heldLimit) break;
    if (file.bytes < heldFloor) continue;
    reported.push_back(file);
    if (file.user == user) continue;
    // Another account's file: where it lies is its own business, and so is what it runs,
    // unless that is one of the services an administrator may restart.
    reported.back().path.clear();
    if (file.executable && !services.contains(*file.executable)) reported.back().executable.reset();
  }
  return HeldFile::encodeList(reported).value_or(std::string());
}

std::optional<std::string> restartRefusal(pid_t pid, const RestartableServices& services, ExecutableOf executable,
                                          OwnerOf owner, Holds holds) {
  if (!executable) executable = [](pid_t process) { return HeldFiles::describe(process).executable; };
  if (!owner) owner = [](pid_t process) { return HeldFiles::describe(process).user; };
  if (!holds) holds = [](pid_t process) { return !HeldFiles::held(process, heldFloor).empty(); };
  const auto path = pid > 1 ? executable(pid) : std::nullopt;
  if (!path) return holderQuitFailure;
  if (!services.contains(*path)) return onlyServicesFailure;
  if (owner(pid) != 0) return notTheServiceFailure;
  if (!holds(pid)) return noLongerHeldFailure;
  return std::nullopt;
}

std::optional<std::string> restartHolder(pid_t pid, const RestartableServices& services, RefusalOf refusal,
                                         IdentityOf identity, Send send) {
  // Pinned before anything is read of it: the process that passes the checks is the
  // one that gets the signal, or nothing does.
  const Platform::ProcessFacts::Handle pinned(pid);
  if (!refusal) refusal = [&services](pid_t process) { return restartRefusal(process, services); };
  if (!identity) {
    identity = [&pinned](pid_t process) -> std::optional<std::uint64_t> {
      const auto id = HeldFiles::uniqueID(process);
      // While the pinned process lives its id is not reused, so what was read is its own.
      if (!id || !pinned.alive()) return std::nullopt;
      return id;
    };
  }
  if (!send) send = [&pinned](pid_t) { return pinned.signal(SIGTERM); };

  const auto before = identity(pid);
  if (auto sentence = refusal(pid)) return sentence;
  if (!before) return holderQuitFailure;
  const auto after = identity(pid);
  if (!after || *after != *before) return holderQuitFailure;
  if (const int error = send(pid); error != 0) return restartFailedLead + Platform::errorText(error);
  return std::nullopt;
}

}  // namespace TrashKit::PrivilegedTrash
