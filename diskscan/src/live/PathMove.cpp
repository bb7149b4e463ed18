#include "diskscan/PathMove.h"

namespace DiskScanKit {
namespace {

// The length of `from` and the "/" after it when `path` lies strictly below `from`; 0 otherwise.
std::size_t belowLength(const std::string& from, const std::string& path) {
  if (path.size() <= from.size() || path.compare(0, from.size(), from) != 0) return 0;
  if (!from.empty() && from.back() == '/') return from.size();
  return path[from.size()] == '/' ? from.size() + 1 : 0;
}

}  // namespace

bool PathMove::covers(const std::string& path) const { return path == from || belowLength(from, path) > 0; }

std::string PathMove::apply(const std::string& path) const {
  if (path == from) return to;
  const std::size_t below = belowLength(from, path);
  if (below == 0) return path;
  std::string moved = to;
  if (moved.empty() || moved.back() != '/') moved.push_back('/');
  moved.append(path, below, std::string::npos);
  return moved;
}

}  // namespace DiskScanKit
