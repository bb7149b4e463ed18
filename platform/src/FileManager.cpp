/*
 * Provides one shared file manager, created on first use, that lists folders through folderNames.
 */
#include "platform/FileManager.h"

#include "platform/FileIO.h"

namespace Platform {

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path) const {
  return folderNames(path);
}

}  // namespace Platform
