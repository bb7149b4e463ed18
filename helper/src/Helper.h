#pragma once
// The helper's logger, the one process-wide value its code shares.
#include "platform/Log.h"

namespace KelvraHelper {

/// Subsystem "com.kelvraworks.kelvra", category "helper".
const Platform::Log& log();

}  // namespace KelvraHelper
