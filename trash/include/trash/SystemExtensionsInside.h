#pragma once
// Which system extensions carried inside an application bundle, or inside the
// applications of a folder, the system has activated, from the system's database of
// extensions. An item for which this is not empty must be removed by Finder alone.
#include <string>
#include <string_view>
#include <vector>

namespace TrashKit::SystemExtensionsInside {

/// The system's database of extensions.
inline constexpr std::string_view standardDatabase = "/Library/SystemExtensions/db.plist";

/// The identifiers of the active system extensions that the application at `in`, or the
/// applications of the folder `in`, carry; empty when there are none. Never fails: a
/// missing database counts nothing as active, a database that cannot be read or parsed
/// counts every carried extension as active. The database's last reading is cached per
/// path and file stamp (inode, size, modification time). Safe from any thread.
std::vector<std::string> installed(std::string_view in, std::string_view database = standardDatabase);

}  // namespace TrashKit::SystemExtensionsInside
