#pragma once
// The reasons an item may not be removed, each with its sentence for the user.
#include <optional>
#include <string_view>

namespace TrashKit {

/// The one reason why an item may not be removed. The cases keep this order; each has a
/// text identifier equal to its name (see `identifier`). Equality and hashing go by case.
enum class DeletionRefusal {
  systemPath,
  protectedFolder,
  keychain,
  iCloud,
  volumeRoot,
  ownApplication,
  missing,
  typeChanged,
  notPermitted,
  inTrash,
  insidePackage,
  carriesSystemExtension,
  modelInOllama,
  ownRecords,
  ownSettings,
  otherAccount,
  credentials,
};

/// The number of cases.
inline constexpr int deletionRefusalCount = 17;

/// The refusal's text form: its case name ("systemPath", "iCloud", ...).
std::string_view identifier(DeletionRefusal refusal);

/// The refusal whose identifier is exactly `text` (letter case included); absent for any
/// other text.
std::optional<DeletionRefusal> deletionRefusal(std::string_view text);

/// The sentence shown to the user for this refusal.
std::string_view explanation(DeletionRefusal refusal);

}  // namespace TrashKit
