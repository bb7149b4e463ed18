/*
 * Decides which launchd labels may be switched and runs launchctl to switch them. The label checks
 * and argument builders are separate from launchctl, which takes its arguments as given, so a
 * caller must check the label before it builds them. The run captures the child's error output
 * through a pipe, under one time limit for reading and waiting. Success is an absent result; any
 * other outcome is a sentence to show.
 */
#include "trash/LaunchSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <variant>

#include "platform/Date.h"
#include "platform/DecisionFile.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/PathText.h"
#include "platform/Processes.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/UnicodeText.h"

extern char** environ;

namespace TrashKit::LaunchSwitch {
namespace {

bool beginsWithProtectedPrefix(std::string_view label) {
  const std::string lower = Platform::lowercased(label);
  return lower.starts_with("com.apple.") || lower.starts_with("com.kelvraworks.");
}

std::string errorText(int error) {
  char buffer[256];
  // The GNU form of strerror_r returns the text, which need not lie in `buffer`; it is copied into
  // the string before the buffer goes.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Reads the child's error output until it ends or `deadline` passes; false on the deadline.
bool readUntil(int fd, double deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    const double left = deadline - Platform::monotonicNow();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // Rounded up to whole milliseconds: 0.4 ms left would otherwise become a timeout of 0, and the
    // loop would spin until the deadline.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::ceil(left * 1000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;  // the loop's head decides whether time is up
    // A poll or read error ends the reading like a normal end, keeping what has arrived; the exit
    // status then decides the outcome.
    if (polled < 0) return true;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    output.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

const std::set<std::string>& declaredBySystem() {
  // Scanned at the first call and kept for the life of the process, so launchd files added later
  // are not seen.
  static const std::set<std::string> declared =
      labels({"/System/Library/LaunchDaemons", "/System/Library/LaunchAgents"});
  return declared;
}

bool isLabel(std::string_view text) {
  // An empty text passes the alphabet test, so it is refused separately.
  return !text.empty() && text.size() <= longestLabel && text.front() != '-' && text.front() != '.' &&
         text.find_first_not_of(labelAlphabet) == std::string_view::npos;
}

bool isApples(std::string_view label) { return Platform::lowercased(label).starts_with("com.apple."); }

bool isProtected(std::string_view label, const std::set<std::string>* system) {
  // The prefix test comes first, which spares such labels the scan of the system folders. A null
  // `system` means the system's own declared set.
  if (beginsWithProtectedPrefix(label)) return true;
  const std::set<std::string>& declared = system ? *system : declaredBySystem();
  return declared.contains(std::string(label));
}

std::set<std::string> labels(const std::vector<std::string>& folders) {
  std::set<std::string> found;
  for (const std::string& folder : folders) {
    const auto names = Platform::folderNames(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      // The label is taken from inside the file, since a property list's name need not match it. A
      // folder that cannot be listed, or a file without a text under "Label", adds nothing.
      if (!name.ends_with(".plist")) continue;
      const auto contents =
          Platform::readDecisionFile(Platform::PathText::appendingPathComponent(folder, name), largestPlist);
      if (!contents) continue;
      const auto plist = Platform::PropertyList::decode(contents->bytes);
      const Platform::PropertyList::Value* label = plist ? plist->find("Label") : nullptr;
      if (const std::string* text = label ? label->as<std::string>() : nullptr) found.insert(*text);
    }
  }
  return found;
}

std::vector<std::string> daemonArguments(std::string_view label, bool on) {
  return {on ? "enable" : "disable", "system/" + std::string(label)};
}

std::vector<std::string> agentArguments(std::string_view label, bool on, std::uint32_t user) {
  // Label "org.example.tool" for user 501, switched on, gives "enable" and
  // "gui/501/org.example.tool".
  return {on ? "enable" : "disable", "gui/" + std::to_string(user) + "/" + std::string(label)};
}

std::string launchctlProgram() { return Platform::Settings::launchctl().value_or(std::string(launchctlPath)); }

std::optional<std::string> launchctl(const std::vector<std::string>& arguments, const std::string& program,
                                     double timeLimit) {
  int ends[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the child gets its
  // copy through the dup2 action onto standard error.
  if (::pipe2(ends, O_CLOEXEC) != 0) return "launchctl could not be run: " + errorText(errno);
  Platform::FileDescriptor errorsRead(ends[0]), errorsWritten(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, errorsWritten.get(), STDERR_FILENO);
  ::posix_spawnattr_init(&attributes);
  // A group of its own, so that a launchctl past its time goes with all it started; and
  // the signal state of a fresh process, whatever the calling thread blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to `program` and `arguments`, which must stay unchanged until the spawn
  // returns. posix_spawn takes a path and does not search PATH.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // The parent's write end has to close before reading; while it is open the pipe has no end, and
  // each run would last until the deadline.
  errorsWritten.reset();
  if (spawned != 0) {
    // posix_spawn returns its error number, so errno is not consulted.
    return "launchctl could not be run: " + errorText(spawned);
  }

  // Its error output is read to the end first, then it is waited for; both within the
  // one time limit.
  const double deadline = Platform::monotonicNow() + timeLimit;
  std::string output;
  // Reading comes before waiting because a child with more output than the pipe holds blocks until
  // someone reads, and would not exit.
  const bool closed = readUntil(errorsRead.get(), deadline, output);
  errorsRead.reset();
  const std::optional<int> ended = closed ? Platform::Processes::waitForChild(pid, deadline) : std::nullopt;
  if (!ended) {
    // Not reaped yet, so neither its id nor its group's can have been reused.
    ::kill(-pid, SIGKILL);
    // The killed child is still reaped, or it would stay as a zombie; a signal that interrupts the
    // wait just restarts it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return stoppedFailure;
  }
  const int status = *ended;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;

  // Output that is not valid UTF-8 is dropped whole, which leads to the general sentence below.
  const std::string_view said =
      Platform::isValidUTF8(output) ? Platform::trimmingWhitespaceAndNewlines(output) : std::string_view();
  if (!said.empty()) return std::string(said);
  // The number is the exit status, or the signal if one ended the child: exit 5 gives "launchctl
  // could not switch it (5)."
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  return "launchctl could not switch it (" + std::to_string(code) + ").";
}

}  // namespace TrashKit::LaunchSwitch
