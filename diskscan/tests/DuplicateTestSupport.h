#pragma once
// Files for the duplicate finder's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "diskscan/DuplicateFinder.h"

namespace DuplicateTests {

/// Each group of `report` as the set of its files' paths, in the report's order.
inline std::vector<std::set<std::string>> pathsOf(const DiskScanKit::DuplicateReport& report) {
  std::vector<std::set<std::string>> groups;
  for (const DiskScanKit::DuplicateGroup& group : report.groups) {
    std::set<std::string> paths;
    for (const DiskScanKit::DuplicateFile& file : group.files()) paths.insert(file.path);
    groups.push_back(paths);
  }
  return groups;
}

/// Writes `size` bytes whose content is decided by `seed`, with `middle` at the middle
/// byte; false when it could not. For children, where a failed assertion reaches no one.
inline bool writeContents(const std::string& path, std::size_t size, char seed, char middle = 0) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i % 13);
  if (middle) data[size / 2] = middle;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && written;
}

/// The same, asserted.
inline void writeFile(const std::string& path, std::size_t size, char seed, char middle = 0) {
  ASSERT_TRUE(writeContents(path, size, seed, middle)) << path;
}

}  // namespace DuplicateTests
