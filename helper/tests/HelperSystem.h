#pragma once
// The real KelvraHelper in the small system (testsupport/SmallSystem.h), and the stamped
// programs that call it as the fixture accounts. Each test runs in a child of its own, in
// a private mount namespace, rooted in a fresh system.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/SmallSystem.h"

namespace HelperTesting {

inline constexpr uid_t guest = 201;  // an administrator, but the guest
inline constexpr uid_t alice = 501;  // an administrator with a home under /Users
inline constexpr uid_t bob = 502;    // not an administrator
inline constexpr gid_t staff = Testing::staffGroup;

/// The helper's log file inside the system.
inline constexpr const char* helperLog = "/helper.log";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

/// A program started by `HelperSystem::start`, with pipes on its standard output and input.
struct Running {
  pid_t pid = -1;
  int output = -1;
  int input = -1;  // closed by finish()
};

class HelperSystem {
 public:
  HelperSystem() = default;
  ~HelperSystem();  // kills a helper still running
  HelperSystem(const HelperSystem&) = delete;
  HelperSystem& operator=(const HelperSystem&) = delete;

  /// Starts /kelvra/KelvraHelper with its log at `helperLog`, its idle interval `idle`
  /// seconds (empty: its default) and `environment` ("NAME=value") besides. `inherited`
  /// >= 0 is handed over as a socket-activated listening socket; otherwise it returns
  /// once the helper listens.
  void startHelper(const std::string& idle = "60", int inherited = -1,
                   const std::vector<std::string>& environment = {});
  pid_t helperPid() const { return helper_; }
  /// The helper's exit status, once it has ended; absent while it runs.
  std::optional<int> helperEnded();

  /// Starts `program` (a path, or a name in /kelvra) as `user`, group staff; `beforeExec`
  /// runs in the child as that user, just before the program takes it over.
  static Running start(uid_t user, const std::string& program, std::vector<std::string> args,
                       const std::function<void()>& beforeExec = {});
  /// Reads the program's output up to and including the next newline.
  static std::string readLine(const Running& running);
  /// Closes its input, reads its output to the end and waits for it.
  static Outcome finish(Running running);
  static Outcome run(uid_t user, const std::string& program, std::vector<std::string> args);

  /// The helper's log so far.
  static std::string log();

 private:
  pid_t helper_ = -1;
};

/// Writes `contents` to `path` (made or truncated) and gives it `mode`.
void write(const std::string& path, const std::string& contents, mode_t mode = 0644);
/// The bytes of the file at `path`; empty when it cannot be read.
std::string read(const std::string& path);

/// The path of the helper's socket inside the system.
std::string helperSocket();

/// Runs `body` in a child, in a private mount namespace, inside a small system of the
/// fixture accounts holding `programs` (paths in the build); the child's gtest failures
/// become its exit status. Skips where mount namespaces are refused.
void inHelperSystem(const std::vector<std::string>& programs, const std::function<void(HelperSystem&)>& body,
                    double watchdogSeconds = 60);

}  // namespace HelperTesting
