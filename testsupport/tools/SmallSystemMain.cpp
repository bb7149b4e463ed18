// KelvraSmallSystem: runs a command as root inside the small system that the end-to-end
// tests use (testsupport/SmallSystem.h), for scripts/demo.
//   KelvraSmallSystem [--account NAME:UID[:admin]]... [--program PATH]... -- COMMAND [ARG]...
// Without --account the fixture accounts are made. The system lives in a private mount
// namespace on a tmpfs over /run that only the namespace sees, so nothing outlives it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/Child.h"
#include "testsupport/SmallSystem.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: KelvraSmallSystem [--account NAME:UID[:admin]]... [--program PATH]... -- COMMAND [ARG]...\n");
  return 64;
}

bool parseAccount(const std::string& text, Testing::Account& account) {
  const auto first = text.find(':');
  if (first == std::string::npos || first == 0) return false;
  const auto second = text.find(':', first + 1);
  const std::string user = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (user.empty() || user.find_first_not_of("0123456789") != std::string::npos || user.size() > 9) return false;
  account.name = text.substr(0, first);
  account.user = static_cast<uid_t>(std::stoul(user));
  account.administrator = second != std::string::npos && text.substr(second + 1) == "admin";
  return second == std::string::npos || account.administrator;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Testing::Account> accounts;
  std::vector<std::string> programs;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (at + 1 >= argc) return usage();
    if (std::strcmp(argv[at], "--account") == 0) {
      Testing::Account account;
      if (!parseAccount(argv[++at], account)) return usage();
      accounts.push_back(account);
    } else if (std::strcmp(argv[at], "--program") == 0) {
      programs.emplace_back(argv[++at]);
    } else {
      return usage();
    }
  }
  if (at + 1 >= argc) return usage();
  if (accounts.empty()) accounts = Testing::fixtureAccounts();

  std::string why;
  if (!Testing::enterPrivateMountNamespace(&why)) {
    std::fprintf(stderr, "KelvraSmallSystem: %s\n", why.c_str());
    return 1;
  }
  const std::string root = "/run/small-system";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir(root.c_str(), 0755) != 0) {
    std::fprintf(stderr, "KelvraSmallSystem: a tmpfs over /run: %s\n", std::strerror(errno));
    return 1;
  }
  if (!Testing::enterSmallSystem(root, accounts, programs, &why)) {
    std::fprintf(stderr, "KelvraSmallSystem: %s\n", why.c_str());
    return 1;
  }
  ::execv(argv[at + 1], argv + at + 1);
  std::fprintf(stderr, "KelvraSmallSystem: running %s: %s\n", argv[at + 1], std::strerror(errno));
  return 127;
}
