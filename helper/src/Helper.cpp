/*
 * Builds the helper's logger on the first call and hands the same object to every later one.
 */
#include "Helper.h"

namespace KelvraHelper {

const Platform::Log& log() {
  static const Platform::Log helperLog("com.kelvraworks.kelvra", "helper");
  return helperLog;
}

}  // namespace KelvraHelper
