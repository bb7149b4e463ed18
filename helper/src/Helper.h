#pragma once
// The helper's process-wide values: made once by main before the listener resumes and
// kept until the process ends, so every thread may read them without a lock.
#include <memory>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "trash/PrivilegedTrashLedger.h"

namespace KelvraHelper {

/// Subsystem "com.kelvraworks.kelvra", category "helper".
const Platform::Log& log();

/// The application bundle that encloses the helper, when it runs inside one.
const std::optional<std::string>& appBundle();

/// The move ledger for PrivilegedTrash::ledgerFolder, owner root.
TrashKit::PrivilegedTrash::Ledger& ledger();

/// Sets the two values above; main calls it once, first.
void setUp(std::optional<std::string> appBundle, std::unique_ptr<TrashKit::PrivilegedTrash::Ledger> ledger);

/// The enclosing bundle of an executable: the path less its last three components, kept
/// only when its path extension is exactly "app".
std::optional<std::string> enclosingAppBundle(const std::string& resolvedExecutable);

}  // namespace KelvraHelper
