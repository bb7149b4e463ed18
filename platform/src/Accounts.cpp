/*
 * Answers questions about a user from the system's account database, through the reentrant
 * getpwuid_r with a buffer local to each call, so threads share no static record. A failed lookup
 * and an unknown user give the same answer: absent, or false.
 */
#include "platform/Accounts.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace Platform::Accounts {
namespace {
constexpr size_t recordBufferSize = 16384;
}

std::optional<std::string> homeFolder(uid_t user) {
  std::vector<char> buffer(recordBufferSize);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

bool isMember(uid_t user, gid_t group) {
  std::vector<char> buffer(recordBufferSize);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // getgrouplist answers -1 and the count it needs when the list is too short.
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    // A needed count no bigger than the list means growing cannot help, so this ends a loop that
    // would otherwise repeat the same call.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

}  // namespace Platform::Accounts
