#pragma once
// What the application asks of the helper about deleted files that processes still hold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/HeldFile.h"

namespace TrashKit {

/// Lists deleted files still held open by the processes of every account, and restarts a
/// service that holds one. The application's client of the helper implements it; tests
/// implement it with fakes.
class HeldFileHelper {
 public:
  virtual ~HeldFileHelper() = default;

  /// Whether the user allowed the helper, which alone sees other accounts' processes.
  virtual bool seesEveryone() const = 0;
  /// The held files of at least `minimumBytes`, as the helper reports them; absent when
  /// there is no report (helper off, refusing, silent, or a document that does not read).
  virtual std::optional<std::vector<DiskScanKit::HeldFile>> heldFiles(std::int64_t minimumBytes) = 0;
  /// Absent when the process `pid` was restarted, else a sentence for the user.
  virtual std::optional<std::string> restartHolder(std::int32_t pid) = 0;
};

}  // namespace TrashKit
