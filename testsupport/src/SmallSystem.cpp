/*
 * Builds a small root file system on a tmpfs and turns it into the root of the current mount
 * namespace. enterSmallSystem lays out a skeleton, binds a few host folders into it and puts its
 * own account files over the host's; enterHostRootWith mirrors the host's root and adds folders to
 * it. Both finish through becomeRoot, and both need a private mount namespace beforehand, or the
 * mounts would land in the one shared with other processes. The first failing step ends the work
 * with a reason in `why`, and mounts already made stay.
 */
#include "testsupport/SmallSystem.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/PathText.h"

namespace Testing {
namespace {

// The reason is taken from errno, so call this straight after the failing call. `why` may be null.
bool fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

bool makeFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // The umask trims the mode that create_directories gives, hence the chmod. Mode and owner are
  // set on the last component only; parents made on the way keep the defaults.
  return !error && ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, group) == 0;
}

bool writeFile(const std::string& path, const std::string& contents) {
  // In place, not by rename: the file is the source of a bind mount.
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing the buffer.
  return std::fclose(file) == 0 && written;
}

// The guest's home keeps the capital of macOS's.
std::string homeOf(const Account& account) {
  return account.name == "guest" ? "/Users/Guest" : "/Users/" + account.name;
}

// The namespace's root itself moves, rather than this process's alone (chroot): a process
// that changed its root may make no user namespace, and the tests run callers that do.
bool becomeRoot(const std::string& root, std::string* why) {
  // With "." for both arguments the old root ends up stacked on the new one, and the umount2 then
  // takes it off. It is detached lazily because it may still be in use. pivot_root needs `root` to
  // be a mount point, which the callers' tmpfs makes it.
  if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
      ::chdir("/") != 0)
    return fail(why, "changing root to " + root);
  return true;
}

}  // namespace

std::vector<Account> fixtureAccounts() {
  return {{"guest", 201, true}, {"alice", 501, true}, {"bob", 502, false}};
}

// The paths are absolute, so this belongs after the change of root; earlier it would write to the
// host's /private/etc. Each call rewrites both files whole.
bool writeAccountFiles(const std::vector<Account>& accounts) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::string admins = "root";
  for (const Account& account : accounts) {
    const std::string home = homeOf(account);
    passwd += account.name + ":x:" + std::to_string(account.user) + ":" + std::to_string(staffGroup) + ":" +
              account.name + ":" + home + ":/bin/sh\n";
    // The fixture accounts give "root,guest,alice"; bob is left out.
    if (account.administrator) admins += "," + account.name;
  }
  const std::string group = "root:x:0:\nstaff:x:20:\nadmin:x:80:" + admins + "\n";
  return writeFile("/private/etc/passwd", passwd) && writeFile("/private/etc/group", group);
}

bool enterSmallSystem(const std::string& root, const std::vector<Account>& accounts,
                      const std::vector<std::string>& programs, std::string* why) {
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return fail(why, "mounting a tmpfs at " + root);
  for (const char* folder :
       {"usr", "etc", "dev", "proc", "run", "kelvra", "Applications", "opt", "Users", "private/var/db", "private/etc",
        "Library/Application Support", "Library/LaunchDaemons", "Library/LaunchAgents", "Library/Caches",
        "System/Library/LaunchDaemons", "System/Library/LaunchAgents"})
    if (!makeFolder(root + "/" + folder, 0755, 0, 0)) return fail(why, std::string("making ") + folder);
  // The targets are relative, so they lead into this root's own usr both before and after the root
  // changes.
  for (const char* link : {"bin", "lib", "lib64", "sbin"})
    if (::symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str()) != 0)
      return fail(why, std::string("linking ") + link);
  for (const char* shared : {"/usr", "/etc", "/dev", "/proc"})
    if (::mount(shared, (root + shared).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, std::string("binding ") + shared);
  for (const std::string& program : programs) {
    // Copied because the program's old path may not exist under the new root. Programs with the
    // same last component share one place, and the later one wins.
    const std::string copy = root + "/kelvra/" + Platform::PathText::lastPathComponent(program);
    std::error_code error;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error || ::chmod(copy.c_str(), 0755) != 0) return fail(why, "copying " + program);
  }
  // This has to follow the bind of /etc, which would otherwise cover these two. The empty files
  // serve as bind sources now and are filled in place after the root change, so the text shows
  // under /etc as well.
  for (const char* accountFile : {"passwd", "group"}) {
    const std::string fixture = root + "/private/etc/" + accountFile;
    const std::string over = root + "/etc/" + accountFile;
    if (!writeFile(fixture, "") || ::mount(fixture.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail(why, "binding a fixture over /etc/" + std::string(accountFile));
  }
  if (!becomeRoot(root, why)) return false;
  if (!writeAccountFiles(accounts)) return fail(why, "writing the account files");
  for (const Account& account : accounts) {
    const std::string home = homeOf(account);
    if (!makeFolder(home, 0755, account.user, staffGroup) ||
        !makeFolder(home + "/.Trash", 0700, account.user, staffGroup) ||
        !makeFolder(home + "/Library", 0755, account.user, staffGroup))
      return fail(why, "making the home of " + account.name);
  }
  return true;
}

bool enterHostRootWith(const std::string& root, const std::vector<std::string>& folders, std::string* why) {
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return fail(why, "mounting a tmpfs at " + root);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/", error)) {
    const std::string name = entry.path().filename();
    const std::string place = root + "/" + name;
    // A bind mount would follow the link, so the link itself is copied with its target text
    // unchanged.
    if (entry.is_symlink()) {
      std::filesystem::copy_symlink(entry.path(), place, error);
      if (error) return fail(why, "copying the link /" + name);
      continue;
    }
    // A file is bound over an empty file, a folder over an empty folder, with what is
    // mounted below it.
    const bool folder = entry.is_directory();
    if (folder ? ::mkdir(place.c_str(), 0755) != 0 : !writeFile(place, "")) return fail(why, "making " + place);
    if (::mount(entry.path().c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, "binding /" + name);
  }
  // When "/" cannot be opened the iterator starts at its end, the loop is skipped and the error is
  // still set here.
  if (error) return fail(why, "listing /");
  // The binds are already in place, so a folder named below an existing host entry is made, or has
  // its mode and owner set, on the host itself.
  for (const std::string& folder : folders)
    if (!makeFolder(root + "/" + folder, 0755, 0, 0)) return fail(why, "making " + folder);
  return becomeRoot(root, why);
}

}  // namespace Testing
