/*
 * Passes the copy-marker test of a name to KeeperRule, keeping no rule here.
 */
#include "diskscan/DuplicateFile.h"

#include "diskscan/KeeperRule.h"

namespace DiskScanKit {

bool DuplicateFile::nameHasCopyMarker(std::string_view name) { return KeeperRule::hasCopyMarker(name, false); }

}  // namespace DiskScanKit
